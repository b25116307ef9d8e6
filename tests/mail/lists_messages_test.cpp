// The message list, the conversation, the unread and spam counts and the snoozes over a seeded store.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "assistant/triage.hpp"
#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/lists/message_lists.hpp"
#include "mail/message/get_message.hpp"
#include "mail/sync/message_commands.hpp"
#include "search_store.hpp"

namespace taveno::mail::lists {
namespace {

using search::testing::SearchStore;

// One message row to seed; the setters name only what a case cares about.
struct Seed {
  explicit Seed(std::int64_t uid_) : uid(uid_) {}
  Seed& in(std::int64_t a, std::string f) {
    account = a;
    folder = std::move(f);
    return *this;
  }
  Seed& ids(std::optional<std::string> mid, std::optional<std::string> thread) {
    message_id = std::move(mid);
    thread_key = std::move(thread);
    return *this;
  }
  Seed& at(std::optional<std::int64_t> d) {
    date = d;
    return *this;
  }
  Seed& unread() {
    seen = 0;
    return *this;
  }
  Seed& from(std::optional<std::string> name, std::optional<std::string> addr) {
    from_name = std::move(name);
    from_addr = std::move(addr);
    return *this;
  }

  std::int64_t account = 1;
  std::string folder = "INBOX";
  std::int64_t uid;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_key;
  std::optional<std::int64_t> date;
  int seen = 1;
  std::optional<std::string> from_name = "Sender";
  std::optional<std::string> from_addr = "sender@x";
};

class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x'), (2, 'B', 'b@x')");
  }
  void add(const Seed& m) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, message_id, thread_key, date_ts, seen, subject, "
        "from_name, from_addr) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 's' || ?3, ?8, ?9)",
        m.account, m.folder, m.uid, m.message_id, m.thread_key, m.date, m.seen, m.from_name, m.from_addr);
  }
  // "account/folder/uid" of each row, in answer order.
  static std::vector<std::string> refs(const std::vector<db::MessageDto>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(std::to_string(r.account_id) + "/" + r.folder + "/" + std::to_string(r.uid));
    return out;
  }
  core::Ctx ctx(const char* command) { return core::Ctx(command, store_.shared(), nullptr); }

  SearchStore store_;
};

TEST_F(Lists, TheLimitArgument) {
  for (int uid = 1; uid <= 205; ++uid) add(Seed(uid).at(uid));
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t expected;
  };
  for (const Case& c : {Case{std::nullopt, 200}, Case{0, 0}, Case{-1, 205}, Case{3, 3}}) {
    core::Args args;
    args.put("accountId", core::ArgKind::OptInt, std::optional<std::int64_t>());
    args.put("folder", core::ArgKind::Text, std::string("INBOX"));
    args.put("limit", core::ArgKind::OptInt, c.limit);
    auto c_ = ctx("list_messages");
    const nlohmann::json page = list_messages_command(args, c_);
    ASSERT_TRUE(page.is_array());
    EXPECT_EQ(page.size(), c.expected) << c.limit.value_or(999);
    if (!page.empty()) {
      EXPECT_EQ(page[0]["uid"], 205);  // newest first
      EXPECT_EQ(page[0]["thread_key"], "");
      EXPECT_EQ(page[0]["thread_count"], 1);
      EXPECT_TRUE(page[0]["body_text"].is_null());
    }
  }
}

