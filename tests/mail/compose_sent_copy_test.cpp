// The Sent copy against a private Dovecot: the exact bytes land in Sent without \Seen, and each
// failure writes its one line while Google accounts are skipped without a connection.
#include <gtest/gtest.h>

#include <set>

#include "accounts/secrets.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "mail/compose/pending_copies.hpp"
#include "mail/compose/sent_copy.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "mail/mail_account.hpp"
#include "support/dovecot.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

class SentCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    std::filesystem::create_directories(data_.data_dir());
    accounts::install_credential_store(keys_);
    keys_->set(accounts::kMailSecretService, "ann-secret", testkit::Dovecot::password());
    account_.id = 12;
    account_.email = testkit::Dovecot::user();
    account_.imap_host = "127.0.0.1";
    account_.imap_port = dovecot_.port();
    account_.smtp_host = "127.0.0.1";
    account_.secret_ref = "ann-secret";
    services_.connect_imap = [this](const SendAccount& a) {
      ++connects_;
      return connect_imap(a);
    };
    services_.find_sent_folder = [](imap::ImapClient& c) { return find_sent_folder(c); };
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  // A desk store holding account 12, as the copies kept for a later start find it.
  db::Connection store_with_the_account() {
    db::Connection conn = db::open_store(data_.data_dir());
    db::init_schema(conn);
    conn.exec(
        "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) "
        "VALUES (12, 'Shop', '" +
        testkit::Dovecot::user() + "', '127.0.0.1', " + std::to_string(dovecot_.port()) +
        ", '127.0.0.1', 25, 'ann-secret')");
    return conn;
  }

  std::vector<std::string> copy_lines() {
    std::vector<std::string> out;
    for (auto& line : db::testing::debug_log_messages())
      if (line.starts_with("save_to_sent[")) out.push_back(line);
    return out;
  }

  testkit::TempDataDir data_;
  std::shared_ptr<testkit::MemoryCredentialStore> keys_ = std::make_shared<testkit::MemoryCredentialStore>();
  testkit::Dovecot dovecot_;
  SendAccount account_;
  SentCopyServices services_;
  int connects_ = 0;
};

const std::string kMessage =
    "From: Ann <ann@shop.test>\r\nTo: b@x.test\r\nSubject: copy\r\nMessage-ID: "
    "<c1@shop.test>\r\n\r\nline\r\n.dot";

TEST_F(SentCopyTest, AppendsTheExactBytesWithoutFlags) {
  save_to_sent(account_, kMessage, services_);
  auto uids = dovecot_.uids("Sent");
  ASSERT_EQ(uids.size(), 1u);
  // doveadm prints the stored text after "text:" with the Maildir's LF line ends.
  std::string expected = "text:\n";
  for (char c : kMessage)
    if (c != '\r') expected += c;
  EXPECT_EQ(dovecot_.text("Sent", uids[0]), expected);
  EXPECT_EQ(dovecot_.flags("Sent", uids[0]).find("\\Seen"), std::string::npos);
  EXPECT_TRUE(copy_lines().empty());
}

TEST_F(SentCopyTest, FailuresWriteTheirLineAndGoogleIsSkipped) {
  for (const char* hosts : {"imap.gmail.com|127.0.0.1", "127.0.0.1|SMTP.GOOGLE.COM"}) {
    SendAccount a = account_;
    std::string h = hosts;
    a.imap_host = h.substr(0, h.find('|'));
    a.smtp_host = h.substr(h.find('|') + 1);
    save_to_sent(a, kMessage, services_);
  }
  EXPECT_EQ(connects_, 0);
  EXPECT_TRUE(copy_lines().empty());

  keys_->set(accounts::kMailSecretService, "ann-secret", "wrong password");
  save_to_sent(account_, kMessage, services_);
  auto lines = copy_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("save_to_sent[12]: connect failed, no copy filed in Sent: imap error: "))
      << lines[0];

  keys_->set(accounts::kMailSecretService, "ann-secret", testkit::Dovecot::password());
  services_.find_sent_folder = [](imap::ImapClient&) -> std::string {
    throw core::AppError::imap("no Sent folder found");
  };
  save_to_sent(account_, kMessage, services_);
  lines = copy_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      "save_to_sent[12]: could not find the Sent folder, no copy filed: imap error: no Sent folder found");

  services_.find_sent_folder = [](imap::ImapClient&) { return std::string("No Such Folder"); };
  save_to_sent(account_, kMessage, services_);
  lines = copy_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[2].starts_with("save_to_sent[12]: APPEND to No Such Folder failed, no copy filed in Sent: "))
      << lines[2];
  EXPECT_TRUE(dovecot_.uids("Sent").empty());
}

