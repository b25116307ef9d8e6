// The inbox rules over the new mail of real sync passes against a private Dovecot: what the
// server shows after each action, then the stored row.
#include "mail/sync/inbox_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/compose/send_command.hpp"
#include "mail/connections.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/ooo_replies.hpp"
#include "support/dovecot.hpp"
#include "support/event_recorder.hpp"
#include "sync_mail_fixture.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::sync {
namespace {

using testing::mail_from;
using testing::SyncStore;
using testkit::Dovecot;

// Base date of the arriving mail; arrive() adds its counter, so each message is dated one second
// after the one before.
constexpr std::int64_t kDec2026 = 1'796'000'000;

class InboxRules : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    // The handler is what runs the rules inside sync_folder, so most tests only call pass(). It
    // outlives the fixture object, which is why TearDown takes it out again before the next test.
    install_new_mail_handler(rules_then_replies([] { return compose::default_send_hooks().services; }));
  }
  void TearDown() override {
    install_new_mail_handler(nullptr);
    drop_account_connections(1);
  }

  void rule(const std::string& field, const std::string& op, const std::string& value,
            const std::string& action, const std::string& arg = {}, std::int64_t sort = 0,
            bool enabled = true) {
    // Every rule is stored under the name 'r', and the bind order differs from the helper's
    // parameter order: enabled comes first and arg last.
    store_.exec_bound(
        "INSERT INTO rules (name, enabled, match_field, match_op, match_value, action, sort_order, "
        "action_arg) "
        "VALUES ('r', ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        enabled ? 1 : 0, field, op, value, action, sort, arg);
  }
  // The counter gives each message its own date and its own id (m1, m2, ...), so two messages with
  // the same sender and subject still differ.
  void arrive(const std::string& from, const std::string& subject, const std::string& flags = {}) {
    ++seq_;
    server_.save("INBOX", mail_from(from, subject, kDec2026 + seq_, "m" + std::to_string(seq_)), flags);
  }
  std::uint64_t pass() { return sync_folder(store_.db(), events_, 1, "INBOX", 300); }
  // The column is pasted into the SQL text, so an expression such as COUNT(*) works too; only the
  // subject is bound.
  std::int64_t row(const std::string& column, const std::string& subject) {
    return store_.query_int("SELECT " + column + " FROM messages WHERE folder='INBOX' AND subject=?1",
                            subject);
  }
  // Matches the whole subject line: a line break must follow the subject, so "to bin" is not found
  // in "Subject: to bin today". Only the first place where the text occurs is looked at.
  bool has_subject(const std::string& folder, std::uint32_t uid, const std::string& subject) {
    const std::string text = server_.text(folder, uid);
    const std::size_t at = text.find("Subject: " + subject);
    if (at == std::string::npos) return false;
    // 9 is the length of "Subject: ", so `end` is the first character after the subject.
    const std::size_t end = at + 9 + subject.size();
    return end < text.size() && (text[end] == '\r' || text[end] == '\n');
  }
  // The flags of the one INBOX message with this subject on the server.
  std::string server_flags(const std::string& subject) {
    // "(gone)" keeps a message that has left the INBOX apart from one that is there without flags,
    // which gives an empty string.
    for (std::uint32_t uid : server_.uids("INBOX"))
      if (has_subject("INBOX", uid, subject)) return server_.flags("INBOX", uid);
    return "(gone)";
  }
  // Counts the copies instead of stopping at the first, so a message filed twice would show as 2.
  std::size_t holding(const std::string& folder, const std::string& subject) {
    std::size_t n = 0;
    for (std::uint32_t uid : server_.uids(folder))
      if (has_subject(folder, uid, subject)) ++n;
    return n;
  }

  Dovecot server_;
  SyncStore store_;
  testkit::EventRecorder events_;
  MailAccount account_;
  int seq_ = 0;
};

