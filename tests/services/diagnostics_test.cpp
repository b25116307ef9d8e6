// Diagnostics reports: the report's lines over a real store, the end of the debug log it carries,
// the saved file, and the support service (the vendor-site fake) through the command table.
#include "services/diagnostics.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/build_version.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "net/tls_stream.hpp"
#include "platform/app_context.hpp"
#include "services/file_text.hpp"
#include "services/settings_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_cloud.hpp"

namespace taveno::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::file_bytes;
using testkit::HttpReply;
using testkit::text_of;
using testkit::write_file;

constexpr std::int64_t kNow = 1767225600;

std::string header_with(const std::string& store_size, std::int64_t accounts, std::int64_t messages,
                        std::uint32_t addresses) {
  return "TavenoDesk diagnostics\n====================\nversion      " + std::string(core::kAppVersion) +
         "\nos           linux " + platform::machine_arch() + "\ngenerated    " + std::to_string(kNow) +
         " (unix)\ninboxes      " + std::to_string(accounts) + "\nmessages     " + std::to_string(messages) +
         "\nstore size   " + store_size +
         " MB\naddresses redacted in the log below: " + std::to_string(addresses) +
         "\n\nThis report contains no message bodies, no subjects and no passwords.\n"
         "Every email address has been replaced with a placeholder.\n\n"
         "---- activity log (most recent last) ----\n";
}

// A desk over a real store with a fixed clock, a home without a Desktop unless asked for.
struct DiagDesk {
  testkit::DeskCalls desk;
  testkit::InstalledFakeClock clock{kNow * 1000};
  fs::path home = desk.dir.root() / "home";
  fs::path desktop = home / "Desktop";
  fs::path log = desk.dir.data_dir() / "tavenomail-debug.log";

  explicit DiagDesk(bool with_desktop = false) {
    fs::create_directories(home);
    if (with_desktop) fs::create_directories(desktop);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (desk.dir.root() / "config").c_str(), 1);
  }

  std::string store_size() {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f",
                  static_cast<double>(fs::file_size(desk.dir.data_dir() / "tavenomail.db")) / 1048576.0);
    return t;
  }
};