TEST_F(Lists, TheSentFolderByItsServerName) {
  add(Seed(1).in(1, "SENT").at(10));
  add(Seed(2).in(2, "SENT").at(20));
  add(Seed(3).in(1, "Gesendet").at(30));
  add(Seed(4).in(2, "Gesendet").at(40));
  store_.exec("INSERT INTO settings (key, value) VALUES ('sent_folder:1', 'Gesendet')");
  struct Case {
    std::optional<std::int64_t> account;
    const char* folder;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, "Gesendet", {"1/SENT/1"}},  // the account's Sent server name finds its SENT rows
      {std::nullopt, "Gesendet", {"2/Gesendet/4", "1/Gesendet/3"}},  // without an account: literal
      {std::nullopt, "SENT", {"2/SENT/2", "1/SENT/1"}},
      {2, "Gesendet", {"2/Gesendet/4"}},  // account 2 names no Sent folder
      {1, "SENT", {"1/SENT/1"}},
      {3, "INBOX", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refs(list_messages(store_.db(), c.account, c.folder, -1)), c.expected)
        << c.account.value_or(0) << " " << c.folder;
  }
}

TEST_F(Lists, SnoozedUndatedAndKeylessMessages) {
  add(Seed(1).ids("<a@x>", "<t@x>").at(100).unread());
  add(Seed(2).ids("<b@x>", "<t@x>").at(200).unread());
  add(Seed(3).ids("<c@x>", "<t@x>").at(std::nullopt).unread());
  add(Seed(4).ids(std::nullopt, std::nullopt).at(50));
  add(Seed(4).in(1, "SENT").ids("", "").at(60));
  add(Seed(4).in(2, "INBOX").at(70).unread());  // same uid, other account: not in the thread
  add(Seed(9).in(1, "SPAM").at(1));
  add(Seed(9).in(2, "SPAM").at(1).unread());
  add(Seed(8).in(2, "SENT").at(1).unread());  // unread, but not INBOX

  sync::snooze_message(store_.db(), 1, "INBOX", 2, std::string("<b@x>"), 4'000'000'000);
  EXPECT_EQ(refs(list_messages(store_.db(), 1, "INBOX", -1)),
            (std::vector<std::string>{"1/INBOX/1", "1/INBOX/4", "1/INBOX/3"}));
  EXPECT_EQ(count_inbox_unread(store_.db()), 3);  // uids 1 and 3 of account 1, uid 4 of account 2
  EXPECT_EQ(spam_local_count(store_.db()), 2);

  const auto thread = thread_messages(store_.db(), 1, "<t@x>");
  EXPECT_EQ(refs(thread), (std::vector<std::string>{"1/INBOX/3", "1/INBOX/1", "1/INBOX/2"}));
  EXPECT_EQ(thread[0].date_ts, 0);
  EXPECT_EQ(thread[0].thread_key, "<t@x>");
  EXPECT_EQ(thread[0].thread_count, 1);
  EXPECT_EQ(refs(thread_messages(store_.db(), 1, "uid:4")),
            (std::vector<std::string>{"1/INBOX/4", "1/SENT/4"}));
  EXPECT_EQ(thread_messages(store_.db(), 1, "uid:4")[0].thread_key, "uid:4");
  EXPECT_TRUE(thread_messages(store_.db(), 1, "<nothing@x>").empty());

  unsnooze_message(store_.db(), 1, "INBOX", 2);
  EXPECT_EQ(refs(list_messages(store_.db(), 1, "INBOX", -1)).front(), "1/INBOX/2");
  EXPECT_EQ(count_inbox_unread(store_.db()), 4);
  EXPECT_EQ(
      store_.query_int("SELECT seen FROM messages WHERE account_id = 1 AND uid = 2 AND folder = 'INBOX'"), 0);
}

TEST_F(Lists, TheOldestFiveHundredOfALongThread) {
  store_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) INSERT INTO messages "
      "(account_id, folder, uid, message_id, thread_key, date_ts) SELECT 1, 'INBOX', i, '<m' || i || '@x>', "
      "'<root@x>', 1000 + (i + 1) / 2 FROM n");
  const auto thread = thread_messages(store_.db(), 1, "<root@x>");
  ASSERT_EQ(thread.size(), 500u);
  for (std::size_t i = 0; i < thread.size(); ++i) ASSERT_EQ(thread[i].uid, static_cast<std::int64_t>(i + 1));
}