// A copy kept as its sender does: the text before the DATA, the mark at the end of the data.
void keep_sent(db::Db& db, std::int64_t account, const std::string& id, const std::string& text, bool waits) {
  keep_pending_copy(db, account, id, "b@x.test", text, waits);
  pending_copy_data_ended(db, account, id);
}

// What a closed desk left behind, at the next start: one notice per Send its person never had the
// answer of, and every owed copy filed once (none twice where the earlier run had filed it but
// not yet forgotten it); a copy older than a week or of a removed account is dropped with a line,
// one whose mail never reached the end of its data is dropped without a copy or a notice, and
// one kept by this run's own sends is left to them.
TEST_F(SentCopyTest, TheNextStartSettlesWhatAClosedDeskOwed) {
  db::Db db(store_with_the_account());
  auto text = [](const std::string& id) {
    return "From: ann@shop.test\r\nTo: b@x.test\r\nSubject: owed\r\nMessage-ID: " + id + "\r\n\r\nbody\r\n";
  };
  const std::int64_t now = 1'700'000'000;
  testkit::FakeClock clock(now * 1000);
  testkit::ScopedClock installed(clock);
  struct Row {
    std::int64_t account;
    const char* id;
    bool waits;
    std::int64_t age_days;
  };
  for (const Row& r : std::vector<Row>{{12, "<old@shop.test>", false, 8},
                                       {99, "<gone@shop.test>", false, 0},
                                       {12, "<c1@shop.test>", false, 0},
                                       {12, "<c2@shop.test>", false, 1},
                                       {12, "<c3@shop.test>", true, 0}}) {
    clock.set_wall_millis((now - r.age_days * 86400) * 1000);
    keep_sent(db, r.account, r.id, text(r.id), r.waits);
  }
  clock.set_wall_millis(now * 1000);
  // Stopped on its way to the server: never sent, so no copy is owed; the person finds it in
  // Drafts and is told it was not sent.
  keep_pending_copy(db, 12, "<cut@shop.test>", "cut@x.test", text("<cut@shop.test>"), true);
  // The earlier run had filed c1 before it was stopped.
  save_to_sent(account_, text("<c1@shop.test>"), services_);

  const LeftBehind left = db::lock_db(db, take_left_behind);
  EXPECT_EQ(left.notices,
            std::vector<std::string>{
                "A message to b@x.test may not have arrived: TavenoDesk closed while sending it. "
                "Its copy in Sent does not tell whether it went out; check with b@x.test before "
                "sending it again."});
  EXPECT_EQ(
      keep_unsent_as_drafts(db, left.unsent),
      std::vector<std::string>{"A message to cut@x.test was not sent: TavenoDesk closed before it went out. "
                               "It is kept in Drafts; send it from there."});
  db::lock_db(db, [](db::Connection& c) {
    db::Statement draft = c.prepare("SELECT account_id, to_addrs, subject, body FROM drafts");
    ASSERT_TRUE(draft.step());
    EXPECT_EQ(draft.column_int(0), 12);
    EXPECT_EQ(draft.column_text(1), "b@x.test");
    EXPECT_EQ(draft.column_text(2), "owed");
    EXPECT_EQ(draft.column_text(3), "body\r\n");
    EXPECT_FALSE(draft.step());
  });
  // A send of this run, after the start's look, still on its way.
  keep_pending_copy(db, 12, "<new@shop.test>", "b@x.test", text("<new@shop.test>"), false);
  SentCopyServices services =
      forgetting_in_store(services_, [&db] { return std::shared_ptr<db::Db>(std::shared_ptr<void>(), &db); });
  refile_pending_copies(
      db, left.last_copy_id, [](db::Connection& c, std::int64_t id) { return load_account(c, id); },
      services);

  std::multiset<std::string> filed;
  for (std::uint32_t uid : dovecot_.uids("Sent")) {
    const std::string stored = dovecot_.text("Sent", uid);
    const std::size_t at = stored.find("Message-ID: ");
    filed.insert(stored.substr(at + 12, stored.find('\n', at) - at - 12));
  }
  EXPECT_EQ(filed, (std::multiset<std::string>{"<c1@shop.test>", "<c2@shop.test>", "<c3@shop.test>"}));
  EXPECT_EQ(copy_lines(),
            (std::vector<std::string>{
                "save_to_sent[12]: the copy of <old@shop.test> waited over 7 days and is dropped, no copy "
                "filed in Sent",
                "save_to_sent[99]: the account of <gone@shop.test> is gone, no copy filed in Sent"}));
  db::lock_db(db, [](db::Connection& c) {
    db::Statement left_rows = c.prepare("SELECT message_id FROM pending_sent_copies ORDER BY id");
    ASSERT_TRUE(left_rows.step());
    EXPECT_EQ(left_rows.column_text(0), "<new@shop.test>");
    EXPECT_FALSE(left_rows.step());
  });
  // A second start has no notice left to give.
  EXPECT_TRUE(db::lock_db(db, take_left_behind).notices.empty());
}