// "Invoice 12" from billing matches two rules. The star rule has the higher id but sort order 1
// against 2, so it wins, and the row staying unseen shows that the read rule did not run after it.
TEST_F(InboxRules, FirstMatchInSortOrderThenIdDecides) {
  rule("from", "contains", "billing", "read", {}, 2);
  rule("subject", "contains", "invoice", "star", {}, 1);
  // Equal sort order: the lower id is tested first.
  rule("subject", "contains", "hello", "star", {}, 5);
  rule("subject", "contains", "hello", "read", {}, 5);
  // Sort order 0 would put this rule before all the others if it were enabled.
  rule("subject", "contains", "quiet", "read", {}, 0, false);
  arrive("billing@x.test", "Invoice 12");
  arrive("ann@x.test", "hello there");
  arrive("ann@x.test", "quiet please");

  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(server_flags("Invoice 12"), "\\Flagged");
  EXPECT_EQ(row("flagged", "Invoice 12"), 1);
  EXPECT_EQ(row("seen", "Invoice 12"), 0);
  EXPECT_EQ(server_flags("hello there"), "\\Flagged");
  EXPECT_EQ(row("seen", "hello there"), 0);
  // A disabled rule never runs.
  EXPECT_EQ(server_flags("quiet please"), "");
  EXPECT_EQ(row("seen", "quiet please"), 0);
}

TEST_F(InboxRules, EachActionChangesTheServerThenTheRow) {
  ASSERT_EQ(server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "Projects"}).status, 0);
  rule("subject", "is", "to read", "read");
  rule("subject", "is", "to keep", "unread");
  rule("subject", "is", "to junk", "spam");
  rule("subject", "is", "to bin", "trash");
  // The blanks around the name are part of the case: the message has to end up in "Projects".
  rule("subject", "is", "to file", "move", " Projects ");
  rule("subject", "is", "to note", "fyi");
  for (const char* s : {"to read", "to junk", "to bin", "to file", "to note"}) arrive("ann@x.test", s);
  // It arrives already read, so the unread rule has a flag to take away; without \Seen the empty
  // flags below would prove nothing.
  arrive("ann@x.test", "to keep", "\\Seen");

  // The pass counts all six as new, including the three that the rules move out of the INBOX.
  EXPECT_EQ(pass(), 6u);
  EXPECT_EQ(server_flags("to read"), "\\Seen");
  EXPECT_EQ(row("seen", "to read"), 1);
  EXPECT_EQ(server_flags("to keep"), "");
  EXPECT_EQ(row("seen", "to keep"), 0);
  for (const auto& [subject, folder] :
       {std::pair{"to junk", "Junk"}, {"to bin", "Trash"}, {"to file", "Projects"}}) {
    EXPECT_EQ(holding(folder, subject), 1u) << subject;
    EXPECT_EQ(server_flags(subject), "(gone)") << subject;
    EXPECT_EQ(row("COUNT(*)", subject), 0) << subject;
  }
  EXPECT_EQ(server_flags("to note"), "");
  EXPECT_EQ(
      store_.query_int("SELECT COUNT(*) FROM todo_hidden WHERE folder='INBOX' AND message_id IS NULL AND "
                       "uid = (SELECT uid FROM messages WHERE subject='to note')"),
      1);
}

TEST_F(InboxRules, FilingIntoInboxItselfDoesNothing) {
  // The target is compared without its outer blanks and without regard to case, so " inbox "
  // counts as the INBOX.
  rule("subject", "contains", "loop", "move", " inbox ");
  rule("subject", "contains", "nowhere", "move", "   ");
  arrive("ann@x.test", "loop me");
  arrive("ann@x.test", "nowhere to go");

  EXPECT_EQ(pass(), 2u);
  // A move into the same folder would give the message a new uid, and the next pass would take it
  // for new mail.
  for (const std::string& line : server_.commands()) EXPECT_EQ(line.find("MOVE"), std::string::npos) << line;
  EXPECT_EQ(row("COUNT(*)", "loop me"), 1);
  EXPECT_EQ(holding("INBOX", "loop me"), 1u);
  // The log names the rule by its match value, not by its stored name 'r'.
  EXPECT_NE(SyncStore::debug_log().find("rule 'nowhere': file-it with no folder set — skipped"),
            std::string::npos);
  // The second pass finds nothing new, so the message is neither announced nor put through the
  // rule again.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(events_.count("new-mail"), 1u);
}

