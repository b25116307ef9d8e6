// Send batches through the desk's command table: the list, approval with its fingerprints, the
// state commands and their refusals, the preview line and the recipient reader, and the
// fingerprint that an outside client cannot forge.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "batch_desk.hpp"
#include "db/store_test_util.hpp"
#include "outreach/batch_commands.hpp"
#include "outreach/batch_store.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::Rows;

TEST(BatchPreview, FirstLineSkipsGreetingsAndCutsByCharacter) {
  // Ten characters over the limit of 160, so the cut shows. The accented text has the same 170
  // characters in 340 bytes and must be cut to 160 characters, 320 bytes; a cut at 160 bytes would
  // keep only 80 of them.
  const std::string long_two_byte(170, 'x');
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    std::string body, first_line;
  } cases[] = {
      {"Hi Anna,\n\nThank you for the samples.\nBest", "Thank you for the samples."},
      {"Hi,\nrest", "Hi,"},
      {"Hello,\nHellooo\nDear Sir\nBONJOUR Marie\nnext", "next"},
      {"Dear\nnext", "Dear"},
      {"Hi Anna\n\n  \nhello", ""},
      {"", ""},
      {"  the words \r\nmore", "the words"},
      {long_two_byte, std::string(160, 'x')},
      {accents, accents.substr(0, 320)},
  };
  // A greeting is known by how its line starts: "Hellooo" is passed over like "Hello,", while
  // "Hi," and a bare "Dear" are kept because no space and name follow. When nothing but greetings
  // and blanks is found, the result is empty.
  for (const Case& c : cases) EXPECT_EQ(batch_item_first_line(c.body), c.first_line) << c.body;
}

TEST(BatchPreview, RecipientPiecesGiveOneAddressEach) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> addresses;
  } cases[] = {
      {{" Anna Berg <Anna@Acme.TEST> "}, {"anna@acme.test"}},
      {{"Bob@Farm.test"}, {"bob@farm.test"}},
      {{"Name <>", "  ", "c@d.test"}, {"c@d.test"}},
      {{"a>b<c"}, {"a>b<c"}},
      {{}, {}},
  };
  // The reader moves pos forward past what it has used, so calling it until it gives nothing walks
  // the whole list. Pieces without an address are passed over and do not end the walk. Brackets in
  // the wrong order are not taken as a pair, so "a>b<c" comes back whole.
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::size_t pos = 0;
    while (auto address = first_recipient_address(c.pieces, pos)) got.push_back(*address);
    EXPECT_EQ(got, c.addresses);
  }
}

