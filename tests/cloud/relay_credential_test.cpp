// Collecting the relay credential from the stored "agents" sign-in, the relay token reply's
// readings and texts, the pending relay channel slot, and the collector the application installs
// for the assistant.
#include "cloud/relay_credential.hpp"
#include "app/entry.hpp"
#include "assistant/ai_credentials.hpp"
#include "cloud/cloud_fixture.hpp"
#include "support/error_text.hpp"

namespace taveno::cloud::test {
namespace {

using testkit::debug_log_text;
using testkit::error_text;

constexpr const char* kToken = "/api/relay/token";

class RelayCredentialTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    take_pending_relay_channel();
  }
  // The kind and text of what relay_credential() throws.
  std::pair<core::ErrorKind, std::string> failure() {
    try {
      relay_credential();
    } catch (const core::AppError& e) {
      return {e.kind(), e.text()};
    }
    return {core::ErrorKind::Other, "(no error)"};
  }
};

TEST_F(RelayCredentialTest, WithoutASignInNothingIsAsked) {
  EXPECT_EQ(failure(),
            std::pair(core::ErrorKind::Other, std::string("Sign in to TavenoDesk to use the assistant.")));
  EXPECT_EQ(cloud.agents.request_count() + cloud.vendor.request_count(), 0u);
  EXPECT_FALSE(relay_entry());
}

TEST_F(RelayCredentialTest, CollectsWithTheFreshAccessTokenAndHandsOverTheChannel) {
  signed_in();
  cloud.set_relay_channel("mcp:a");
  relay_credential();
  EXPECT_EQ(relay_entry(), cloud.last_relay_credential());
  EXPECT_NE(debug_log_text().find(" taveno: relay credential refreshed from the stored session.\n"),
            std::string::npos);
  const auto asked = cloud.vendor.requests_to("GET", kToken);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(testkit::own_header_names(asked[0]), (std::set<std::string>{"authorization"}));
  EXPECT_EQ(asked[0].body, "");
  EXPECT_EQ(take_pending_relay_channel(), "mcp:a");
  EXPECT_EQ(take_pending_relay_channel(), std::nullopt);

  // The token is stored as received, blanks included.
  cloud.vendor.on("GET", kToken, HttpReply::json(200, R"({"token":" T ","relay_channel":"mcp:b"})"));
  relay_credential();
  EXPECT_EQ(relay_entry(), " T ");
}

TEST_F(RelayCredentialTest, TheChannelSlotKeepsTheNewestNamedChannel) {
  signed_in();
  struct Case {
    std::string reply;
    std::optional<std::string> waiting;
  };
  const std::vector<Case> cases = {
      {R"({"token":"T","relay_channel":"mcp:one"})", "mcp:one"},
      {R"({"token":"T"})", "mcp:one"},
      {R"({"token":"T","relay_channel":null})", "mcp:one"},
      {R"({"token":"T","relay_channel":" \t "})", "mcp:one"},
      {R"({"token":"T","relay_channel":" mcp:two"})", " mcp:two"},
      {R"({"token":"   ","relay_channel":"mcp:three"})", " mcp:two"},
  };
  for (const Case& c : cases) {
    cloud.vendor.on("GET", kToken, HttpReply::json(200, c.reply));
    try {
      relay_credential();
    } catch (const core::AppError&) {
    }
  }
  EXPECT_EQ(take_pending_relay_channel(), " mcp:two");
  EXPECT_EQ(take_pending_relay_channel(), std::nullopt);
}

TEST_F(RelayCredentialTest, RefusalsAndUnreadableReplies) {
  signed_in();
  store->put(kAiService, "relay", "earlier");
  const std::string session = "TavenoDesk couldn't start your session (";
  const std::string rest =
      "). Try again in a moment — if it keeps happening, reply to any TavenoDesk email and we'll look.";
  struct Case {
    HttpReply reply;
    core::ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {HttpReply::json(401, R"({"error":"x"})"), core::ErrorKind::Refused,
       "Your TavenoDesk sign-in has expired. Go to Settings and sign in again."},
      {HttpReply::json(404, ""), core::ErrorKind::Refused, session + "404 Not Found" + rest},
      {HttpReply::text(503, "busy"), core::ErrorKind::Other, session + "503 Service Unavailable" + rest},
      {HttpReply::text(200, "<html>"), core::ErrorKind::Other,
       "bad relay token response: error decoding response body"},
      {HttpReply::json(200, R"({"token":5})"), core::ErrorKind::Other,
       "bad relay token response: error decoding response body"},
      // It would go out as a header value and add a line of its own.
      {HttpReply::json(200, R"({"token":"tok
X-Injected: yes"})"),
       core::ErrorKind::Other, "bad relay token response: error decoding response body"},
      {HttpReply::json(200, R"({"token":"   ","relay_channel":"mcp:x"})"), core::ErrorKind::Other,
       "relay returned an empty token"},
  };
  for (const Case& c : cases) {
    cloud.vendor.on("GET", kToken, c.reply);
    EXPECT_EQ(failure(), std::pair(c.kind, c.text));
  }
  cloud.vendor.on("GET", kToken, HttpReply::dropped());
  EXPECT_EQ(failure().second, "couldn't reach TavenoDesk: error sending request for url (" +
                                  net::vendor_site_base() +
                                  "/api/relay/token): server returned nothing (no headers, no data)");
  EXPECT_EQ(relay_entry(), "earlier");
  EXPECT_EQ(take_pending_relay_channel(), std::nullopt);
  EXPECT_EQ(debug_log_text().find("relay credential refreshed"), std::string::npos);
}

TEST_F(RelayCredentialTest, TheApplicationsCollectorIsThisOne) {
  signed_in();
  app::install_relay_credential_collector();
  assistant::collect_relay_credential();
  EXPECT_EQ(relay_entry(), cloud.last_relay_credential());
  assistant::install_relay_credential_collector(nullptr);
}

}  // namespace
}  // namespace taveno::cloud::test
