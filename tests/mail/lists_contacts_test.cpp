// Contact history over a seeded store, and the Sent-folder name rule it leans on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/sqlite.hpp"
#include "mail/folder_names.hpp"
#include "mail/lists/contact_history.hpp"
#include "mail/sync/conversations.hpp"
#include "search_store.hpp"

namespace taveno::mail::lists {
namespace {

using search::testing::SearchStore;

// The cases pin the rule down: case and outer spaces don't matter, and only the last part after a
// "/" or "." is compared, as a whole name. So "INBOX.Sent" passes, while "x/Sent Mail/Old" fails
// on "Old" and "Sentinel" fails despite its start.
TEST(FolderNames, SentFolderNames) {
  struct Case {
    const char* name;
    bool sent;
  };
  const Case cases[] = {
      {"SENT", true},
      {"Sent Items", true},
      {" sent items ", true},
      {"Gesendet", true},
      {"[Gmail]/Sent Mail", true},
      {"x/Sent", true},
      {"INBOX.Sent", true},
      {"Sent Messages", false},
      {"INBOX", false},
      {"Sentinel", false},
      {"", false},
      {"x/Sent Mail/Old", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sent_folder_name(c.name), c.sent) << c.name;
}

// The one LIKE pattern helper: the text matched literally anywhere.
TEST(FolderNames, LikePatternsMatchTheTextLiterally) {
  // Each doubled backslash is one character in the pattern, so the text becomes %50\%\_off%. The
  // outer signs stay wildcards, and the inner % and _ lose that meaning.
  EXPECT_EQ(core::escape_like_pattern("50%_off"), "%50\\%\\_off%");
  EXPECT_EQ(core::escape_like_pattern("\\"), "%\\\\%");
  // Empty text leaves two bare wildcards, which LIKE matches against any text that isn't NULL, so
  // a blank search has to be dropped before it gets this far.
  EXPECT_EQ(core::escape_like_pattern(""), "%%");
}

class History : public ::testing::Test {
 protected:
  void SetUp() override { store_.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'me@x.com')"); }
  // A null pointer is stored as SQL NULL, which is a different case from "". The uid is raised
  // before use, so the rows of one test get 1, 2, 3 and so on.
  void add(const std::string& folder, const char* from, const char* to, const char* cc, std::int64_t date) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, from_addr, to_addrs, cc, date_ts) VALUES (1, ?1, "
        "?2, ?3, ?4, ?5, ?6)",
        folder, ++uid_, from ? std::optional<std::string>(from) : std::nullopt,
        to ? std::optional<std::string>(to) : std::nullopt,
        cc ? std::optional<std::string>(cc) : std::nullopt, date);
  }
  // Looks up by address, so the tests don't depend on the order of the answer. ADD_FAILURE doesn't
  // stop the test: a missing address gives back an empty entry, and the caller's comparison then
  // fails too.
  ContactHistory entry(const std::vector<ContactHistory>& all, const std::string& email) {
    for (const auto& e : all) {
      if (e.email == email) return e;
    }
    ADD_FAILURE() << "no entry for " << email;
    return {};
  }
  SearchStore store_;
  std::int64_t uid_ = 0;
};

TEST_F(History, BlankListsAnswerNothing) {
  EXPECT_TRUE(contact_history(store_.db(), {}).empty());
  EXPECT_TRUE(contact_history(store_.db(), {"", "  ", "\t"}).empty());
}

TEST_F(History, SentCountsFollowTheFolderAndTheToText) {
  const char* sent_folders[] = {"SENT", "Sent Items", "Gesendet", "x/Sent Mail", "INBOX.Sent", "gesendet"};
  std::int64_t date = 100;
  // The six folders get the dates 100 to 105, so 105 is the latest date that may count for Ann.
  // The rows dated 900 and later would show up in last_sent_ts if they were wrongly counted.
  for (const char* folder : sent_folders) add(folder, "me@x.com", "Ann <ANN@x.com>", nullptr, date++);
  add("Sent Messages", "me@x.com", "ann@x.com", nullptr, 900);     // not a Sent folder
  add("INBOX", "bob@y.com", "ann@x.com", nullptr, 901);            // received by Ann too, not sent
  add("SENT", "me@x.com", "bob@y.com", "ann@x.com", 902);          // Cc only
  add("SENT", "me@x.com", "joann@x.com, ann@x.com", nullptr, 50);  // one message, counted once
  add("SENT", "me@x.com", "", nullptr, 903);
  add("SENT", "me@x.com", nullptr, nullptr, 904);

  // Four addresses go in and three entries come out, because the first two are the same once
  // trimmed and lowercased.
  const auto all = contact_history(store_.db(), {" Ann@X.com ", "ann@x.com", "joann@x.com", "nobody@z.com"});
  ASSERT_EQ(all.size(), 3u);
  // Six folder rows plus the one shared with joann make 7. That shared row is added later but
  // dated 50, so the last date stays 105: it is the highest date, not the newest row.
  EXPECT_EQ(entry(all, "ann@x.com"), (ContactHistory{"ann@x.com", 7, 105, 0, 0}));
  EXPECT_EQ(entry(all, "joann@x.com"), (ContactHistory{"joann@x.com", 1, 50, 0, 0}));
  // An address found in no message still gets an entry, with zeros.
  EXPECT_EQ(entry(all, "nobody@z.com"), (ContactHistory{"nobody@z.com", 0, 0, 0, 0}));
}

TEST_F(History, ReceivedCountsEveryFolder) {
  add("INBOX", "Ann@X.com", "me@x.com", nullptr, 10);
  add("SPAM", "ann@x.com", "me@x.com", nullptr, 30);
  add("TRASH", "ann@x.com", "me@x.com", nullptr, 20);
  add("Archive/2025", "ann@x.com", "me@x.com", nullptr, 0);
  add("INBOX", "joann@x.com", "me@x.com", nullptr, 99);  // a sender is matched whole, not as a substring
  add("INBOX", nullptr, "me@x.com", nullptr, 98);
  // This row has no date at all and still counts. With the dates 10, 30, 20 and 0 that makes five
  // messages, the latest at 30.
  store_.exec(
      "INSERT INTO messages (account_id, folder, uid, from_addr) VALUES (1, 'INBOX', 99, 'ann@x.com')");

  core::Args args;
  args.put("emails", core::ArgKind::Texts, std::vector<std::string>{"ANN@x.com"});
  core::Ctx ctx("contact_history", store_.shared(), nullptr);
  EXPECT_EQ(contact_history_command(args, ctx),
            nlohmann::json::parse(R"([{"email":"ann@x.com","sent_count":0,"last_sent_ts":0,)"
                                  R"("received_count":5,"last_received_ts":30}])"));
}

TEST_F(History, AStoreErrorFailsTheCommand) {
  add("SENT", "me@x.com", "ann@x.com", nullptr, 1);
  // A lone ff byte is not valid UTF-8, and the CAST stores it as text unchecked. The history
  // throws on it instead of returning a count that leaves the row out.
  store_.exec("UPDATE messages SET to_addrs = CAST(x'ff' AS TEXT)");
  EXPECT_THROW(contact_history(store_.db(), {"ann@x.com"}), core::AppError);
}

// Both read a whole mailbox's addresses: they answer from what is committed while another
// caller holds the store lock in the middle of a write, and take the lock themselves not once.
TEST_F(History, ContactsAndTheHistoryAnswerBesideAWriterHoldingTheStoreLock) {
  add("SENT", "me@x.com", "Ann <ann@x.com>", nullptr, 10);
  add("INBOX", "ann@x.com", "me@x.com", nullptr, 20);
  // 5 << 20 is 5,242,880 characters. An address of that size must neither raise an error nor
  // disturb the counts of the real one beside it.
  const std::string long_query(5 << 20, 'q');
  std::vector<ContactHistory> history;
  std::vector<std::string> found;
  std::string failure;
  try {
    search::testing::while_a_writer_holds_the_lock(
        store_.db(),
        "INSERT INTO messages (account_id, folder, uid, from_addr, date_ts) VALUES (1, 'INBOX', 99, "
        "'ann@x.com', 30)",
        [&] {
          history = contact_history(store_.db(), {"ann@x.com", long_query});
          found = sync::contacts(store_.db(), "ann@", 10);
        });
  } catch (const core::AppError& e) {
    failure = e.text();
  }
  EXPECT_EQ(failure, "");
  // The writer's uncommitted row is from Ann and dated 30. Had it been visible, the received part
  // would read 2 and 30 instead of 1 and 20.
  EXPECT_EQ(entry(history, "ann@x.com"), (ContactHistory{"ann@x.com", 1, 10, 1, 20}));
  // The same address written with and without a display name gives two separate contacts.
  EXPECT_EQ(found, (std::vector<std::string>{"Ann <ann@x.com>", "ann@x.com"}));
  EXPECT_EQ(db::holds_in("src/mail/lists/contact_history.cpp").holds, 0);
  EXPECT_EQ(db::holds_in("src/mail/sync/conversations.cpp").holds, 0);
}

}  // namespace
}  // namespace taveno::mail::lists