TEST(BatchFingerprint, IsSha256OfTheLengthPrefixedFields) {
  // Each field is written as its length, a colon, the text and a bar. The nine fields here are
  // those of an empty draft with no account, which stands as -1.
  EXPECT_EQ(fingerprint_input({"-1", "", "", "", "", "", "", "", "[]"}), "2:-1|0:|0:|0:|0:|0:|0:|0:|2:[]|");
  EXPECT_EQ(sha256_hex("2:-1|0:|0:|0:|0:|0:|0:|0:|2:[]|"),
            "fe79668b7753fd2cf451c3a04b8e83189a5c1d8c8d31498876d0c1b5d11ecbe8");
  // A separator inside a text cannot make two drafts alike.
  EXPECT_NE(fingerprint_input({"a|1:b", "c"}), fingerprint_input({"a", "b|1:c"}));
  // With the lengths in front these become "2:a:|1:b|" and "1:a|2::b|", so text moved from one
  // field to its neighbour changes the fingerprint.
  EXPECT_NE(fingerprint_input({"a:", "b"}), fingerprint_input({"a", ":b"}));

  BatchDesk desk;
  desk.exec(
      "INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@desk.test'), (2, 'Two', 'two@desk.test')");
  // No account and no text, with cc, bcc, html and in_reply_to left unset. It has to give the same
  // digest as the hand-written input above, which proves that unset columns are read as empty text
  // and a missing account as -1.
  desk.exec(
      "INSERT INTO drafts (id, account_id, to_addrs, subject, body, attachments_json, updated_at, author) "
      "VALUES (5, NULL, '', '', '', '[]', 1, 'mcp')");
  auto print = [&] {
    return db::lock_db(*desk.store, [](db::Connection& c) { return draft_fingerprint(c, 5); });
  };
  EXPECT_EQ(print(), "fe79668b7753fd2cf451c3a04b8e83189a5c1d8c8d31498876d0c1b5d11ecbe8");
  std::vector<std::string> seen{*print()};
  // The changes pile up on one draft, and each new fingerprint is compared with all earlier ones.
  // A column left out of the fingerprint would repeat the previous value and fail here under its
  // own name.
  for (const char* change :
       {"account_id = 2", "to_addrs = 'a@b.test'", "cc = 'c@d.test'", "bcc = 'e@f.test'", "subject = 'S'",
        "body = 'B'", "html = '<p>B</p>'", "in_reply_to = '<x@y>'", "attachments_json = '[{}]'"}) {
    desk.exec(std::string("UPDATE drafts SET ") + change + " WHERE id = 5");
    const std::string now = print().value_or("");
    for (const std::string& before : seen) EXPECT_NE(now, before) << change;
    seen.push_back(now);
  }
  // The save time and the author are not part of what was approved, so saving a draft without
  // changing its content keeps the approval valid.
  desk.exec("UPDATE drafts SET updated_at = 99, author = NULL WHERE id = 5");
  EXPECT_EQ(print(), seen.back());
  desk.exec("DELETE FROM drafts WHERE id = 5");
  // A deleted draft has no fingerprint at all, which callers must keep apart from a fingerprint
  // that differs.
  EXPECT_EQ(print(), std::nullopt);
}

TEST(BatchCommands, AreServedByTheirOwnBodies) {
  for (const char* name : {"batches_list", "batch_approve", "batch_pause", "batch_resume", "batch_cancel"}) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
  }
}

TEST(BatchList, OpenBatchesAndThoseChangedThisWeekNewestFirst) {
  BatchDesk desk;
  EXPECT_EQ(desk.ok("batches_list").dump(), "[]");
  // Five more than the list returns, so ids 25 down to 6 are shown. The drafts have no rows of
  // their own, and the batches are listed all the same.
  for (int i = 0; i < 25; ++i) desk.batch({{100 + i, "a@b.test"}});
  const auto listed = desk.ok("batches_list");
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed[0]["id"], 25);
  EXPECT_EQ(listed[19]["id"], 6);
  // Compared as text to fix the order of the keys as well as their values.
  EXPECT_EQ(listed[0].dump().substr(0, 60),
            R"({"id":25,"label":"Fairs","state":"awaiting","max_per_day":30)");

  desk.exec("UPDATE send_batches SET state = 'done', updated_at = " +
            std::to_string(testing::kMonday - 6 * 86400) + " WHERE id = 24");
  desk.exec("UPDATE send_batches SET state = 'done', updated_at = " +
            std::to_string(testing::kMonday - 8 * 86400) + " WHERE id = 25");
  // Still awaiting approval, so its age does not matter: an open batch stays listed however old it
  // is, while a finished one drops out after a week. It also comes second below, so the order
  // follows the id and not the time of change.
  desk.exec("UPDATE send_batches SET created_at = 0, updated_at = 0 WHERE id = 23");
  std::vector<int> ids;
  for (const auto& b : desk.ok("batches_list")) ids.push_back(b["id"].get<int>());
  EXPECT_EQ(ids.front(), 24);
  EXPECT_EQ(ids[1], 23);
  EXPECT_EQ(ids.size(), 20u);
  // Reading the list must not announce a change, or a listener that reloads on the event would
  // never stop.
  EXPECT_EQ(desk.app->sink.count("batches-updated"), 0u);
}

