#pragma once
// The log of read changes made for outside AI clients and by the reply marking, and the undo of
// an AI's change within seven days, which puts back only messages still in the state it set.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/sync/read_state.hpp"

namespace taveno::mail::sync {

// Writes one read_changes row under the caller's store lock and answers its id; an empty list
// writes nothing and answers 0. Store failures are thrown as AppError Db.
std::int64_t log_read_change(db::Connection& conn, const std::string& source, const std::string& reason,
                             bool seen, const std::vector<MsgRef>& refs);

// The references text of a change: "," then account id|folder|uid "," for each reference.
std::string read_change_refs_text(const std::vector<MsgRef>& refs);

// The references of a change's text in text order; pieces that do not read are left out.
std::vector<MsgRef> parse_read_change_refs(std::string_view refs);

struct UndoResult {
  std::int64_t put_back = 0;
  std::int64_t left_alone = 0;
  bool operator==(const UndoResult&) const = default;
};

// Undoes the AI change `id`: refuses with a sentence for the user (AppError Other) when there is
// no such change, it was not an AI's, it was undone already or it is older than 7 days; otherwise
// marks it undone and sets back the messages still in the state it set. The store lock is held
// from the first read until the change is marked undone, never during the push.
UndoResult undo_read_change_apply(db::Db& db, std::int64_t id);

}  // namespace taveno::mail::sync
