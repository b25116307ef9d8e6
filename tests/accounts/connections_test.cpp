/*
 * Opens, caches, shares and drops IMAP connections against a Dovecot server for sign-ins and a
 * scripted server for stalls and odd greetings. Passwords travel through a process-wide credential
 * store, which the fixture replaces with an in-memory one that the tests can fill and inspect.
 * Connections are cached per account id and a boolean slot, and a caller locks the handle before
 * using its client. The cache, the credential store and the deadline scale outlive a single test,
 * so teardown resets them.
 */
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "accounts/account_store.hpp"
#include "accounts/secrets.hpp"
#include "accounts/store_fixture.hpp"
#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "mail/account_commands.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"
#include "net/tls_stream.hpp"
#include "platform/secret_service_store.hpp"
#include "support/dovecot.hpp"
#include "support/keyring.hpp"
#include "support/memory_credential_store.hpp"
#include "support/recording_credentials.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail {
namespace {

using testkit::Dovecot;
using testkit::ScriptedImapServer;

// Gives the text of an AppError, or "(no error)" when the call returns normally. Other exception
// types pass through and fail the test.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::AppError& e) {
    return e.text();
  }
  return "(no error)";
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can match only at index 0, so the rest of the text is not
  // scanned.
  return text.rfind(prefix, 0) == 0;
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    // The fixture keeps a shared pointer to the same object it installs, so a test can look at
    // entries and calls made by the code under test.
    secrets = std::make_shared<testkit::MemoryCredentialStore>();
    accounts::install_credential_store(secrets);
  }
  void TearDown() override {
    // Clears both slots of account 1, the id the tests here cache under. A test that caches a
    // connection under another id would leave it for the next test.
    for (bool slot : {true, false}) drop_cached_connection(1, slot);
    net::set_deadline_scale(1.0);
    accounts::install_credential_store(nullptr);
  }

  static db::NewAccount typed(std::uint16_t port, const std::string& password) {
    return {"Ann", Dovecot::user(), "127.0.0.1", port, "127.0.0.1", 587, password};
  }
  // Has a side effect: it also stores the password under the user name that secret_ref points to,
  // so the returned account can sign in straight away.
  MailAccount account_on(std::uint16_t port, std::int64_t id = 1) {
    MailAccount a;
    a.id = id;
    a.name = "Ann";
    a.email = Dovecot::user();
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.secret_ref = Dovecot::user();
    secrets->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
    return a;
  }
  // The second half of an entry's key is the user name; the temporary entries of an account test
  // are those whose user name begins with __test__.
  bool has_test_entry() {
    for (const auto& [key, value] : secrets->entries()) {
      if (key.second.rfind("__test__", 0) == 0) return true;
    }
    return false;
  }

  std::shared_ptr<testkit::MemoryCredentialStore> secrets;
};

TEST_F(Connections, TestAccountListsFoldersAndRemovesItsEntry) {
  Dovecot dovecot;
  const std::vector<std::string> names = test_account(typed(dovecot.port(), Dovecot::password()));
  EXPECT_NE(std::find(names.begin(), names.end(), "INBOX"), names.end());
  // IMAP servers traditionally send non-ASCII folder names in modified UTF-7, so finding this one
  // as UTF-8 shows that the names are decoded.
  EXPECT_NE(std::find(names.begin(), names.end(), "Entwürfe"), names.end());
  EXPECT_FALSE(has_test_entry());
}

TEST_F(Connections, TestAccountWithWrongOrEmptyPassword) {
  Dovecot dovecot;
  for (const std::string password : {"wrong", ""}) {
    // Without this the second round would also see the first round's Set, Get and Remove, and the
    // exact comparison below would fail.
    secrets->clear_calls();
    const std::string text = error_text([&] { test_account(typed(dovecot.port(), password)); });
    EXPECT_TRUE(starts_with(text, "imap error: authentication failed: ")) << text;
    EXPECT_FALSE(has_test_entry());
    // The typed password, even an empty one, is stored, read back for the sign-in and removed.
    using Op = testkit::MemoryCredentialStore::Op;
    const std::string user = "__test__" + Dovecot::user();
    EXPECT_EQ(
        secrets->calls(),
        (std::vector<testkit::MemoryCredentialStore::Call>{
            {Op::Set, "TavenoMail", user}, {Op::Get, "TavenoMail", user}, {Op::Remove, "TavenoMail", user}}));
  }
}