TEST(BatchApprove, KeepsTheTickedDraftsWithTheirFingerprints) {
  BatchDesk desk;
  const std::int64_t a = desk.draft("a@acme.test"), b = desk.draft("b@acme.test"),
                     c = desk.draft("c@acme.test");
  const std::int64_t gone = desk.draft("d@acme.test");
  // A separate batch holding only the first draft. It is used to show that ids from one batch have
  // no effect on another.
  const std::int64_t other = desk.batch({{a, "a@acme.test"}});
  const std::int64_t id = desk.batch({{b, "b@acme.test"}, {c, "c@acme.test"}, {gone, "d@acme.test"}}, 30,
                                     testing::kMonday + 2 * 86400);
  desk.exec("DELETE FROM drafts WHERE id = " + std::to_string(gone));
  desk.exec("INSERT INTO settings (key, value) VALUES ('user_name', ' Ann ')");

  // Nothing kept of this batch: the unticked drafts are dropped and the batch still waits.
  EXPECT_EQ(desk.fails("batch_approve", {{"batchId", other}, {"keep", {b}}}), kNothingKeptText);
  EXPECT_EQ(desk.select("SELECT state, reason FROM send_batch_items WHERE batch_id = 1"),
            (Rows{"dropped|unticked by you before approving"}));
  EXPECT_EQ(desk.select("SELECT state FROM send_batches WHERE id = 1"), (Rows{"awaiting"}));

  // The list holds one draft with a row, one whose row was deleted and one from the other batch.
  // The last is ignored and does not appear in approved_ids.
  const auto approved = desk.ok("batch_approve", {{"batchId", id}, {"keep", {b, gone, a}}});
  EXPECT_EQ(approved["state"], "approved");
  EXPECT_EQ(approved["approved_by"], " Ann ");
  // The first send is due at the start time asked for, Wednesday, and not at the moment of
  // approval.
  EXPECT_EQ(approved["next_send_at"], testing::kMonday + 2 * 86400);
  EXPECT_EQ(approved["items"][0]["first_line"], "Thank you for the samples.");
  const Rows items = desk.select(
      "SELECT draft_id, state, COALESCE(reason,''), length(draft_hash) FROM send_batch_items WHERE batch_id "
      "= 2 "
      "ORDER BY draft_id");
  // The deleted draft was ticked, so it stays pending, but there was nothing to take a fingerprint
  // of. Sixty-four is the length of a SHA-256 digest in hex.
  EXPECT_EQ(items, (Rows{std::to_string(b) + "|pending||64",
                         std::to_string(c) + "|dropped|unticked by you before approving|NULL",
                         std::to_string(gone) + "|pending||NULL"}));
  EXPECT_EQ(desk.select("SELECT approved_ids FROM send_batches WHERE id = 2"),
            (Rows{"[" + std::to_string(b) + "," + std::to_string(gone) + "]"}));
  EXPECT_EQ(desk.fails("batch_approve", {{"batchId", id}, {"keep", {b}}}), kNotAwaitingText);
  // An unknown batch gets the same refusal as one that is already approved.
  EXPECT_EQ(desk.fails("batch_approve", {{"batchId", 99}, {"keep", {b}}}), kNotAwaitingText);
  // Only the successful approval raised the event; the failed one did not, although it had dropped
  // a draft.
  EXPECT_EQ(desk.app->sink.count("batches-updated"), 1u);
}

