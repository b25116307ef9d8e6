// Inbox triage and the to-do list through the desk's command table on a real store whose "now" is
// the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/assistant_desk.hpp"
#include "db/db.hpp"

namespace taveno::assistant {
namespace {

using nlohmann::json;
using testing::AssistantDesk;
using testing::kNow;
using testing::Rows;

struct TriageDesk : AssistantDesk {
  struct Message {
    std::optional<std::string> from;
    int seen = 0;
    int answered = 0;
    std::string folder = "INBOX";
    std::int64_t date_ts = 0;
    std::int64_t account = 1;
  };
  // The message's row id.
  std::int64_t message(const Message& m) {
    return db::lock_db(*desk.store, [&](db::Connection& c) {
      db::Statement s = c.prepare(
          "INSERT INTO messages (account_id, folder, uid, from_addr, seen, answered, date_ts, body_text) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'body')");
      // Taking the next uid for each insert keeps account, folder and uid together unique, and
      // that triple is how hidden and snoozed rows name one message.
      s.bind_all(m.account, m.folder, next_uid++, m.from, std::int64_t{m.seen}, std::int64_t{m.answered},
                 m.date_ts);
      s.run();
      return c.last_insert_rowid();
    });
  }
  // Hidden as the inbox rules hide: folder INBOX, no Message-ID.
  void hidden_from(const std::string& from) {
    // The hidden row copies account, folder and uid from the message just stored, so the two match
    // whatever uid the counter gave.
    const std::int64_t id = message({from, 1});
    exec(
        "INSERT INTO todo_hidden (account_id, folder, uid) SELECT account_id, folder, uid FROM messages "
        "WHERE id=" +
        std::to_string(id));
  }
  void answered_from(const std::string& from) { message({from, 1, 1}); }
  void spam_verdict(const std::string& from, const std::string& verdict) {
    exec("INSERT INTO spam_feedback (from_addr, verdict) VALUES ('" + from + "', '" + verdict + "')");
  }
  // A call with 3 and 2 leaves five messages, three hidden and two answered, which tips the sender
  // towards being skipped.
  void history(const std::string& from, int hidden, int answered) {
    for (int i = 0; i < hidden; ++i) hidden_from(from);
    for (int i = 0; i < answered; ++i) answered_from(from);
  }

  // Labels by message row id, as "label|reason".
  std::map<std::int64_t, std::string> labels() {
    // Keyed by id, the map loses the order of the answer; a test of order has to read the answer
    // itself.
    std::map<std::int64_t, std::string> out;
    for (const json& t : ok("triage_todos")) {
      out[t["id"].get<std::int64_t>()] = t["label"].get<std::string>() + "|" + t["reason"].get<std::string>();
    }
    return out;
  }
  std::vector<std::int64_t> todo_uids(const json& args = json::object()) {
    std::vector<std::int64_t> out;
    for (const json& m : ok("list_todos", args)) out.push_back(m["uid"].get<std::int64_t>());
    return out;
  }

