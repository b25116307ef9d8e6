// Relayed requests whose params nest far past any reader's bound, on the channel and among the
// requests fetched after a join: the request is dropped, the ones after it are answered and the
// channel stays up. Each deep request shares its id with an ordinary one that follows it: an id
// is answered at most once, so an answer to the ordinary one shows the deep one was never taken.
#include <gtest/gtest.h>

#include <string>

#include "mcp/relay/relay_rules.hpp"
#include "mcp/relay_desk.hpp"

namespace taveno::mcp {
namespace {

using testing::RelayDesk;
using testkit::HttpReply;

const std::string kDeepParams = std::string(100'000, '[') + std::string(100'000, ']');

std::string deep_request(const std::string& id) {
  return R"({"id":")" + id + R"(","method":"tools/call","params":)" + kDeepParams + "}";
}

TEST(RelayOutsideBytes, ABroadcastNestedPastTheBoundIsDroppedAndTheChannelGoesOn) {
  RelayDesk d;
  d.connect();
  d.relay.broadcast_text(deep_request("deep-b1"));
  d.relay.broadcast({{"id", "deep-b1"}, {"method", "tools/list"}});
  ASSERT_TRUE(d.relay.wait_patches(1));
  const testkit::RecordedRequest answer = d.relay.patches().at(0);
  EXPECT_EQ(answer.target, relay_answer_target("deep-b1"));
  EXPECT_NE(answer.body.find(R"("tools":[)"), std::string::npos) << answer.body.substr(0, 300);
  EXPECT_EQ(d.state(), "connected");
}

TEST(RelayOutsideBytes, AFetchedRowNestedPastTheBoundIsPassedOver) {
  RelayDesk d;
  d.relay.set_missed(
      HttpReply::json(200, "[" + deep_request("deep-m1") + R"(,{"id":"deep-m1","method":"tools/list"}])"));
  d.connect();
  ASSERT_TRUE(d.relay.wait_patches(1));
  const testkit::RecordedRequest answer = d.relay.patches().at(0);
  EXPECT_EQ(answer.target, relay_answer_target("deep-m1"));
  EXPECT_NE(answer.body.find(R"("tools":[)"), std::string::npos) << answer.body.substr(0, 300);
  EXPECT_EQ(d.log_count("relay: answering 2 request(s) that arrived while it was away"), 1u);
  EXPECT_EQ(d.state(), "connected");
}

}  // namespace
}  // namespace taveno::mcp