TEST(BatchApprove, ApproverNameAndTheLogLine) {
  struct Case {
    std::optional<std::string> setting;
    std::string approved_by;
  } cases[] = {{std::nullopt, kNobodyNamedApprover}, {"   ", kNobodyNamedApprover}, {"Ann", "Ann"}};
  for (const Case& c : cases) {
    BatchDesk desk;
    if (c.setting) desk.exec("INSERT INTO settings (key, value) VALUES ('user_name', '" + *c.setting + "')");
    // Uses up ids 1 to 6 so that the batch under test is number 7, the number expected in the log
    // entry.
    for (int i = 0; i < 6; ++i) desk.batch({{1, "x@y.test"}});
    desk.exec(
        "INSERT INTO drafts (id, to_addrs, subject, body, attachments_json, updated_at, author) VALUES "
        "(3, 'a@b.test', 's', 'b', '[]', 1, 'mcp'), (5, 'c@d.test', 's', 'b', '[]', 1, 'mcp')");
    const std::int64_t id = desk.batch({{3, "a@b.test"}, {4, "e@f.test"}, {5, "c@d.test"}});
    ASSERT_EQ(id, 7);
    const auto approved = desk.ok("batch_approve", {{"batchId", id}, {"keep", {5, 3}}});
    EXPECT_EQ(approved["approved_by"], c.approved_by);
    // Approved now: no start time was asked for.
    EXPECT_EQ(approved["next_send_at"], testing::kMonday);
    // Ticked as 5 and then 3, but stored in ascending order, so the order of ticking leaves no
    // trace.
    EXPECT_EQ(desk.select("SELECT approved_ids FROM send_batches WHERE id = 7"), (Rows{"[3,5]"}));
    const auto log = db::testing::debug_log_messages();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "batch: 7 approved by " + c.approved_by + ": 2 of the drafts"),
        log.end());
  }
}

TEST(BatchStates, PauseResumeCancelOnlyFromTheirStates) {
  BatchDesk desk;
  const std::int64_t d1 = desk.draft("a@b.test"), d2 = desk.draft("c@d.test"), d3 = desk.draft("e@f.test");
  const std::int64_t id = desk.batch({{d1, "a@b.test"}, {d2, "c@d.test"}, {d3, "e@f.test"}});
  // An awaiting batch can be neither paused nor resumed; approval is its only way towards sending.
  EXPECT_EQ(desk.fails("batch_pause", {{"batchId", id}}), kNotNowText);
  EXPECT_EQ(desk.fails("batch_resume", {{"batchId", id}}), kNotNowText);
  desk.ok("batch_approve", {{"batchId", id}, {"keep", {d1, d2, d3}}});
  EXPECT_EQ(desk.fails("batch_resume", {{"batchId", id}}), kNotNowText);
  desk.ok("batch_pause", {{"batchId", id}});
  desk.clock->advance(std::chrono::seconds(500));
  desk.ok("batch_resume", {{"batchId", id}});
  // Resuming makes the batch due at once, at the time of the resume, and replaces the due time set
  // before the pause.
  EXPECT_EQ(desk.select("SELECT state, next_send_at, updated_at FROM send_batches"),
            (Rows{"approved|" + std::to_string(testing::kMonday + 500) + "|" +
                  std::to_string(testing::kMonday + 500)}));

  desk.exec("UPDATE send_batch_items SET state = 'sent' WHERE draft_id = " + std::to_string(d1));
  desk.exec("UPDATE send_batch_items SET state = 'skipped', reason = 'r' WHERE draft_id = " +
            std::to_string(d2));
  desk.ok("batch_cancel", {{"batchId", id}});
  // Cancelling touches only what is still pending. Sent and skipped items keep their state and
  // reason as a record of what happened.
  EXPECT_EQ(desk.select("SELECT state, COALESCE(reason,'') FROM send_batch_items ORDER BY draft_id"),
            (Rows{"sent|", "skipped|r", "dropped|batch cancelled; still in Drafts"}));
  EXPECT_EQ(desk.fails("batch_cancel", {{"batchId", id}}), kNotNowText);
  desk.exec("UPDATE send_batches SET state = 'done'");
  EXPECT_EQ(desk.fails("batch_cancel", {{"batchId", id}}), kNotNowText);
  // approve, pause, resume, cancel: one event each; the refusals none.
  EXPECT_EQ(desk.app->sink.count("batches-updated"), 4u);
}

}  // namespace
}  // namespace taveno::outreach