TEST_F(Connections, SilentServerRunsOutOfTime) {
  ScriptedImapServer silent({testkit::stall()});
  // Shrinks the 15 s limit to 0.3 s of real time (15 x 0.02). The messages still name the unscaled
  // 15s.
  net::set_deadline_scale(0.02);
  EXPECT_EQ(error_text([&] { test_account(typed(silent.port(), "pw")); }),
            "imap error: the connection to 127.0.0.1 did not finish within 15s. The mail server took the "
            "connection and then went quiet.");
  EXPECT_FALSE(has_test_entry());

  EXPECT_EQ(
      error_text([&] { login_within_limit(account_on(silent.port()), true); }),
      "imap error: couldn't reach 127.0.0.1 within 15s. The mail server accepted the connection but never "
      "finished signing in.");
  // A sign-in that timed out must not stay in the cache, or the next use would be handed an
  // unfinished connection.
  EXPECT_EQ(cached_connection_count(), 0u);
}

TEST_F(Connections, RefusedTestEntryMeansNoConnection) {
  ScriptedImapServer server({testkit::send_bytes("* OK ready\r\n"), testkit::stall()});
  // The store refuses the temporary password, and the test must end there: the scripted server is
  // ready to greet, yet may receive nothing from the client.
  secrets->set_unavailable(true);
  EXPECT_EQ(error_text([&] { test_account(typed(server.port(), "pw")); }),
            std::string("keychain error: ") + testkit::MemoryCredentialStore::kUnavailableText);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(Connections, KeyringWithoutADefaultCollectionSaysHowToMendIt) {
  testkit::Keyring keyring(testkit::LoginCollection::Missing);
  // Replaces the in-memory store from SetUp with the Secret Service one, so the error comes from
  // the keyring set up above without a login collection.
  accounts::install_credential_store(std::make_shared<platform::SecretServiceStore>());
  const std::string mend =
      "keychain error: The system keyring has no default collection to keep the password in; unlocking or "
      "creating the login keyring (in Passwords and Keys, for example) mends this.";
  ScriptedImapServer server({testkit::send_bytes("* OK ready\r\n"), testkit::stall()});
  EXPECT_EQ(error_text([&] { test_account(typed(server.port(), "pw")); }), mend);
  EXPECT_TRUE(server.received().empty());

  accounts::testing::TestStore store;
  EXPECT_EQ(error_text([&] { accounts::add_account(store.db(), typed(993, "pw")); }), mend);
  // If the password cannot be stored, no account row may remain, since that account could not sign
  // in.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM accounts"), 0);
  // Reading differs from writing here: with no default collection, a lookup reports a missing
  // entry instead of the advice on mending the keyring.
  EXPECT_EQ(error_text([] { accounts::read_account_secret(Dovecot::user()); }),
            "keychain error: No matching entry found in secure storage");
}

TEST_F(Connections, LoadAccountDefaultsAndAuthKindCase) {
  Dovecot dovecot;
  accounts::testing::TestStore store;
  // Row 1 leaves the server columns and secret_ref NULL to show the defaults: empty host, ports
  // 993 and 587, and the email as the secret's name. Row 2 has a usable server and an upper-case
  // auth_kind.
  store.exec(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_port, secret_ref, auth_kind) VALUES "
      "(1, 'A', 'a@x.org', NULL, NULL, NULL, NULL, 'password'), "
      "(2, 'B', '" +
      Dovecot::user() + "', '127.0.0.1', " + std::to_string(dovecot.port()) + ", 25, NULL, 'OAUTH_OUTLOOK')");
  MailAccount plain = db::lock_db(store.db(), [](db::Connection& c) { return load_account(c, 1); });
  EXPECT_EQ(plain.imap_host, "");
  EXPECT_EQ(plain.imap_port, 993);
  EXPECT_EQ(plain.smtp_port, 587);
  EXPECT_EQ(plain.secret_ref, "a@x.org");
  EXPECT_EQ(plain.auth_kind, "password");
  EXPECT_EQ(
      error_text([&] { db::lock_db(store.db(), [](db::Connection& c) { return load_account(c, 3); }); }),
      "database error: Query returned no rows");

  // No token provider is installed: only the exact "oauth_outlook" would ask for one.
  MailAccount upper = db::lock_db(store.db(), [](db::Connection& c) { return load_account(c, 2); });
  // Row 2 has a NULL secret_ref too, so its password must be filed under the email for
  // connect_imap to find it.
  secrets->put(accounts::kMailSecretService, Dovecot::user(), Dovecot::password());
  EXPECT_NO_THROW(connect_imap(upper));
  upper.auth_kind = "oauth_outlook";
  EXPECT_EQ(error_text([&] { connect_imap(upper); }),
            "auth error: " + Dovecot::user() +
                " isn't signed in with Microsoft. Open Settings, then Inboxes, and sign in again.");
}

