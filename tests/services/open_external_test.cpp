// Opening links: which kinds reach the system's opener, exactly as given, and what the page and
// the debug log see for the ones refused.
#include "services/open_external.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "platform/shell.hpp"
#include "services/settings_harness.hpp"
#include "support/recording_opener.hpp"

namespace taveno::services {
namespace {

using nlohmann::json;
using testkit::RecordingOpener;

// Lines of the debug log without their time stamps.
std::vector<std::string> log_messages() {
  // Cuts the log at its newlines and drops what stands before the first space of a line. A line
  // with no space at all is kept whole, because find then gives npos and npos + 1 wraps to 0.
  std::vector<std::string> out;
  std::string text = testkit::debug_log_text();
  for (std::size_t at = 0; at < text.size();) {
    // For a last line without a newline end is npos, and substr cuts the overlong length down to
    // what is left.
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    out.push_back(line.substr(line.find(' ') + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(OpenExternal, OpensWebMailAndPhoneLinksAsGivenAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* refused_scheme;  // null: opened
  };
  // Null and "" are different answers here: "example.org" is refused with an empty scheme, so its
  // log line reads "refused a  url" with two spaces. " https" keeps its leading blank, which shows
  // the url is not trimmed before the check, and "JavaScript" is logged in lower case.
  const std::vector<Case> cases = {
      {"HTTPS://example.org", nullptr},
      {"mailto:a@b.c", nullptr},
      {"tel:+49 1", nullptr},
      {"http://example.org/a?b=c#d", nullptr},
      {"javascript:alert(1)", "javascript"},
      {"JavaScript:alert(1)", "javascript"},
      {"file:///etc/passwd", "file"},
      {"example.org", ""},
      {"", ""},
      {" https://example.org", " https"},
      {"tavenodesk://app/index.html", "tavenodesk"},
  };
  testkit::DeskCalls desk;
  auto opener = std::make_shared<RecordingOpener>();
  ASSERT_TRUE(desk.app->registry.manage<platform::Opener>(opener));

  std::vector<std::string> expected_opened, expected_log;
  for (const Case& c : cases) {
    const auto out = desk.call("open_external", {{"url", c.url}});
    if (!c.refused_scheme) {
      EXPECT_TRUE(out.ok) << c.url << ": " << out.text;
      EXPECT_EQ(out.text, "null");
      expected_opened.push_back(c.url);
    } else {
      EXPECT_FALSE(out.ok) << c.url;
      // The page gets the refusal as JSON, so the expected sentence is dumped to carry the same
      // quotes.
      EXPECT_EQ(out.text, json(kOpenExternalRefusal).dump()) << c.url;
      expected_log.push_back("open_external refused a " + std::string(c.refused_scheme) + " url");
    }
  }
  // Whole lists are compared once the loop is over, so a refused url that still reached the
  // opener, or an opened one that left a log line, fails as well.
  EXPECT_EQ(opener->opened(), expected_opened);
  EXPECT_EQ(log_messages(), expected_log);
}

TEST(OpenExternal, TheOpenersFailureReachesThePageAsItsOwnText) {
  testkit::DeskCalls desk;
  auto opener = std::make_shared<RecordingOpener>();
  opener->fail_with("No application is registered as handling this file");
  ASSERT_TRUE(desk.app->registry.manage<platform::Opener>(opener));
  const auto out = desk.call("open_external", {{"url", "mailto:a@b.c"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, json("No application is registered as handling this file").dump());
  // The url is recorded although the opener failed, so the failure came from the opener and not
  // from a refusal ahead of it.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"mailto:a@b.c"});

  // Callers beside the command (unsubscribe) get the same error as an AppError.
  try {
    open_external_url(*opener, "https://example.org/unsubscribe");
    // Reached when nothing was thrown; without it a call that quietly succeeds would pass.
    ADD_FAILURE() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Other);
    EXPECT_STREQ(e.what(), "No application is registered as handling this file");
  }
  try {
    open_external_url(*opener, "file:///home/user/.ssh/id_ed25519");
    ADD_FAILURE() << "no error";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::Other);
    EXPECT_STREQ(e.what(), kOpenExternalRefusal);
  }
  // The mailto and the unsubscribe link make two; the file url was refused before the opener saw
  // it.
  EXPECT_EQ(opener->opened().size(), 2u);
}

}  // namespace
}  // namespace taveno::services
