/*
 * Tests the account store against a real test database and an in-memory credential store, so that
 * rows and passwords can be checked together. Most tests put rows in with plain SQL or
 * add_account, call one store function, then compare the table contents and the stored secrets.
 * The recurring concern is that the two stay in step: a failed add or update must not leave half
 * its work behind, and a delete must clear what a later account with the same id could inherit.
 * Two tests go through the command table instead, to check registration and argument reading.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/account_store.hpp"
#include "accounts/secrets.hpp"
#include "accounts/store_fixture.hpp"
#include "app/command_arguments.hpp"
#include "app/command_table.hpp"
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"

namespace taveno::accounts {
namespace {

// The credential store is installed globally, so SetUp puts in a fresh one and TearDown takes it
// out again, even after a failed expectation. The test keeps its own shared pointer to inspect
// entries and to simulate an unavailable keyring. `store` only points into `fixture`, which owns
// the database.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets = std::make_shared<testkit::MemoryCredentialStore>();
    install_credential_store(secrets);
    store = &fixture.db();
  }
  void TearDown() override { install_credential_store(nullptr); }

  void exec(const std::string& text) { fixture.exec(text); }
  std::int64_t count(const std::string& text) { return fixture.count(text); }
  std::vector<std::string> rows(const std::string& text) { return fixture.rows(text); }

  static db::NewAccount new_account(const std::string& email, const std::string& password = "pw") {
    return {"Ann", email, "imap.shop.com", 993, "smtp.shop.com", 587, password};
  }
  // The defaults matter: no mail password, blank CalDAV address and user, and no CalDAV password.
  // A test that passes this unchanged asks for the CalDAV fields to be emptied.
  static db::UpdateAccount update(std::optional<std::string> password = std::nullopt) {
    db::UpdateAccount u{"Ann B", "imap2.shop.com", 143, "smtp2.shop.com", 465, password, "",
                        "",      std::nullopt};
    return u;
  }
  // Looks up mail and CalDAV passwords alike, as both are kept under the one service name. A
  // missing entry becomes "(none)", which keeps it distinct from a stored empty password.
  std::string secret(const std::string& user) {
    auto all = secrets->entries();
    auto it = all.find({kMailSecretService, user});
    return it == all.end() ? "(none)" : it->second;
  }

  testing::TestStore fixture;
  db::Db* store = nullptr;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets;
};

// Turns the outcome into a string so that exact user-visible texts can be compared. Only AppError
// is caught; another exception type escapes and fails the test.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::AppError& e) {
    return e.text();
  }
  return "(no error)";
}

TEST_F(AccountStoreTest, EmptyStoreListsNothing) {
  EXPECT_EQ(list_accounts(*store).dump(), "[]");
  EXPECT_EQ(account_stats(*store).dump(), "[]");
}

TEST_F(AccountStoreTest, NullColumnsReadAsDefaults) {
  exec(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port) "
      "VALUES (4, 'N', 'n@x.org', NULL, NULL, NULL, NULL)");
  // The list keeps a missing host as null, while get_account below turns it into an empty string.
  // Both fill in port 993. Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(list_accounts(*store).dump(),
            R"([{"id":4,"name":"N","email":"n@x.org","imap_host":null,"imap_port":993,"unread":0}])");
  EXPECT_EQ(get_account(*store, 4).dump(),
            R"({"id":4,"name":"N","email":"n@x.org","imap_host":"","imap_port":993,"smtp_host":"",)"
            R"("smtp_port":587,"caldav_url":"","caldav_user":""})");
  EXPECT_EQ(error_text([&] { get_account(*store, 5); }), "database error: Query returned no rows");
}

TEST(AccountCommands, AllTenAreRegistered) {
  for (const char* name : {"list_accounts", "get_account", "add_account", "update_account", "delete_account",
                           "account_stats", "test_account", "list_aliases", "save_alias", "delete_alias"}) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    // Must stop the test here, because the next line dereferences the pointer. Being in the table
    // is not enough: an entry whose handler is still `not_available` fails too.
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
  }
}

TEST_F(AccountStoreTest, BridgeReadsPortsAsSixteenBit) {
  const app::CommandSpec* def = app::find_command(app::command_table(), "add_account");
  ASSERT_NE(def, nullptr);
  // Only the IMAP port varies and the other fields stay valid, so a refusal can come from nothing
  // else.
  auto args_for = [](int port) {
    return nlohmann::json{{"input",
                           {{"name", "A"},
                            {"email", "a@x.org"},
                            {"imap_host", "h"},
                            {"imap_port", port},
                            {"smtp_host", "h"},
                            {"smtp_port", 587},
                            {"password", "p"}}}}
        .dump();
  };
  // Both ends of the unsigned 16-bit range are accepted, 0 included; 65536 below is the first
  // value that no longer fits and must be refused rather than wrap round to 0.
  for (int port : {0, 65535}) {
    core::Args args;
    EXPECT_FALSE(app::read_command_arguments(*def, args_for(port), args)) << port;
    EXPECT_EQ(args.record<db::NewAccount>("input").imap_port, port);
  }
  core::Args args;
  auto refused = app::read_command_arguments(*def, args_for(65536), args);
  ASSERT_TRUE(refused);
  // Searching from position 0 and expecting 0 is a "starts with" test, which leaves the wording
  // after the prefix open.
  EXPECT_EQ(refused->rfind("invalid args `input` for command `add_account`: ", 0), 0u) << *refused;
}

// The typed capitals must survive in both the email and the key under which the password is
// stored.
TEST_F(AccountStoreTest, AddKeepsTheAddressAsTypedAndRepeatedAddKeepsThePassword) {
  const std::int64_t id = add_account(*store, new_account("Ann@Shop.com", "original"));
  EXPECT_EQ(rows("SELECT email, secret_ref, auth_kind FROM accounts"),
            std::vector<std::string>{"Ann@Shop.com|Ann@Shop.com|password"});
  EXPECT_EQ(secret("Ann@Shop.com"), "original");

  EXPECT_EQ(error_text([&] { add_account(*store, new_account("Ann@Shop.com", "typed again")); }),
            "database error: UNIQUE constraint failed: accounts.email");
  // The second add uses the same key as the first, so writing its password before the row was
  // accepted would have replaced the working one with "typed again".
  EXPECT_EQ(secret("Ann@Shop.com"), "original");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(id, 1);
}

// The keyring refuses the password, so the account row must not remain either; otherwise the list
// would show an account that has no password.
TEST_F(AccountStoreTest, AddWhosePasswordIsRefusedLeavesNoRow) {
  secrets->set_unavailable(true);
  EXPECT_EQ(error_text([&] { add_account(*store, new_account("b@x.org")); }).rfind("keychain error: ", 0),
            0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(AccountStoreTest, UpdateWritesOnlyGivenSecrets) {
  struct Case {
    const char* label;
    std::optional<std::string> password;
    bool null_ref;
    std::string expect_user;
    std::string expect_secret;
  };
  // An absent and an empty password both mean "keep the stored one", so a form sent with a blank
  // password field does no harm. Only a non-empty value replaces it.
  const Case cases[] = {
      {"absent or null", std::nullopt, false, "ann@shop.com", "pw"},
      {"empty", std::string(), false, "ann@shop.com", "pw"},
      {"new", std::string("new"), false, "ann@shop.com", "new"},
      {"null secret_ref keys by email", std::string("new"), true, "ann@shop.com", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The address is unique, so the row left by the previous case would make the next add fail.
    exec("DELETE FROM accounts");
    secrets->put(kMailSecretService, "ann@shop.com", "pw");
    const std::int64_t id = add_account(*store, new_account("ann@shop.com"));
    // add_account fills in secret_ref, so a row without one has to be made afterwards. The update
    // must then fall back to the email as the key.
    if (c.null_ref) exec("UPDATE accounts SET secret_ref = NULL");
    update_account(*store, id, update(c.password));
    EXPECT_EQ(secret(c.expect_user), c.expect_secret);
    EXPECT_EQ(rows("SELECT name, imap_host, imap_port, smtp_host, smtp_port FROM accounts"),
              std::vector<std::string>{"Ann B|imap2.shop.com|143|smtp2.shop.com|465"});
  }
}

TEST_F(AccountStoreTest, UpdateCaldavFields) {
  exec("INSERT INTO accounts (id, name, email, secret_ref) VALUES (12, 'A', 'a@x.org', 'a@x.org')");
  secrets->put(kMailSecretService, "a@x.org", "mail");
  db::UpdateAccount u = update();
  u.caldav_pass = "dav";
  u.caldav_url = " https://dav.x/ ";
  u.caldav_user = " ann ";
  update_account(*store, 12, u);
  // The CalDAV password is keyed by account id, here "caldav-12", and writing it must leave the
  // mail password under the address untouched.
  EXPECT_EQ(secret("caldav-12"), "dav");
  EXPECT_EQ(secret("a@x.org"), "mail");
  // The blanks around the address and the user were dropped on the way in.
  EXPECT_EQ(rows("SELECT caldav_url, caldav_user FROM accounts"),
            std::vector<std::string>{"https://dav.x/|ann"});

  // Unlike a blank password, a blank CalDAV address or user is stored as given and clears the old
  // value. The lone "|" is two empty strings; a NULL would be printed as the word NULL.
  update_account(*store, 12, update());
  EXPECT_EQ(rows("SELECT caldav_url, caldav_user FROM accounts"), std::vector<std::string>{"|"});
}

// Covers spaces, tabs and line ends on either side of a host, for adding and for editing alike,
// since a pasted host name with a blank in it could not be resolved.
TEST_F(AccountStoreTest, PastedHostsAreStoredWithoutTheirBlanks) {
  db::NewAccount added = new_account("ann@shop.com");
  added.imap_host = " imap.shop.com\t";
  added.smtp_host = "\nsmtp.shop.com ";
  const std::int64_t id = add_account(*store, added);
  EXPECT_EQ(rows("SELECT imap_host, smtp_host FROM accounts"),
            std::vector<std::string>{"imap.shop.com|smtp.shop.com"});
  db::UpdateAccount edited = update();
  edited.imap_host = "  imap2.shop.com ";
  edited.smtp_host = " smtp2.shop.com\r\n";
  update_account(*store, id, edited);
  EXPECT_EQ(rows("SELECT imap_host, smtp_host FROM accounts"),
            std::vector<std::string>{"imap2.shop.com|smtp2.shop.com"});
}

// Both passwords are given, so the empty store shows that the id is looked up before either one is
// written. Otherwise a secret would be left that belongs to no account.
TEST_F(AccountStoreTest, UpdateOfMissingIdWritesNoSecret) {
  db::UpdateAccount u = update(std::string("pw"));
  u.caldav_pass = "dav";
  EXPECT_EQ(error_text([&] { update_account(*store, 9, u); }), "database error: Query returned no rows");
  EXPECT_TRUE(secrets->entries().empty());
}

TEST_F(AccountStoreTest, DeleteLeavesNothingForTheNextAccountWithTheSameId) {
  const std::int64_t id = add_account(*store, new_account("old@x.org"));
  ASSERT_EQ(id, 1);
  // Account 2 is there so that its rows, which look like those of account 1, can show whether the
  // delete reaches too far.
  exec("INSERT INTO accounts (id, name, email) VALUES (2, 'Other', 'other@x.org')");
  secrets->put(kMailSecretService, "caldav-1", "dav");
  // The read_changes rows hold lists of account|folder|uid entries with a comma on both sides.
  // They cover a list shared by two accounts, one that belongs to account 1 alone, and one of
  // account 11, whose number merely begins with 1.
  exec(R"(
    INSERT INTO messages (account_id, folder, uid) VALUES (1, 'INBOX', 7);
    INSERT INTO aliases (account_id, email) VALUES (1, 'alias@x.org');
    INSERT INTO flag_pending (account_id, folder, uid, seen) VALUES (1, 'INBOX', 7, 1);
    INSERT INTO snoozed (account_id, folder, uid, until_ts) VALUES (1, 'INBOX', 7, 99);
    INSERT INTO todo_hidden (account_id, folder, uid) VALUES (1, 'INBOX', 7);
    INSERT INTO followups (account_id, folder, uid) VALUES (1, 'INBOX', 7);
    INSERT INTO auto_drafts (account_id, folder, uid) VALUES (1, 'INBOX', 7);
    INSERT INTO email_class (account_id, folder, uid) VALUES (1, 'INBOX', 7);
    INSERT INTO flag_pending (account_id, folder, uid, seen) VALUES (2, 'INBOX', 7, 1);
    INSERT INTO spam_feedback (account_id, folder, uid, from_addr) VALUES (1, 'INBOX', 7, 'x@spam.org');
    INSERT INTO drafts (account_id, subject, body) VALUES (1, 'Hi', 'my text');
    INSERT INTO read_changes (at, source, seen, refs, count) VALUES (1, 'mcp', 1, ',1|INBOX|7,2|INBOX|7,1|INBOX|8,', 3);
    INSERT INTO read_changes (at, source, seen, refs, count) VALUES (1, 'mcp', 1, ',1|INBOX|9,', 1);
    INSERT INTO read_changes (at, source, seen, refs, count) VALUES (1, 'mcp', 1, ',11|INBOX|9,', 1);
    INSERT INTO settings (key, value) VALUES ('sent_folder:1', 'Sent'), ('sent_backfilled:1', '1'),
                                             ('sent_folder:2', 'Sent');
  )");
  exec("DELETE FROM accounts WHERE id = 2");  // so that the new account gets id 1 again

  delete_account(*store, 1);
  EXPECT_EQ(secret("old@x.org"), "(none)");
  EXPECT_EQ(secret("caldav-1"), "(none)");

  // The new account must really get id 1 again; with another id the checks below would not show
  // that nothing is inherited.
  EXPECT_EQ(add_account(*store, new_account("new@x.org")), 1);
  for (const char* table :
       {"messages", "aliases", "snoozed", "todo_hidden", "followups", "auto_drafts", "email_class"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id = 1"), 0) << table;
  }
  EXPECT_EQ(rows("SELECT account_id FROM flag_pending"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows("SELECT key FROM settings WHERE key LIKE 'sent_folder:%' OR key LIKE 'sent_backfilled:%' "
                 "ORDER BY key"),
            std::vector<std::string>{"sent_folder:2"});
  // Text the user wrote is kept: the draft loses its account but not its body.
  EXPECT_EQ(rows("SELECT account_id, body FROM drafts"), std::vector<std::string>{"NULL|my text"});
  // The shared list shrinks from three entries to the one of account 2 and its count drops from 3
  // to 1. The list that held only account 1 is removed as a row, and account 11's list is
  // unchanged.
  EXPECT_EQ(rows("SELECT refs, count FROM read_changes ORDER BY id"),
            (std::vector<std::string>{",2|INBOX|7,|1", ",11|INBOX|9,|1"}));
  // Spam feedback is kept as it was, account id included, so it is the exception among the tables
  // filled above.
  EXPECT_EQ(rows("SELECT account_id, from_addr FROM spam_feedback"),
            std::vector<std::string>{"1|x@spam.org"});
}

TEST_F(AccountStoreTest, DeleteSucceedsForMissingIdAndFailingKeyring) {
  // Deleting an id that does not exist is no error, in contrast to updating or reading one.
  EXPECT_NO_THROW(delete_account(*store, 42));
  add_account(*store, new_account("a@x.org"));
  // Switched off only after the add, which needs the keyring. The account must still go when its
  // password cannot be removed, or a broken keyring would make accounts impossible to delete.
  secrets->set_unavailable(true);
  EXPECT_NO_THROW(delete_account(*store, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(AccountStoreTest, NullSecretRefPasswordIsRemovedByEmail) {
  // The insert leaves secret_ref NULL, so the delete has to find the password by the email
  // address.
  exec("INSERT INTO accounts (id, name, email) VALUES (3, 'A', 'a@x.org')");
  secrets->put(kMailSecretService, "a@x.org", "pw");
  delete_account(*store, 3);
  EXPECT_EQ(secret("a@x.org"), "(none)");
}

TEST_F(AccountStoreTest, StatsWindowIncludesItsLowerBound) {
  // The fake clock takes milliseconds while date_ts holds seconds, hence the three extra zeros
  // compared with `now`.
  testkit::FakeClock clock(1'800'000'000'000);
  core::install_clock(&clock);
  const std::int64_t now = 1'800'000'000;
  exec("INSERT INTO accounts (id, name, email) VALUES (1, 'A', 'a@x.org')");
  // The window is 7 * 86400 = 604800 seconds. The first message lies exactly on the bound, at
  // 1799395200, and counts; the second is one second older and does not. The third has no date, so
  // it adds to the total only. The sent one is a minute in the future and still counts, so the
  // window has no upper bound at `now`.
  exec(
      "INSERT INTO messages (account_id, folder, uid, date_ts, seen) VALUES "
      "(1, 'INBOX', 1, " +
      std::to_string(now - 604800) +
      ", 0), "
      "(1, 'INBOX', 2, " +
      std::to_string(now - 604801) +
      ", 1), "
      "(1, 'INBOX', 3, NULL, 1), "
      "(1, 'SENT', 4, " +
      std::to_string(now + 60) + ", 1)");
  EXPECT_EQ(account_stats(*store).dump(),
            R"([{"account_id":1,"inbox_total":3,"unread":1,"sent_total":1,"received_7d":1,"sent_7d":1}])");
  // The clock is a local variable, so it must be uninstalled before it goes out of scope. The
  // check above is an EXPECT, which lets the test carry on to this line when it fails.
  core::install_clock(nullptr);
}

}  // namespace
}  // namespace taveno::accounts