TEST_F(Lists, TheSenderNameFallsBackToTheAddressThenToEmpty) {
  add(Seed(1).at(3).from("Ann", "ann@x"));
  add(Seed(2).at(2).from("", "bob@x"));
  add(Seed(3).at(1).from(std::nullopt, std::nullopt));
  const auto rows = list_messages(store_.db(), std::nullopt, "INBOX", -1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Ann");
  EXPECT_EQ(rows[1].name, "bob@x");
  EXPECT_EQ(rows[2].name, "");
  EXPECT_EQ(rows[2].from_addr, "");
  EXPECT_EQ(thread_messages(store_.db(), 1, "uid:3").at(0).name, "");
}

// Mail text that is not UTF-8 (a row the desk did not write, a server's raw 8-bit header) is read
// with replacement characters by the list, the conversation, the reader and the to-dos.
TEST_F(Lists, RowsHoldingBytesThatAreNotUtf8AreListed) {
  add(Seed(1).at(2).unread().ids("<a@x>", "<a@x>"));
  store_.exec(
      "UPDATE messages SET subject = CAST(x'4772fc6e' AS TEXT), snippet = CAST(x'ff' AS TEXT), from_name = "
      "CAST(x'c3' AS TEXT), body_text = CAST(x'42fc' AS TEXT), unsubscribe = ''");
  const std::string subject = "Gr\xEF\xBF\xBDn";
  const std::vector<db::MessageDto> listed = list_messages(store_.db(), 1, "INBOX", -1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].subject, subject);
  EXPECT_EQ(listed[0].snippet, "\xEF\xBF\xBD");
  EXPECT_EQ(listed[0].name, "\xEF\xBF\xBD");
  ASSERT_EQ(thread_messages(store_.db(), 1, "<a@x>").size(), 1u);
  EXPECT_EQ(thread_messages(store_.db(), 1, "<a@x>")[0].subject, subject);
  const std::vector<db::MessageDto> todos = assistant::list_todos(store_.db(), std::nullopt);
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].subject, subject);
  EXPECT_EQ(message::get_message(store_.db(), listed[0].id, false).body_text, "B\xEF\xBF\xBD");
}