  // Starts at 1 in each desk, so the n-th message stored through message() has uid n.
  std::int64_t next_uid = 1;
};

TEST(TriageTodos, LabelsFromTheSendersHistory) {
  struct Case {
    const char* what;
    std::optional<std::string> sender;  // as stored on the unread message
    // Runs before the unread message is stored, on a desk made for this case alone.
    std::function<void(TriageDesk&)> history;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"hidden 3, answered 2", "skip@a.test", [](TriageDesk& t) { t.history("skip@a.test", 3, 2); },
       "fyi|You usually skip this sender"},
      {"hidden 1, answered 2", "reply@b.test", [](TriageDesk& t) { t.history("reply@b.test", 1, 2); },
       "todo|You usually reply to this sender"},
      {"hidden 1, answered 1 falls through to the domain", "even@c.test",
       [](TriageDesk& t) {
         // A tie of 1 to 1 for the sender itself decides nothing, so the domain is asked: 5 hidden
         // against 1 answered over both addresses.
         t.history("even@c.test", 1, 1);
         t.history("other@c.test", 4, 0);
       },
       "fyi|You usually skip mail from c.test"},
      {"one spam report", "sp@d.test", [](TriageDesk& t) { t.spam_verdict("SP@d.test", "spam"); },
       "fyi|You usually skip this sender"},
      {"one rescue from spam", "ns@e.test", [](TriageDesk& t) { t.spam_verdict("ns@e.test", "not_spam"); },
       "todo|You usually reply to this sender"},
      {"another verdict is ignored", "up@f.test", [](TriageDesk& t) { t.spam_verdict("up@f.test", "SPAM"); },
       "todo|"},
      {"a domain skipped twice is too little", "x@g.test", [](TriageDesk& t) { t.history("o@g.test", 2, 0); },
       "todo|"},
      {"a domain skipped 7 of 10 times", "y@h.test",
       [](TriageDesk& t) {
         // Two other senders share the domain: 7 hidden and 3 answered make 70 percent, and
         // neither address is the one being labelled.
         t.history("o@h.test", 7, 0);
         t.history("p@h.test", 0, 3);
       },
       "fyi|You usually skip mail from h.test"},
      {"spam reports never feed the domain", "z@i.test",
       [](TriageDesk& t) {
         // Three hidden messages suffice for a domain, so the empty reason after five reports
         // shows that reports are not counted there.
         for (int i = 0; i < 5; ++i) t.spam_verdict("o@i.test", "spam");
       },
       "todo|"},
      {"the domain ends at a second at sign", "q@k.test@elsewhere.test",
       [](TriageDesk& t) { t.history("o@k.test", 3, 0); }, "fyi|You usually skip mail from k.test"},
      {"a word inside a longer local part", "billing.team@l.test",
       [](TriageDesk& t) { t.history("billing.team@l.test", 0, 2); }, "fyi|Receipt / automated sender"},
      {"confirmations", "confirmations@l.test",
       [](TriageDesk& t) { t.history("confirmations@l.test", 0, 2); }, "fyi|Receipt / automated sender"},
      {"myalerts", "myalerts@l.test", [](TriageDesk& t) { t.history("myalerts@l.test", 0, 2); },
       "fyi|Receipt / automated sender"},
      {"an automated sender", "noreply@l.test", [](TriageDesk& t) { t.history("noreply@l.test", 0, 2); },
       "fyi|Receipt / automated sender"},
      {"capitals in the stored sender", "Friend@M.Test",
       [](TriageDesk& t) { t.history("friend@m.test", 0, 1); }, "todo|You usually reply to this sender"},
      {"capitals in the history", "pal@n.test", [](TriageDesk& t) { t.history("PAL@N.TEST", 1, 0); },
       "fyi|You usually skip this sender"},
      {"an empty sender", "", [](TriageDesk&) {}, "todo|"},
      {"no sender", std::nullopt, [](TriageDesk&) {}, "todo|"},
      {"no at sign: the whole text is the local part", "localonly",
       [](TriageDesk& t) { t.history("localonly", 1, 1); }, "todo|"},
  };
  for (const Case& c : cases) {
    // A new desk per case keeps one case's history out of the next one's domain counts, as l.test
    // appears in several.
    TriageDesk t;
    c.history(t);
    const std::int64_t id = t.message({c.sender});
    const auto labels = t.labels();
    ASSERT_EQ(labels.size(), 1u) << c.what;
    EXPECT_EQ(labels.at(id), c.expect) << c.what;
  }
}

TEST(TriageTodos, CandidatesAndTheirOrder) {
  TriageDesk t;
  EXPECT_EQ(t.answer("triage_todos"), "[]");
  EXPECT_EQ(t.answer("list_todos"), "[]");
  EXPECT_EQ(t.answer("list_todo_hidden"), "[]");

  // Dates 10, 30, 20 and 40 do not follow the order of insertion, so sorting by row id would be
  // noticed.
  const std::int64_t old_one = t.message({"a@x.test", 0, 0, "INBOX", 10});
  const std::int64_t answered = t.message({"b@x.test", 0, 1, "INBOX", 30});
  const std::int64_t other_account = t.message({"c@x.test", 0, 0, "INBOX", 20, 2});
  const std::int64_t snoozed = t.message({"d@x.test", 0, 0, "INBOX", 40});
  t.exec(
      "INSERT INTO snoozed (account_id, folder, uid, until_ts) SELECT account_id, folder, uid, 1 FROM "
      "messages "
      "WHERE id=" +
      std::to_string(snoozed));
  t.message({"e@x.test", 1});                 // read
  t.message({"f@x.test", 0, 0, "SPAM", 50});  // another folder
  t.hidden_from("g@x.test");
  // hidden_from stored it as read; made unread, it is kept out by its hidden row alone.
  t.exec("UPDATE messages SET seen=0 WHERE from_addr='g@x.test'");  // hidden though unread

  // Newest first, every account; the answered message is its sender's history as well.
  const auto todo = [](std::int64_t id, const char* reason = "") {
    // The reason is empty by default because x.test has one hidden and one answered message, too
    // little to judge the whole domain by.
    return json{{"id", id}, {"label", "todo"}, {"reason", reason}};
  };
  EXPECT_EQ(t.answer("triage_todos"),
            json::array({todo(snoozed), todo(answered, "You usually reply to this sender"),
                         todo(other_account), todo(old_one)})
                .dump());
  // Answered and snoozed mail is labelled but is no to-do.
  const json todos = t.ok("list_todos");
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[0]["id"], other_account);
  EXPECT_EQ(todos[1]["id"], old_one);
  EXPECT_EQ(todos[1]["body_text"], "body");

