#pragma once
// The two one-time rewrites of the start-up schema step that need more than a statement.
#include <cstdint>

namespace taveno::db {

class Connection;

// Makes sure drafts_gone exists and that draft ids are never reused: a drafts table created
// without AUTOINCREMENT is rebuilt with it (every draft keeps its id) and its counter seeded
// above every existing or gone draft, at no less than 1000. A drafts table with a column the
// rebuild does not know, or lacking one it needs, is left alone with a log line, at every call.
// Called by init_schema and again by the drafts owner on the live connection (inside the store
// lock). Throws AppError Db; a failure inside the rebuild rolls it back first.
void ensure_drafts_gone_table(Connection& conn);

// Re-times the outreach templates of each pathway to three mails on days 1, 8 and 19, once per
// store (settings flag cadence_v270); steps beyond the third are saved as JSON under
// cadence_backup_v270, then deleted. All in one transaction. Throws AppError Db.
void migrate_cadence_v270(Connection& conn);

}  // namespace taveno::db