// The to-dos without a limit and a draft's text (its attachments read whole to size them) read
// what is committed while another caller holds the store lock in the middle of a write, and take
// the lock themselves not once.
TEST_F(Lists, TheToDosAndADraftsTextAnswerBesideAWriterHoldingTheStoreLock) {
  add(Seed(1).at(2).unread());
  store_.exec(
      "INSERT INTO drafts (id, account_id, to_addrs, subject, body, attachments_json) VALUES (7, 1, 'b@x', "
      "'Prices', 'See the list.', '[{\"filename\":\"a.pdf\",\"mime\":\"application/pdf\",\"data_b64\":"
      "\"JVBE\"}]')");
  std::vector<db::MessageDto> todos;
  std::optional<mail::compose::DraftText> draft;
  std::string failure;
  try {
    search::testing::while_a_writer_holds_the_lock(
        store_.db(),
        "INSERT INTO messages (account_id, folder, uid, seen, date_ts) VALUES (1, 'INBOX', 9, 0, 9)", [&] {
          todos = assistant::list_todos(store_.db(), 1'000'000'000);
          draft = mail::compose::get_draft_text(store_.db(), 7);
        });
  } catch (const core::AppError& e) {
    failure = e.text();
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(refs(todos), (std::vector<std::string>{"1/INBOX/1"}));
  ASSERT_TRUE(draft.has_value());
  ASSERT_EQ(draft->attachments.size(), 1u);
  EXPECT_EQ(draft->attachments[0].filename, "a.pdf");
  EXPECT_EQ(db::holds_in("src/assistant/triage.cpp").holds, 0);
  EXPECT_EQ(db::holds_in("src/mail/compose/drafts.cpp").holds, 0);
}

TEST_F(Lists, ABrokenRowFailsTheWholeListAndAPoisonedLockIsReported) {
  add(Seed(1).at(2));
  store_.exec(
      "INSERT INTO messages (account_id, folder, uid, subject, date_ts) VALUES (1, 'INBOX', 2, 's', 1)");
  store_.exec("UPDATE messages SET seen = 'no' WHERE uid = 2");
  EXPECT_THROW(list_messages(store_.db(), 1, "INBOX", -1), core::AppError);

  EXPECT_THROW(db::lock_db(store_.db(), [](db::Connection&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  try {
    count_inbox_unread(store_.db());
    FAIL() << "the poisoned lock was not reported";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.text(), core::kPoisonedLockText);
  }
}

// The plans are what keep the inbox and the badges fast on a large store, under the store lock
// that every command waits for: the list reads each account's folder off idx_msg_list, newest
// first, and stops at the limit (no walk of the whole index, no sort of the whole folder); the
// unread count walks the partial unread index, the spam count each account's SPAM rows.
TEST_F(Lists, TheStatementsKeepTheirIndexes) {
  struct Case {
    const char* name;
    const char* sql;
    const char* index_use;
    bool sorts_the_picked_rows;  // the few rows taken off the index per account, never a folder
  };
  const Case cases[] = {
      {"one account", kListMessagesQuery,
       "SEARCH messages USING INDEX idx_msg_list (account_id=? AND folder=?)", false},
      {"every account", kListAllAccountsQuery,
       "SEARCH m USING INDEX idx_msg_list (account_id=? AND folder=?)", true},
      {"conversation", kThreadMessagesQuery,
       "SEARCH messages USING COVERING INDEX idx_msg_thread (account_id=? AND thread_key=?)", true},
      {"unread", kInboxUnreadQuery, "SCAN messages USING INDEX idx_msg_inbox_unseen", false},
      {"spam", kSpamCountQuery, "SEARCH m USING COVERING INDEX idx_msg_unseen (account_id=? AND folder=?)",
       false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> plan = db::lock_db(store_.db(), [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(std::string("EXPLAIN QUERY PLAN ") + c.sql);
      std::vector<std::string> lines;
      while (stmt.step()) lines.push_back(stmt.column_text(3));
      return lines;
    });
    std::string text;
    for (const auto& line : plan) text += line + "\n";
    EXPECT_NE(text.find(c.index_use), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.find("TEMP B-TREE") != std::string::npos, c.sorts_the_picked_rows) << c.name << "\n"
                                                                                      << text;
    for (const auto& line : plan) {
      // The only scans are of the walk over the accounts and of the partial unread index.
      if (line.rfind("SCAN ", 0) != 0) continue;
      const bool allowed = line == "SCAN acct" || line == "SCAN CONSTANT ROW" ||
                           line == "SCAN messages USING INDEX idx_msg_inbox_unseen";
      EXPECT_TRUE(allowed) << c.name << ": " << line;
    }
  }
}

// The list's answer, row for row and in order, against the one statement it replaced, which
// filtered and sorted the whole folder by date: over a random store with many equal dates,
// undated rows, snoozes, accounts without rows in a folder and a folder no row is in.
TEST_F(Lists, TheListAnswersAsTheWholeFolderSortedByDate) {
  constexpr const char* kWholeFolderQuery =
      "SELECT id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), "
      "from_addr, ''), COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), "
      "COALESCE(date_ts,0), seen, flagged, answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), "
      "COALESCE(invite,0) FROM messages WHERE folder = ?1 AND (?2 IS NULL OR account_id = ?2) AND NOT "
      "EXISTS (SELECT 1 FROM snoozed s WHERE s.account_id = messages.account_id AND s.folder = "
      "messages.folder AND s.uid = messages.uid) ORDER BY date_ts DESC LIMIT ?3";
  store_.exec("INSERT INTO accounts (id, name, email) VALUES (3, 'C', 'c@x'), (5, 'E', 'e@x')");
  // Rows go in with ids in no order of account, folder or date, so that no order by id alone
  // could pass for the list's.
  std::mt19937 rng(7);
  const char* folders[] = {"INBOX", "SENT", "Archive"};  // account 5 has INBOX rows only
  for (int uid = 1; uid <= 600; ++uid) {
    const std::int64_t account = std::array<std::int64_t, 4>{1, 2, 3, 5}[rng() % 4];
    const char* folder = account == 5 ? "INBOX" : folders[rng() % 3];
    const std::int64_t date_draw = static_cast<std::int64_t>(rng() % 40);
    const std::optional<std::int64_t> date =
        date_draw == 0 ? std::nullopt : std::optional<std::int64_t>(1000 + date_draw);
    add(Seed(uid).in(account, folder).at(date));
    if (rng() % 9 == 0) sync::snooze_message(store_.db(), account, folder, uid, std::nullopt, 4'000'000'000);
  }
  // A snooze whose message is gone hides nothing.
  sync::snooze_message(store_.db(), 1, "INBOX", 9999, std::nullopt, 4'000'000'000);

  auto whole_folder = [&](std::optional<std::int64_t> account, const std::string& folder,
                          std::int64_t limit) {
    return db::lock_db(store_.db(), [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(kWholeFolderQuery);
      stmt.bind_all(folder, account, limit);
      return db::collect_message_summary_rows(stmt);
    });
  };
  // Dates shared within an account and across accounts, and snoozed rows among them.
  ASSERT_GT(store_.query_int("SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE folder = 'INBOX' GROUP BY "
                             "date_ts HAVING COUNT(DISTINCT account_id) > 1 AND COUNT(*) > 2)"),
            5);
  ASSERT_GT(store_.query_int("SELECT COUNT(*) FROM snoozed"), 30);
  struct Case {
    std::optional<std::int64_t> account;
    const char* folder;
  };
  const Case cases[] = {
      {std::nullopt, "INBOX"},
      {std::nullopt, "SENT"},
      {std::nullopt, "Archive"},
      {std::nullopt, "Trash"},
      {1, "INBOX"},
      {2, "SENT"},
      {3, "Archive"},
      {5, "INBOX"},
      {5, "SENT"},
      {4, "INBOX"},
      {1, "Trash"},
  };
  for (const Case& c : cases) {
    for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{7},
                                     std::int64_t{50}, std::int64_t{1000}}) {
      const auto expected = whole_folder(c.account, c.folder, limit);
      EXPECT_EQ(list_messages(store_.db(), c.account, c.folder, limit), expected)
          << c.account.value_or(0) << " " << c.folder << " limit " << limit;
    }
  }
}

// The conversation's answer against the one statement it replaced, which computed every row's
// key over the whole account: thread keys, Message-IDs and "uid:" keys that collide with one
// another, empty and missing ones, equal and missing dates.
TEST_F(Lists, TheConversationAnswersAsTheKeyOverTheWholeAccount) {
  constexpr const char* kWholeAccountQuery =
      "SELECT id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), "
      "from_addr, ''), COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), "
      "COALESCE(date_ts,0), seen, flagged, answered, has_attach, COALESCE(to_addrs,''), COALESCE(cc,''), "
      "COALESCE(invite,0), COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), 'uid:'||uid), 1 FROM "
      "messages WHERE account_id = ?1 AND COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), "
      "'uid:'||uid) = ?2 ORDER BY date_ts ASC, id ASC LIMIT 500";
  std::mt19937 rng(11);
  const std::vector<std::optional<std::string>> thread_keys = {std::nullopt, "",      "<t1@x>",
                                                               "<t2@x>",     "uid:3", "<m1@x>"};
  const std::vector<std::optional<std::string>> message_ids = {std::nullopt, "",       "<m1@x>",
                                                               "<m2@x>",     "<t2@x>", "uid:4"};
  const char* folders[] = {"INBOX", "SENT", "Archive"};
  for (int uid = 1; uid <= 40; ++uid) {
    for (const char* folder : folders) {
      for (const std::int64_t account : {1, 2}) {
        if (rng() % 3 == 0) continue;
        const std::int64_t date_draw = static_cast<std::int64_t>(rng() % 15);
        add(Seed(uid)
                .in(account, folder)
                .ids(message_ids[rng() % message_ids.size()], thread_keys[rng() % thread_keys.size()])
                .at(date_draw == 0 ? std::nullopt : std::optional<std::int64_t>(500 + date_draw)));
      }
    }
  }
  std::vector<std::string> keys = {"", "uid:07", "uid:", "<nothing@x>"};
  db::lock_db(store_.db(), [&](db::Connection& conn) {
    db::Statement all = conn.prepare(
        "SELECT DISTINCT COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), 'uid:'||uid) FROM messages");
    while (all.step()) keys.push_back(all.column_text(0));
  });
  ASSERT_GT(keys.size(), 20u);
  auto whole_account = [&](std::int64_t account, const std::string& key) {
    return db::lock_db(store_.db(), [&](db::Connection& conn) {
      db::Statement stmt = conn.prepare(kWholeAccountQuery);
      stmt.bind_all(account, key);
      return db::collect_thread_rows(stmt);
    });
  };
  std::size_t longest = 0;
  for (const std::int64_t account : {1, 2, 3}) {
    for (const std::string& key : keys) {
      const auto expected = whole_account(account, key);
      longest = std::max(longest, expected.size());
      EXPECT_EQ(thread_messages(store_.db(), account, key), expected) << account << " " << key;
    }
  }
  EXPECT_GT(longest, 10u);  // the keys are few, so some conversations are long
}

TEST_F(Lists, Snoozes) {
  auto c = ctx("list_snoozed");
  EXPECT_EQ(list_snoozed_command(core::Args(), c), nlohmann::json::array());
  add(Seed(1).at(1).from("", "ann@x"));
  add(Seed(1).in(2, "INBOX").at(1).from(std::nullopt, std::nullopt));
  sync::snooze_message(store_.db(), 1, "INBOX", 1, std::nullopt, 300);
  sync::snooze_message(store_.db(), 1, "INBOX", 77, std::nullopt, 100);  // its message is gone
  sync::snooze_message(store_.db(), 2, "INBOX", 1, std::nullopt, 200);
  const auto rows = list_snoozed(store_.db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].uid, 77);
  EXPECT_EQ(rows[0].subject, "");
  EXPECT_EQ(rows[0].from_name, "");
  EXPECT_EQ(rows[1].account_id, 2);
  EXPECT_EQ(rows[1].subject, "s1");
  EXPECT_EQ(rows[1].from_name, "");
  EXPECT_EQ(rows[2].from_name, "ann@x");
  EXPECT_EQ(rows[2].until_ts, 300);

  // Ending a snooze that does not exist answers null and changes nothing.
  core::Args args;
  args.put("accountId", core::ArgKind::Int, std::int64_t{1});
  args.put("folder", core::ArgKind::Text, std::string("INBOX"));
  args.put("uid", core::ArgKind::Int, std::int64_t{2});
  EXPECT_TRUE(unsnooze_message_command(args, c).is_null());
  EXPECT_EQ(list_snoozed(store_.db()), rows);

  const nlohmann::json listed = list_snoozed_command(core::Args(), c);
  EXPECT_EQ(listed[2], (nlohmann::json{{"id", rows[2].id},
                                       {"account_id", 1},
                                       {"folder", "INBOX"},
                                       {"uid", 1},
                                       {"until_ts", 300},
                                       {"subject", "s1"},
                                       {"from_name", "ann@x"}}));
}

}  // namespace
}  // namespace taveno::mail::lists
