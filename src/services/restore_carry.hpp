#pragma once
// What a restored backup must learn from the store it replaced. The backup is older than the
// world: people put on the do-not-contact list since, leads closed since, and mail that went
// out since are unknown to it. The replaced store knows them, and it is the only source that
// does; nothing here guesses from dates or subjects.
#include <cstdint>
#include <filesystem>

namespace taveno::db {
class Connection;
}

namespace taveno::services {

// What carry_over_replaced_store brought across.
struct CarriedOver {
  std::int64_t do_not_contact = 0;  // entries of the do-not-contact list the backup lacked
  std::int64_t leads_closed = 0;    // sequences closed by a later outcome, reply, bounce or removal
  std::int64_t sent = 0;            // touches, batch drafts and scheduled mail that went since
  std::int64_t cancelled = 0;       // scheduled mail cancelled since
  std::int64_t copies_owed = 0;     // Sent copies still to be filed
};

// The replaced store attached to a connection as the schema "replaced" while this lives. Made
// outside any transaction (SQLite attaches only there). Throws AppError when the file is missing
// or is no readable store; the file is never created and nothing in it is changed.
class AttachedReplacedStore {
 public:
  AttachedReplacedStore(db::Connection& conn, const std::filesystem::path& file);
  ~AttachedReplacedStore();
  AttachedReplacedStore(const AttachedReplacedStore&) = delete;
  AttachedReplacedStore& operator=(const AttachedReplacedStore&) = delete;

 private:
  db::Connection& conn_;
};

// Carries into `restored` (the start-up connection, schema up to date) from the attached
// replaced store, inside the caller's transaction:
//  - suppressions only grow: every do-not-contact entry, lead outcome, reply and bounce, closed
//    sequence and stopped touch, removed lead's sent touches and out-of-office answer that the
//    restored store lacks or holds older; a lead removed since keeps no open sequence;
//  - what left after the backup is known: the record of every mail handed to a mail server;
//    touches, batch drafts and scheduled mail that went are marked so (sent drafts are gone),
//    the Sent copies still owed are owed here; a touch, draft or batch changed or cancelled
//    since stays so; a scheduled mail gone from the replaced store without having been sent was
//    cancelled and does not go.
// Running it again changes nothing more. Throws AppError when the replaced store cannot be
// read; the caller then rolls back, so nothing is half carried.
CarriedOver carry_over_replaced_store(db::Connection& restored);

}  // namespace taveno::services
