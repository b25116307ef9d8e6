// The read-change log: its references text, reading it back, and the undo of an AI's change
// with its refusals (store and fake clock) and its push (Dovecot).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/sync/read_changes.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/fake_clock.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::SyncStore;

// Covers the read-change log from both ends: writing a row, parsing its references text, and
// undoing a logged change by its id. Where stored times or ages matter, a fake clock stands at
// kNow, so they come out exact. The refusal test inserts its rows by hand with no references, so
// it needs no mail server. The last test logs a change through log_read_change, undoes it, and
// compares both the store and a Dovecot mailbox with what the user had done in between.
constexpr std::int64_t kNow = 1'800'000'000;

using testkit::error_text;

TEST(ReadChangeLog, WritesOneRowWithFramedReferences) {
  testkit::InstalledFakeClock clock(kNow * 1000);
  SyncStore store;
  db::lock_db(store.db(), [&](db::Connection& conn) {
    // An empty reference list writes no row and answers 0. The next call answers 1, which is the
    // new row's id and not its number of references (two).
    EXPECT_EQ(log_read_change(conn, "ai", "tidy", true, {}), 0);
    EXPECT_EQ(log_read_change(conn, "ai", "tidy up", true, {{3, "INBOX", 812}, {3, "INBOX", 815}}), 1);
  });
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM read_changes"), 1);
  EXPECT_EQ(store.query_text("SELECT refs FROM read_changes WHERE id=1"), ",3|INBOX|812,3|INBOX|815,");
  EXPECT_EQ(store.query_int("SELECT count FROM read_changes WHERE id=1"), 2);
  // The clock is set in milliseconds but the column holds seconds, hence the factor of 1000 above.
  EXPECT_EQ(store.query_int("SELECT at FROM read_changes WHERE id=1"), kNow);
  EXPECT_EQ(store.query_int("SELECT seen FROM read_changes WHERE id=1"), 1);
  EXPECT_EQ(store.query_text("SELECT source || '/' || reason FROM read_changes WHERE id=1"), "ai/tidy up");
  EXPECT_EQ(store.query_int("SELECT undone_at IS NULL FROM read_changes WHERE id=1"), 1);
}