  // Feedback that cannot be read leaves the rest of the history to label from.
  t.exec("DROP TABLE spam_feedback");
  EXPECT_EQ(t.ok("triage_todos").size(), 4u);
}

TEST(TriageTodos, AtMostTheNewest500AreLabelled) {
  TriageDesk t;
  // One statement stores dates 1 to 501. The last label must belong to date 2, so the row that
  // falls out is the oldest.
  t.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) INSERT INTO messages "
      "(account_id, folder, uid, from_addr, date_ts) SELECT 1, 'INBOX', i, 's@x.test', i FROM n");
  const json labels = t.ok("triage_todos");
  ASSERT_EQ(labels.size(), 500u);
  EXPECT_EQ(t.select("SELECT id FROM messages WHERE date_ts=501"), Rows{labels[0]["id"].dump()});
  EXPECT_EQ(t.select("SELECT id FROM messages WHERE date_ts=2"), Rows{labels[499]["id"].dump()});
}

TEST(TodoList, LimitDefaultsTo2000) {
  TriageDesk t;
  t.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2001) INSERT INTO messages "
      "(account_id, folder, uid, from_addr, date_ts) SELECT 1, 'INBOX', i, 's@x.test', i FROM n");
  EXPECT_EQ(t.ok("list_todos").size(), 2000u);
  EXPECT_EQ(t.ok("list_todos", {{"limit", nullptr}}).size(), 2000u);
  EXPECT_EQ(t.todo_uids({{"limit", 5}}), (std::vector<std::int64_t>{2001, 2000, 1999, 1998, 1997}));
  // A negative limit means no limit, as in SQLite, so it reaches past the default and returns the
  // 2001st row too.
  EXPECT_EQ(t.ok("list_todos", {{"limit", -1}}).size(), 2001u);
}

TEST(TodoList, HideAndUnhide) {
  TriageDesk t;
  for (int i = 1; i <= 3; ++i) t.message({"s@x.test", 0, 0, "INBOX", i});
  const json uid2 = {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 2}};
  json first = uid2, second = uid2;
  first["messageId"] = "<first@x.test>";
  second["messageId"] = "<second@x.test>";
  EXPECT_EQ(t.answer("hide_from_todo", first), "null");
  t.clock->advance(std::chrono::seconds(60));
  // Hiding uid 2 again a minute later changes nothing: the row keeps the first Message-ID and the
  // first time.
  t.answer("hide_from_todo", second);
  t.answer("hide_from_todo", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 3}, {"messageId", nullptr}});
  EXPECT_EQ(t.select("SELECT uid, COALESCE(message_id,'NULL'), created_at FROM todo_hidden ORDER BY uid"),
            (Rows{"2|<first@x.test>|" + std::to_string(kNow), "3|NULL|" + std::to_string(kNow + 60)}));
  EXPECT_EQ(t.todo_uids(), std::vector<std::int64_t>{1});
  EXPECT_EQ(t.ok("list_todo_hidden"),
            json::parse(
                R"([{"account_id":1,"folder":"INBOX","uid":2},{"account_id":1,"folder":"INBOX","uid":3}])"));

  EXPECT_EQ(t.answer("unhide_from_todo", uid2), "null");
  // Unhiding a message that was never hidden succeeds all the same.
  EXPECT_EQ(t.answer("unhide_from_todo", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", 77}}), "null");
  // uid 2 returns to its place by date, ahead of uid 1, while uid 3 stays hidden.
  EXPECT_EQ(t.todo_uids(), (std::vector<std::int64_t>{2, 1}));
  EXPECT_FALSE(t.desk.call("hide_from_todo", {{"accountId", "1"}, {"folder", "INBOX"}, {"uid", 2}}).ok);
}

TEST(TodoList, APoisonedStoreLock) {
  TriageDesk t;
  t.poison();
  // After the poisoning each listing command must give the error, not an empty list that would
  // read as nothing to do.
  for (const char* name : {"triage_todos", "list_todos", "list_todo_hidden"}) {
    EXPECT_EQ(t.fails(name), "poisoned lock: another task failed inside") << name;
  }
}

}  // namespace
}  // namespace taveno::assistant