TEST_F(Connections, EmptyHostAndPlainTextPortFail) {
  Dovecot dovecot;
  MailAccount account = account_on(dovecot.port());
  account.imap_host = "";
  EXPECT_TRUE(starts_with(error_text([&] { connect_imap(account); }), "imap error: "));

  // The greeting arrives in clear text and offers STARTTLS. The client has to fail on TLS instead
  // of upgrading, and the loop below checks that it never sent the command.
  ScriptedImapServer plain(
      {testkit::send_bytes("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), testkit::stall()},
      /*tls=*/false);
  const std::string text = error_text([&] { connect_imap(account_on(plain.port())); });
  EXPECT_TRUE(starts_with(text, "imap error: TLS")) << text;
  for (const std::string& line : plain.received())
    EXPECT_EQ(line.find("STARTTLS"), std::string::npos) << line;
  EXPECT_TRUE(
      starts_with(error_text([&] { connect_imap(account_on(dovecot.plain_port())); }), "imap error: TLS"));
}

// Two threads ask for the same account and slot before anything is cached. Both must get a working
// client, and one cache entry may remain.
TEST_F(Connections, ConcurrentFirstUsesShareOneEntry) {
  Dovecot dovecot;
  const MailAccount account = account_on(dovecot.port());
  auto use = [&] {
    SharedImapHandle handle = login_within_limit(account, true);
    // Both threads may hold the same handle, so each takes its lock before talking to the client;
    // otherwise their commands would mix on one connection.
    std::lock_guard<std::timed_mutex> g(handle->lock);
    return handle->client->list_folders().size();
  };
  auto first = std::async(std::launch::async, use);
  auto second = std::async(std::launch::async, use);
  EXPECT_GT(first.get(), 0u);
  EXPECT_GT(second.get(), 0u);
  EXPECT_EQ(cached_connection_count(), 1u);
  EXPECT_EQ(login_within_limit(account, true), login_within_limit(account, true));
}

TEST_F(Connections, SlotsAreIndependent) {
  Dovecot dovecot;
  const MailAccount account = account_on(dovecot.port());
  SharedImapHandle busy = login_within_limit(account, true);
  // Held to the end of the test, as if a long command were running in the first slot. The other
  // slot must still be usable.
  std::lock_guard<std::timed_mutex> held(busy->lock);
  SharedImapHandle other = login_within_limit(account, false);
  // An assertion that stops the test, because trying to lock a timed_mutex this thread already
  // owns is undefined behaviour.
  ASSERT_NE(other, busy);
  std::unique_lock<std::timed_mutex> g(other->lock, std::try_to_lock);
  ASSERT_TRUE(g.owns_lock());
  EXPECT_FALSE(other->client->list_folders().empty());
}

TEST_F(Connections, DropAccountConnectionsNeverWaits) {
  Dovecot dovecot;
  const MailAccount account = account_on(dovecot.port());
  login_within_limit(account, true);
  {
    std::lock_guard<std::mutex> map_busy(connection_map_mutex());
    // Runs on another thread because this one owns the map mutex. The call has to return without
    // waiting for it, and the count of 1 afterwards shows that it then drops nothing.
    auto dropped = std::async(std::launch::async, [] { drop_account_connections(1); });
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(cached_connection_count(), 1u);
  drop_account_connections(1);
  EXPECT_EQ(cached_connection_count(), 0u);
}

TEST_F(Connections, EachAccountAsksOnlyTheCredentialOfItsKind) {
  Dovecot dovecot;
  testkit::ScopedCredentials credentials;
  std::string asked_for;
  // Records whose token was requested and returns one the server accepts, so the sign-in succeeds
  // without a stored password being read.
  credentials->on_token = [&](const MailAccount& a) {
    asked_for = a.email;
    return Dovecot::good_token();
  };
  credentials->on_password = [](const MailAccount&) { return Dovecot::password(); };
  MailAccount account = account_on(dovecot.port());
  account.auth_kind = "oauth_outlook";
  ImapConnection connection = open_imap_session(account, 15);
  EXPECT_FALSE(connection->list_folders().empty());
  EXPECT_EQ(asked_for, Dovecot::user());
  EXPECT_EQ(credentials->token_calls, 1);
  EXPECT_EQ(credentials->password_calls, 0);
  EXPECT_GE(dovecot.token_checks(), 1);

  account.auth_kind = "OAUTH_OUTLOOK";  // only the exact kind signs in with a token
  ImapConnection with_password = open_imap_session(account, 15);
  EXPECT_FALSE(with_password->list_folders().empty());
  // The counters run on from the first session: the token count staying at 1 and the password
  // count rising to 1 show which credential this sign-in used.
  EXPECT_EQ(credentials->token_calls, 1);
  EXPECT_EQ(credentials->password_calls, 1);
}

// After account 1 is deleted, the next account gets id 1 again. A connection or folder name
// remembered by id alone would then lead to the old server, so the test leaves both behind and
// checks that neither is used.
TEST_F(Connections, ReusedIdGetsItsOwnConnectionAndFolders) {
  Dovecot old_server;
  Dovecot new_server;
  accounts::testing::TestStore store;
  auto add_on = [&](const Dovecot& server) {
    return accounts::add_account(store.db(), {"Ann", Dovecot::user(), "127.0.0.1", server.port(), "127.0.0.1",
                                              587, Dovecot::password()});
  };
  ASSERT_EQ(add_on(old_server), 1);
  MailAccount old_account = db::lock_db(store.db(), [](db::Connection& c) { return load_account(c, 1); });
  SharedImapHandle old_handle = login_within_limit(old_account, true);
  // The old account's Sent folder was resolved under another name.
  const FolderLister old_list = [] {
    return std::vector<imap::Folder>{{"Gesendete Objekte", imap::FolderKind::Sent, {}, "/"}};
  };
  ASSERT_EQ(find_trash_folder(old_list, 1, "SENT"), "Gesendete Objekte");

  {
    // The map is busy at the instant of the delete, so the cached connection stays behind.
    std::lock_guard<std::mutex> map_busy(connection_map_mutex());
    // The store owns the database. The empty deleter lets the context hold a shared_ptr without
    // freeing it.
    auto db_handle = std::shared_ptr<db::Db>(&store.db(), [](db::Db*) {});
    core::Ctx ctx("delete_account", db_handle, nullptr);
    core::Args args;
    args.put("accountId", core::ArgKind::Int, std::any(std::int64_t{1}));
    // The command runs on another thread because this one holds the map mutex. Waiting with get()
    // finishes the delete before the lock is released and passes on any exception.
    std::async(std::launch::async, [&] { delete_account_command(args, ctx); }).get();
  }
  EXPECT_EQ(cached_connection_count(), 1u);

  ASSERT_EQ(add_on(new_server), 1);
  MailAccount new_account = db::lock_db(store.db(), [](db::Connection& c) { return load_account(c, 1); });
  SharedImapHandle handle = login_within_limit(new_account, true);
  // old_handle still keeps the old object alive, so its address cannot be reused and unequal
  // pointers really mean a new connection.
  EXPECT_NE(handle, old_handle);
  EXPECT_EQ(handle->settings.imap_port, new_server.port());
  std::lock_guard<std::timed_mutex> g(handle->lock);
  // The answer must come from the new server's folder list; "Gesendete Objekte" here would mean
  // the deleted account's folder was remembered.
  EXPECT_EQ(find_trash_folder(*handle->client, 1, "SENT"), "Sent");
}

}  // namespace
}  // namespace taveno::mail