TEST(ReadChangeLog, ParsesWhatItCanAndSkipsTheRest) {
  struct Case {
    const char* text;
    std::vector<MsgRef> expected;
  };
  const Case cases[] = {
      {",3|INBOX|812,3|INBOX|815,", {{3, "INBOX", 812}, {3, "INBOX", 815}}},
      {"", {}},
      {",,,", {}},
      {",3|INBOX,", {}},                                   // too few parts
      {",x|INBOX|1,3|INBOX|y,3|INBOX|1.5,3|INBOX|,", {}},  // not numbers
      {",3|SENT|9|extra|more,", {{3, "SENT", 9}}},         // extra parts ignored
      {",-2|INBOX|9223372036854775807,", {{-2, "INBOX", 9223372036854775807}}},
      {",3|INBOX|99999999999999999999,", {}},  // past 64 bits
      {",1|A|1,1|B|2,1|A|1,", {{1, "A", 1}, {1, "B", 2}, {1, "A", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_read_change_refs(c.text), c.expected) << c.text;

  // A folder holding "|" or "," cannot be read back as itself.
  for (const char* folder : {"a|b", "a,b"}) {
    // In the framed format "a|b" becomes ",1|a|b|5,", whose third part "b" is no number, and "a,b"
    // falls apart into "1|a" and "b|5", each too short. An empty result passes as well; only
    // getting the original folder name back would fail.
    const std::vector<MsgRef> back = parse_read_change_refs(read_change_refs_text({{1, folder, 5}}));
    for (const MsgRef& ref : back) EXPECT_NE(ref.folder, folder);
  }
}

TEST(ReadChangeUndo, RefusesWithASentenceForTheUser) {
  testkit::InstalledFakeClock clock(kNow * 1000);
  SyncStore store;
  // The age is in seconds before kNow. Without an ELSE the CASE yields NULL, so a row not yet
  // undone has no undone_at.
  const auto add = [&](std::int64_t id, const char* source, std::int64_t age, bool undone) {
    store.exec_bound(
        "INSERT INTO read_changes (id, at, source, reason, seen, refs, count, undone_at) "
        "VALUES (?1, ?2, ?3, '', 1, ',', 0, CASE WHEN ?4 THEN ?2 END)",
        id, kNow - age, std::string(source), undone ? 1 : 0);
  };
  add(1, "reply", 0, false);
  add(2, "ai", 0, true);
  // Seven days are 7 * 86'400 = 604'800 seconds, so row 3 is one second too old and row 4 sits
  // exactly on the limit.
  add(3, "ai", 604'801, false);
  add(4, "ai", 604'800, false);
  // The source is compared case-sensitively: "AI" is refused just as "reply" is.
  add(5, "AI", 0, false);
  struct Case {
    std::int64_t id;
    const char* expected;
  };
  const Case cases[] = {
      {9, "No read-state change with id 9."},
      {1, "Only changes an AI made can be undone here."},
      {5, "Only changes an AI made can be undone here."},
      {2, "Change 2 was already undone."},
      {3, "Change 3 is older than 7 days and can no longer be undone."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { undo_read_change_apply(store.db(), c.id); }), c.expected);
  }
  // The one row counted is row 2, inserted as undone; no refusal may stamp another.
  EXPECT_EQ(store.query_int("SELECT COUNT(*) FROM read_changes WHERE undone_at IS NOT NULL"), 1);

  // Exactly seven days old is still in time; a second undo is refused.
  EXPECT_EQ(undo_read_change_apply(store.db(), 4), (UndoResult{0, 0}));
  // The row is stamped even though it had no references to put back, and that stamp is what
  // refuses the second undo.
  EXPECT_EQ(store.query_int("SELECT undone_at FROM read_changes WHERE id=4"), kNow);
  EXPECT_EQ(error_text([&] { undo_read_change_apply(store.db(), 4); }), "Change 4 was already undone.");
  EXPECT_NE(SyncStore::debug_log().find("read change 4 undone: 0 put back, 0 left alone"), std::string::npos);
}

TEST(ReadChangeUndo, PutsBackOnlyWhatTheUserLeftAsTheChangeSetIt) {
  testkit::Dovecot server;
  // The server copies start out read, as if the logged change had already been pushed, so a
  // missing \Seen later can only come from the undo.
  for (int i = 1; i <= 3; ++i)
    server.save("INBOX", testkit::sample_message("m" + std::to_string(i)), "\\Seen");
  SyncStore store;
  store.add_account(1, testkit::Dovecot::user(), server.port(), testkit::Dovecot::password());
  store.add_message(1, "INBOX", 1, true);
  store.add_message(1, "INBOX", 2, false);  // marked unread by the user since
  // uid 3 was deleted since
  const std::int64_t id = db::lock_db(store.db(), [&](db::Connection& conn) {
    return log_read_change(conn, "ai", "read them", true,
                           {{1, "INBOX", 1}, {1, "INBOX", 2}, {1, "INBOX", 3}});
  });

  // Only uid 1 still has the state the change gave it, so one is put back. Uid 2 is already unread
  // and uid 3 has no row, which makes two left alone.
  EXPECT_EQ(undo_read_change_apply(store.db(), id), (UndoResult{1, 2}));
  EXPECT_EQ(store.seen_of(1, "INBOX", 1), 0);
  EXPECT_EQ(store.seen_of(1, "INBOX", 2), 0);
  EXPECT_EQ(server.flags("INBOX", 1).find("\\Seen"), std::string::npos);
  EXPECT_NE(server.flags("INBOX", 2).find("\\Seen"), std::string::npos);  // left alone on the server too
  EXPECT_NE(SyncStore::debug_log().find("read change 1 undone: 1 put back, 2 left alone"), std::string::npos);
  // Connections are cached by account id outside the store, so one left here could outlive this
  // server.
  drop_account_connections(1);
}

}  // namespace
}  // namespace taveno::mail::sync
