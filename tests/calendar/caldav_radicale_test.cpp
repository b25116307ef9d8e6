// The CalDAV sync against a real Radicale with TLS: a given calendar home, discovery through the
// well-known address, where the password comes from, a refused login, and what a second sync
// keeps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "calendar/caldav.hpp"
#include "calendar/ical.hpp"
#include "mail/sync_test_support.hpp"
#include "net/http_client.hpp"
#include "support/fake_clock.hpp"
#include "support/radicale.hpp"

namespace taveno::calendar {
namespace {

using mail::sync::testing::SyncStore;

constexpr std::int64_t kNow = 1'750'000'000;  // 2025-06-15

std::string stamp(std::int64_t t) {
  return ics_utc_stamp(t);
}
std::string item(const std::string& uid, const std::string& summary, std::int64_t start, std::int64_t end) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:" + stamp(kNow) + "\r\nSUMMARY:" + summary + "\r\nDTSTART:" + stamp(start) +
         "\r\nDTEND:" + stamp(end) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class CaldavRadicale : public ::testing::Test {
 protected:
  void SetUp() override {
    core::install_clock(&clock_);
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    server_.add_calendar("anna", "work", "Work");
    server_.add_calendar("anna", "home", "Home");
    server_.add_address_book("anna", "contacts", "Contacts");
    server_.put_item("anna", "work", "rd", item("rd", "R&D", kNow + 86400, kNow + 90000));
    server_.put_item("anna", "work", "across",
                     item("across", "Across", kNow - 31 * 86400, kNow - 29 * 86400));
    server_.put_item("anna", "work", "later",
                     item("later", "Later", kNow + 200 * 86400, kNow + 200 * 86400 + 3600));
    server_.put_item("anna", "home", "dentist",
                     item("dentist", "Dentist", kNow + 3 * 86400, kNow + 3 * 86400 + 1800));
    store_.exec_bound(
        "INSERT INTO accounts (id, name, email, imap_host, secret_ref, caldav_url, caldav_user) "
        "VALUES (1, 'Anna', 'anna@example.test', ?1, 'anna@example.test', ?2, ' anna ')",
        std::string("127.0.0.1"), server_.url("/anna/"));
  }
  void TearDown() override {
    net::clear_http_test_routes();
    core::install_clock(nullptr);
  }
  testkit::Outcome sync() { return testkit::call_command("caldav_sync", {{"accountId", 1}}, app_); }
  std::string tail(const std::string& path) { return caldav_url_tail(server_.url(path)); }

  testkit::FakeClock clock_{kNow * 1000};
  SyncStore store_;
  testkit::Radicale server_{{"127.0.0.1", "dav.example.test"}};
  std::shared_ptr<testkit::TestApp> app_ = std::make_shared<testkit::TestApp>();
};

TEST_F(CaldavRadicale, SyncsTheCalendarsOfAGivenHomeAndTheirWindow) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "3");
  EXPECT_EQ(store_.query_text(
                "SELECT group_concat(url || '|' || display_name || '|' || color || '|' || writable || "
                "'|' || account_id, ' ') FROM (SELECT * FROM calendars ORDER BY display_name)"),
            "tavenomail://caldav/1/" + tail("/anna/home/") + "|Home|#2BB3A3|0|1 tavenomail://caldav/1/" +
                tail("/anna/work/") + "|Work|#2BB3A3|0|1");
  EXPECT_EQ(store_.query_text(
                "SELECT group_concat(uid || '=' || summary, ' ') FROM (SELECT * FROM events ORDER BY uid)"),
            "across=Across dentist=Dentist rd=R&D");
}