TEST_F(InboxRules, RunOnlyOverNewMailAndNeverFailThePass) {
  // Stored before any rule exists. The rule added afterwards matches its subject, yet the next
  // pass leaves it unstarred because it is no longer new.
  arrive("ann@x.test", "old news");
  EXPECT_EQ(pass(), 1u);
  rule("subject", "contains", "news", "star");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(server_flags("old news"), "");

  // A store that fails after the store phase: the rules cannot load, the pass still answers.
  install_new_mail_handler([](db::Db& db, const MailAccount& account, const std::vector<NewMailItem>& items) {
    // The exception is caught here so that it does not leave the handler; run_inbox_rules then
    // gets the same store and has to answer with an empty set.
    try {
      db::lock_db(db, [](db::Connection&) -> int { throw std::runtime_error("a task failed inside"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(run_inbox_rules(db, account, items).empty());
  });
  arrive("ann@x.test", "more news");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(server_flags("more news"), "");
}

TEST_F(InboxRules, AFailedServerStepLeavesTheRowAndLogsNothing) {
  rule("subject", "contains", "bin", "trash");
  rule("subject", "contains", "note", "fyi");
  // Only uid 41 has a message row; the fyi rule notes uid 42 without one.
  store_.add_message(1, "INBOX", 41, false);
  const std::string log_before = SyncStore::debug_log();
  testkit::FreezableProxy dead(server_.port());
  dead.stop();
  MailAccount unreachable = account_;
  unreachable.imap_port = dead.port();
  unreachable.id = 1;
  // Connections are kept by account id, and the unreachable copy shares id 1, so an open one has
  // to go before the dead port is tried.
  drop_account_connections(1);
  const std::vector<NewMailItem> items = {
      {"<a@test>", "ann@x.test", "bin it", "me@desk.test", 41, kDec2026},
      {"<b@test>", "ann@x.test", "note it", "me@desk.test", 42, kDec2026}};
  // The result holds uid 41 although its move to the trash failed, so being in the set does not
  // mean that the server step succeeded.
  EXPECT_EQ(run_inbox_rules(store_.db(), unreachable, items), (std::unordered_set<std::int64_t>{41, 42}));
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM messages WHERE uid=41"), 1);
  EXPECT_EQ(SyncStore::debug_log(), log_before);
  // The same message noted twice keeps one to-do row.
  run_inbox_rules(store_.db(), unreachable, items);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM todo_hidden WHERE uid=42"), 1);
  drop_account_connections(1);
}

TEST(RuleMatching, LowerCasedValueTrimmedTextNot) {
  const NewMailItem item{"<m@test>", "Billing@Shop.test", "YOUR INVOICE", "me@desk.test", 1, 0};
  const NewMailItem umlaut{"<u@test>", "ann@x.test", "ÜBER UNS", "me@desk.test", 2, 0};
  // The cases show that a value of blanks matches nothing, that "any" joins sender, subject and
  // recipient with single spaces, and that the field "whatever" is matched against the same joined
  // text. Lower-casing reaches beyond ASCII, as Ü against ü shows.
  struct Case {
    InboxRule rule;
    const NewMailItem& item;
    bool matches;
  } cases[] = {
      {{"subject", "contains", "  Invoice ", "star", ""}, item, true},
      {{"subject", "contains", "   ", "star", ""}, item, false},
      {{"from", "is", "billing@shop.test", "read", ""}, item, true},
      {{"from", "starts", "BILLING", "read", ""}, item, true},
      {{"from", "ends", "shop.test", "read", ""}, item, true},
      {{"to", "contains", "desk", "read", ""}, item, true},
      {{"any", "is", "billing@shop.test your invoice me@desk.test", "read", ""}, item, true},
      {{"any", "is", "your invoice", "read", ""}, item, false},
      {{"whatever", "contains", "invoice me@", "read", ""}, item, true},
      {{"subject", "like", "über", "read", ""}, umlaut, true},
      {{"subject", "starts", " ÜBER", "read", ""}, umlaut, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rule_matches(c.rule, c.item), c.matches)
        << c.rule.match_field << " " << c.rule.match_op << " '" << c.rule.match_value << "'";
}

}  // namespace
}  // namespace taveno::mail::sync