// A copy the server still refuses stays owed for the next start; a copy filed while its person
// still waits keeps the row (without its text) until they have the answer.
TEST_F(SentCopyTest, AnOwedCopyWaitsForAServerThatTakesIt) {
  db::Db db(store_with_the_account());
  auto db_of = [&db] { return std::shared_ptr<db::Db>(std::shared_ptr<void>(), &db); };
  SentCopyServices services = forgetting_in_store(services_, db_of);
  auto rows = [&db] {
    return db::lock_db(db, [](db::Connection& c) {
      db::Statement s =
          c.prepare("SELECT COUNT(*), COALESCE(SUM(length(message)), 0) FROM pending_sent_copies");
      s.step();
      return std::pair{s.column_int(0), s.column_int(1)};
    });
  };
  auto loader = [](db::Connection& c, std::int64_t id) { return load_account(c, id); };

  keep_sent(db, 12, "<c1@shop.test>", kMessage, false);
  keys_->set(accounts::kMailSecretService, "ann-secret", "wrong password");
  refile_pending_copies(db, db::lock_db(db, take_left_behind).last_copy_id, loader, services);
  EXPECT_EQ(rows().first, 1);
  keys_->set(accounts::kMailSecretService, "ann-secret", testkit::Dovecot::password());
  refile_pending_copies(db, db::lock_db(db, take_left_behind).last_copy_id, loader, services);
  EXPECT_EQ(rows().first, 0);
  EXPECT_EQ(dovecot_.uids("Sent").size(), 1u);

  // The compose window's Send: filed first, answered after.
  keep_sent(db, 12, "<c1@shop.test>", kMessage, true);
  save_to_sent(account_, kMessage, services);
  EXPECT_EQ(rows(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  mark_pending_copy_answered(db, 12, "<c1@shop.test>");
  EXPECT_TRUE(db::lock_db(db, take_left_behind).notices.empty());
  EXPECT_EQ(rows().first, 0);
}

}  // namespace
}  // namespace taveno::mail::compose