TEST_F(CaldavRadicale, DiscoversThroughTheWellKnownAddressAndLogsEachStep) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  store_.exec_bound("UPDATE accounts SET caldav_url=NULL, imap_host='dav.example.test'");
  net::set_http_test_route("dav.example.test", server_.port());
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "3");
  const std::string log = testkit::debug_log_text();
  for (const std::string& line : {
           std::string("caldav_sync[1]: login=anna imap_host=dav.example.test base=<auto-discover> (password "
                       "from caldav keychain)\n"),
           std::string("caldav_sync[1]: fetch_calendars OK — 2 calendar(s)\n"),
           std::string("caldav_sync[1]:   • \"Work\" href=https://dav.example.test/anna/work/ events=2\n"),
           std::string("caldav_sync[1]:   • \"Home\" href=https://dav.example.test/anna/home/ events=1\n"),
           std::string("caldav_sync[1]: upserted 3 event(s) across 2 calendar(s)\n"),
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A calendar's name is the server's text: one holding a line break still writes one log line, so
// it cannot pass off its second half as an entry of its own.
TEST_F(CaldavRadicale, ACalendarNameWithALineBreakWritesOneLogLine) {
  server_.add_calendar("anna", "forged", "a\nb 1797000000 forged");
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  const testkit::Outcome out = sync();
  ASSERT_TRUE(out.ok) << out.text;
  const std::string log = testkit::debug_log_text();
  std::vector<std::string> naming;
  std::size_t start = 0;
  for (std::size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    const std::string line = log.substr(start, end - start);
    if (line.find("forged") != std::string::npos) naming.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(naming, (std::vector<std::string>{"caldav_sync[1]:   \u2022 \"a\\nb 1797000000 forged\" href=" +
                                              server_.url("/anna/forged/") + " events=0"}))
      << log;
}

TEST_F(CaldavRadicale, PasswordFromTheCaldavEntryElseTheMailEntry) {
  struct Case {
    bool caldav_entry;
    bool mail_entry;
    std::string want;  // the source named in the log, or the error
  };
  for (const Case& c :
       {Case{true, true, "caldav keychain"}, Case{false, true, "email login"},
        Case{false, false, "\"keychain error: No matching entry found in secure storage\""}}) {
    SCOPED_TRACE(c.want);
    accounts::delete_account_secret("caldav-1");
    accounts::delete_account_secret("anna@example.test");
    if (c.caldav_entry) accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
    if (c.mail_entry)
      accounts::store_account_secret("anna@example.test",
                                     testkit::Radicale::password(c.caldav_entry ? "ben" : "anna"));
    const testkit::Outcome out = sync();
    if (c.mail_entry) {
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_NE(testkit::debug_log_text().find("(password from " + c.want + ")"), std::string::npos);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.text, c.want);
    }
  }
}

TEST_F(CaldavRadicale, ARefusedLoginIsTheAnswerAndLogged) {
  accounts::store_account_secret("caldav-1", "wrong");
  const testkit::Outcome out = sync();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "\"calendar error: PROPFIND → HTTP 401 Unauthorized\"");
  EXPECT_NE(
      testkit::debug_log_text().find("caldav_sync[1]: fetch_calendars ERROR: calendar error: PROPFIND " +
                                     server_.url("/anna/") + " → HTTP 401 Unauthorized\n"),
      std::string::npos);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars"), 0);
}

TEST_F(CaldavRadicale, ASecondSyncKeepsWhatTheServerDroppedAndWhatTheUserDeleted) {
  accounts::store_account_secret("caldav-1", testkit::Radicale::password("anna"));
  ASSERT_EQ(sync().text, "3");
  EXPECT_EQ(sync().text, "3");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), 3);
  const std::int64_t rd = store_.query_int("SELECT id FROM events WHERE uid='rd'");
  ASSERT_TRUE(testkit::call_command("delete_local_event", {{"id", rd}}, app_).ok);
  server_.remove_item("anna", "home", "dentist");
  EXPECT_EQ(sync().text, "1");
  EXPECT_EQ(store_.query_text("SELECT group_concat(uid, ' ') FROM (SELECT uid FROM events ORDER BY uid)"),
            "across dentist");
}

}  // namespace
}  // namespace taveno::calendar
