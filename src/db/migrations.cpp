/*
 * Brings two older states of a store up to date: a drafts table whose ids could be reused, and
 * outreach templates on earlier days. Each function first looks for a sign that its work is done,
 * a keyword in the table's stored SQL or a settings row, and returns early on it. Otherwise it
 * reads what it needs into vectors, then rewrites the rows inside one transaction, so the sign
 * appears together with the changed data.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/rows_pathways.hpp"
#include "db/rows_working.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {
namespace {

// The columns the rebuild carries over, in the order of the final shape.
constexpr std::array<const char*, 12> kDraftColumns = {
    "id",   "account_id",  "to_addrs",         "cc",         "bcc",   "subject", "body",
    "html", "in_reply_to", "attachments_json", "updated_at", "author"};

// The rebuild's new table: the drafts table of the schema under the name drafts_new, so that
// the shape a rebuilt store ends with is the one a fresh store starts with.
std::string create_drafts_new() {
  // Only the head is swapped; the rest of the statement is kept. The semicolon is needed because
  // more SQL is appended after this text.
  constexpr std::string_view kHead = "CREATE TABLE IF NOT EXISTS drafts (";
  const std::string_view create = sql::kCreateDrafts;
  assert(create.starts_with(kHead));
  return "CREATE TABLE drafts_new (" + std::string(create.substr(kHead.size())) + ";";
}

// Drafts never get an id at or below this, once a store has been rebuilt.
constexpr std::int64_t kLowestDraftSequence = 1000;

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void ensure_drafts_gone_table(Connection& conn) {
  conn.exec(sql::kCreateDraftsGone);

  std::optional<std::string> create;
  {
    // The inner block finishes this read before the rebuild, as SQLite refuses to drop a table
    // while a statement on the same connection is still reading.
    Statement stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'drafts'");
    if (!stmt.step()) return;
    create = stmt.column_optional_text(0);
  }
  if (core::ascii_lower(create.value_or("")).find("autoincrement") != std::string::npos) return;

  std::vector<std::string> columns;
  {
    Statement stmt = conn.prepare(kDraftsColumnsQuery);
    columns = collect_rows(stmt, read_name_row);
  }
  for (const std::string& column : columns) {
    bool known =
        std::any_of(kDraftColumns.begin(), kDraftColumns.end(), [&](const char* k) { return column == k; });
    if (!known) {
      // Copying into the new shape would drop this column's data.
      core::append_debug_log("drafts: not rebuilt for unique ids, unknown column " + quoted(column) +
                             " would be lost");
      return;
    }
  }
  // Existing drafts get a NULL author. The columns vector is not updated after this, which is why
  // the loop below skips author.
  if (!contains(columns, "author")) conn.exec("ALTER TABLE drafts ADD COLUMN author TEXT");
  for (const char* column : kDraftColumns) {
    if (std::string(column) == "author") continue;
    if (!contains(columns, column)) {
      core::append_debug_log("drafts: not rebuilt for unique ids, column " + quoted(column) + " is missing");
      return;
    }
  }

  // Naming the columns on both sides of the INSERT matches values by name, whatever order the old
  // table has them in.
  std::string list;
  for (const char* column : kDraftColumns) {
    if (!list.empty()) list += ", ";
    list += column;
  }

  std::int64_t sequence = 0;
  {
    Transaction tx(conn);
    conn.exec(std::string("DROP TABLE IF EXISTS drafts_new;") + create_drafts_new() +
              "INSERT INTO drafts_new (" + list + ") SELECT " + list +
              " FROM drafts;DROP TABLE drafts;ALTER TABLE drafts_new RENAME TO drafts;");
    {
      // The outer MAX is SQLite's two-argument form, which gives NULL if either side is NULL, so
      // an empty table is made to count as 0. With drafts up to 12 and gone ids up to 1500 the
      // counter becomes 1500; with both empty the floor of 1000 applies and the next id is 1001.
      Statement stmt = conn.prepare(
          "SELECT MAX(COALESCE((SELECT MAX(id) FROM drafts), 0), COALESCE((SELECT MAX(id) FROM drafts_gone), "
          "0))");
      stmt.step();
      std::int64_t highest = stmt.column_int(0);
      sequence = highest > kLowestDraftSequence ? highest : kLowestDraftSequence;
    }
    // sqlite_sequence has no unique key on name, so an upsert cannot be used; deleting first
    // leaves a single row for drafts.
    conn.exec("DELETE FROM sqlite_sequence WHERE name = 'drafts'");
    {
      Statement stmt = conn.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('drafts', ?1)");
      stmt.bind(1, sequence);
      stmt.run();
    }
    tx.commit();
  }
  core::append_debug_log("drafts: rebuilt with unique ids, next id after " + std::to_string(sequence));
}

void migrate_cadence_v270(Connection& conn) {
  try {
    Statement stmt = conn.prepare("SELECT 1 FROM settings WHERE key='cadence_v270'");
    if (stmt.step()) return;
  } catch (const core::AppError&) {
    // An unreadable flag means the migration has not run.
  }

  std::vector<TemplateRetimeRow> rows;
  {
    Statement stmt = conn.prepare(kTemplateRetimeQuery);
    rows = collect_rows(stmt, read_template_retime_row);
  }
  // Groups in byte-wise order of (agent, pathway key); a shared pathway's agent is "".
  std::map<std::pair<std::string, std::string>, std::vector<TemplateRetimeRow>> groups;
  for (TemplateRetimeRow& row : rows) {
    groups[{row.agent_id.value_or(""), row.pathway_key}].push_back(std::move(row));
  }

  constexpr std::array<std::int64_t, 3> kNewOffsets = {1, 8, 19};
  Transaction tx(conn);
  nlohmann::json backup = nlohmann::json::array();
  for (auto& [key, group] : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const auto& a, const auto& b) { return a.step < b.step; });
    // Groups of four or more, and groups of three on exactly days 1, 4 and 9, are re-timed. Three
    // on days 1, 5 and 9 stay as they are, and so do one or two.
    bool old_three =
        group.size() == 3 && group[0].day_offset == 1 && group[1].day_offset == 4 && group[2].day_offset == 9;
    if (group.size() <= 3 && !old_three) continue;
    for (std::size_t i = 0; i < group.size(); ++i) {
      // The position in the sorted group counts, not the step number: steps 1, 3, 4 and 7 keep the
      // first three, on days 1, 8 and 19, and lose step 7.
      if (i < kNewOffsets.size()) {
        Statement stmt = conn.prepare("UPDATE outreach_templates SET day_offset=?2 WHERE id=?1");
        stmt.bind_all(group[i].id, kNewOffsets[i]);
        stmt.run();
        continue;
      }
      // nlohmann::json keeps object keys sorted, which is the order the backup is written in.
      backup.push_back({{"agent_id", key.first},
                        {"pathway_key", group[i].pathway_key},
                        {"step", group[i].step},
                        {"day_offset", group[i].day_offset},
                        {"subject", group[i].subject},
                        {"body", group[i].body}});
      Statement stmt = conn.prepare("DELETE FROM outreach_templates WHERE id=?1");
      stmt.bind(1, group[i].id);
      stmt.run();
    }
  }
  if (!backup.empty()) {
    Statement stmt = conn.prepare(
        "INSERT INTO settings (key, value) VALUES ('cadence_backup_v270', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    // Without replace, invalid UTF-8 in a subject or body would make dump throw and the migration
    // fail; such bytes become the replacement character instead.
    stmt.bind(1, backup.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    stmt.run();
  }
  // Set even when no group qualified, so templates written later with more than three steps are
  // not cut at a following start.
  conn.exec(
      "INSERT INTO settings (key, value) VALUES ('cadence_v270', '1') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  tx.commit();
}

}  // namespace taveno::db