TEST(DiagnosticsReport, FifteenLinesWithValuesFromColumnFourteenAndTheMaskedLog) {
  DiagDesk d(true);
  d.desk.exec(
      "INSERT INTO accounts(id, name, email) VALUES (1, 'A', 'a@example.com'), (2, 'B', 'b@example.com');"
      "INSERT INTO messages(account_id, folder, uid, date_ts, subject) VALUES (1, 'INBOX', 1, 1, 's'),"
      " (1, 'INBOX', 2, 2, 's'), (2, 'INBOX', 3, 3, 's');");
  write_file(d.log,
             "1 send_message[7]: to Ann@Example.com\n2 sync: ann@example.com again\n3 from bob@shop.test to "
             "ANN@EXAMPLE.COM");
  const auto out = d.desk.call("save_diagnostics");
  ASSERT_TRUE(out.ok) << out.text;
  const fs::path file = d.desktop / ("TavenoDesk-diagnostics-" + std::to_string(kNow) + ".txt");
  EXPECT_EQ(text_of(out), file.string());
  EXPECT_EQ(file_bytes(file),
            header_with(d.store_size(), 2, 3, 2) +
                "1 send_message[7]: to [email #1]\n2 sync: [email #1] again\n3 from [email #2] "
                "to [email #1]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The forms a login can take inside a URL of the log, and URLs that hold none.
TEST(DiagnosticsReport, TheLoginPartOfEveryUrlIsHidden) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"base=https://anna:hunter2@dav.example.test/cal/ (x)",
       "base=https://[hidden]@dav.example.test/cal/ (x)"},
      {"https://anna:pa/ss w0rd@dav.example.test/ next", "https://[hidden]@dav.example.test/ next"},
      {"https://anna:secret/path and no host", "https://[hidden] and no host"},
      {"http://ben@host.test/ and caldav://c:d@e.test",
       "http://[hidden]@host.test/ and caldav://[hidden]@e.test"},
      {"\"https://a:b@c.test\"", "\"https://[hidden]@c.test\""},
      {"https://dav.example.test:8443/anna/", "https://dav.example.test:8443/anna/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://dav.example.test/principals/anna@example.test/",
       "https://dav.example.test/principals/anna@example.test/"},
      {"line one https://x:y\nline two @z.test", "line one https://[hidden]\nline two @z.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
}

TEST(DiagnosticsReport, ACaldavPasswordTypedIntoTheAddressNeverReachesTheSavedReport) {
  DiagDesk d(true);
  write_file(
      d.log,
      "1 caldav_sync[1]: login=anna imap_host=mail.example.test base=https://anna:Kr!sp "
      "Br0t/99@dav.example.test/"
      " (password from caldav keychain)\n2 caldav_sync[1]: fetch_calendars ERROR: calendar error: PROPFIND "
      "https://anna:Kr!sp Br0t/99@dav.example.test/ → HTTP 401 Unauthorized\n");
  const auto out = d.desk.call("save_diagnostics");
  ASSERT_TRUE(out.ok) << out.text;
  const std::string report = file_bytes(text_of(out));
  EXPECT_EQ(report.find("Kr!sp"), std::string::npos) << report;
  EXPECT_EQ(report.find("Br0t"), std::string::npos) << report;
  EXPECT_NE(report.find("base=https://[hidden]@dav.example.test/ (password from caldav keychain)"),
            std::string::npos)
      << report;
}

TEST(DiagnosticsReport, WithoutALogTheReportSaysSoAndCountsNoAddress) {
  DiagDesk d;
  const auto out = d.desk.call("save_diagnostics");
  ASSERT_TRUE(out.ok) << out.text;
  // No Desktop: the data folder.
  const fs::path file = d.desk.dir.data_dir() / ("TavenoDesk-diagnostics-" + std::to_string(kNow) + ".txt");
  EXPECT_EQ(text_of(out), file.string());
  EXPECT_EQ(file_bytes(file), header_with(d.store_size(), 0, 0, 0) + "(no log file yet)");
}

TEST(DiagnosticsReport, SavingTwiceInOneSecondKeepsOneFileWithTheLaterContent) {
  DiagDesk d;
  ASSERT_TRUE(d.desk.call("save_diagnostics").ok);
  write_file(d.log, "1 later line\n");
  const auto out = d.desk.call("save_diagnostics");
  ASSERT_TRUE(out.ok) << out.text;
  std::vector<std::string> reports;
  for (const auto& e : fs::directory_iterator(d.desk.dir.data_dir()))
    if (e.path().filename().string().rfind("TavenoDesk-diagnostics-", 0) == 0)
      reports.push_back(e.path().filename().string());
  EXPECT_EQ(reports, std::vector<std::string>{"TavenoDesk-diagnostics-" + std::to_string(kNow) + ".txt"});
  EXPECT_TRUE(
      file_bytes(text_of(out)).ends_with("---- activity log (most recent last) ----\n1 later line\n"));
}

TEST(DiagnosticsReport, WithoutADataFolderTheReportFails) {
  DiagDesk d;
  ::unsetenv("APPDATA");
  ::setenv("HOME", "relative", 1);
  core::set_home_lookup([]() -> std::optional<std::string> { return std::nullopt; });
  const auto out = d.desk.call("save_diagnostics");
  core::set_home_lookup(nullptr);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(text_of(out), "environment variable not found");
}

// ---- the end of the log ---------------------------------------------------------------------

std::string lines_of(std::size_t total) {
  std::string s;
  for (int i = 0; s.size() < total; ++i)
    s += std::to_string(1700000000 + i) + " line number " + std::to_string(i) + "\n";
  s.resize(total);
  return s;
}

TEST(LogTail, KeepsTheLastHalfMebibyteFromALineStartAndReplacesBadBytes) {
  const std::string big = lines_of(600000);
  const std::string three = "\xE2\x82\xAC";  // €
  struct Case {
    const char* name;
    std::string log;
    std::string expect;
  } cases[] = {
      {"short log whole", "1 a\n2 b", "1 a\n2 b"},
      {"empty log", "", ""},
      {"600000 bytes", big, big.substr(big.find('\n', big.size() - kLogTailBytes) + 1)},
      // The cut falls on the second byte of a euro sign, and no line feed follows: the part starts
      // at the next character.
      {"cut inside a character", std::string(100, 'a') + three + std::string(kLogTailBytes - 2, 'b'),
       std::string(kLogTailBytes - 2, 'b')},
      {"line feed right at the cut", std::string(10, 'x') + "\n" + std::string(kLogTailBytes - 1, 'y'),
       std::string(kLogTailBytes - 1, 'y')},
      // A Latin-1 byte before the kept part is gone; one inside it is one U+FFFD.
      {"invalid bytes before and inside", "caf\xE9\n" + std::string(kLogTailBytes - 10, 'p') + "\nq \xE9 r\n",
       std::string(kLogTailBytes - 10, 'p') + "\nq \xEF\xBF\xBD r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = log_tail_text(c.log);
    if (c.log.size() > kLogTailBytes) {
      EXPECT_LE(got.size(), kLogTailBytes + 2);
    }
    EXPECT_EQ(got, c.expect);
    // The file reader reads only the end and agrees.
    testkit::TempDataDir dir;
    const fs::path f = dir.root() / "log";
    write_file(f, c.log);
    EXPECT_EQ(read_log_tail(f), c.expect);
  }
  EXPECT_EQ(read_log_tail("/nonexistent/tavenomail-debug.log"), kNoLogYet);
}

// ---- support --------------------------------------------------------------------------------

struct SupportDesk : DiagDesk {
  testkit::FakeCloud cloud;
  SupportDesk() {
    cloud.install();
    write_file(log, "1 support: hello from ann@example.com\n");
  }
  ~SupportDesk() { net::set_deadline_scale(1.0); }
  testkit::Outcome send(json email = "  ann@example.com ", json note = "\tit broke  ") {
    return desk.call("send_diagnostics", {{"email", email}, {"note", note}});
  }
};

TEST(SendDiagnostics, AnAcceptedReportIsPostedInKeyOrderAndLogged) {
  SupportDesk d;
  d.cloud.vendor.on("POST", "/api/support/report", HttpReply::text(200, ""));
  const auto out = d.send();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  const auto reqs = d.cloud.vendor.requests_to("POST", "/api/support/report");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  const std::string report = header_with(d.store_size(), 0, 0, 1) + "1 support: hello from [email #1]\n";
  EXPECT_EQ(reqs[0].body, json({{"appVersion", std::string(core::kAppVersion)},
                                {"email", "ann@example.com"},
                                {"note", "it broke"},
                                {"os", "linux " + platform::machine_arch()},
                                {"report", report}})
                              .dump());
  EXPECT_TRUE(reqs[0].body.starts_with("{\"appVersion\":"));
  EXPECT_NE(testkit::debug_log_text().find(" support: diagnostics report sent\n"), std::string::npos);

  // Blank reply address and note are sent as "".
  d.cloud.vendor.clear_requests();
  ASSERT_TRUE(d.send("   ", " \n ").ok);
  const json blank = json::parse(d.cloud.vendor.requests()[0].body);
  EXPECT_EQ(blank["email"], "");
  EXPECT_EQ(blank["note"], "");
}

TEST(SendDiagnostics, RefusalsAndUnreachableSupportAnswerTheirSentences) {
  SupportDesk d;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string expect;  // exact, or the start when `prefix`
    bool prefix = false;
    // Only the stall runs against a shortened deadline: the answered cases keep the client's own,
    // so a slow machine cannot turn their answers into timeouts.
    double deadline_scale = 1.0;
  } cases[] = {
      {"429", HttpReply::text(429, "slow down"),
       "You've sent several reports in the last hour \u2014 give it a little while."},
      {"503", HttpReply::text(503, ""),
       "TavenoDesk support couldn't accept the report (503 Service Unavailable). Your saved copy is on the "
       "Desktop."},
      {"500", HttpReply::text(500, ""),
       "TavenoDesk support couldn't accept the report (500 Internal Server Error). Your saved copy is on the "
       "Desktop."},
      {"dropped", HttpReply::dropped(), "Couldn't reach TavenoDesk support. ", true},
      {"stall",
       [] {
         HttpReply r = HttpReply::text(200, "");
         r.delay = std::chrono::milliseconds(4000);
         return r;
       }(),
       "Couldn't reach TavenoDesk support. ", true, 0.02},
  };
  const std::string port = std::to_string(d.cloud.vendor.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::set_deadline_scale(c.deadline_scale);
    d.cloud.vendor.on("POST", "/api/support/report", c.reply);
    const auto out = d.send();
    ASSERT_FALSE(out.ok);
    const std::string text = text_of(out);
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.expect)) << text;
      EXPECT_GT(text.size(), c.expect.size()) << text;
      EXPECT_EQ(text.find("http"), std::string::npos) << text;
      EXPECT_EQ(text.find(port), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.expect);
    }
  }
  EXPECT_EQ(testkit::debug_log_text().find("support: diagnostics report sent"), std::string::npos);
}

}  // namespace
}  // namespace taveno::services
