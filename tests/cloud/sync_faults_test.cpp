// The fault upload: the setting that turns it off, the start-up hold-back, faults put back after
// a failed upload, and the report's body.
#include <gtest/gtest.h>

#include "assistant/ai_credentials.hpp"
#include "core/process_start.hpp"
#include "sync_fixture.hpp"

namespace taveno::cloud::test {
namespace {

using nlohmann::json;
// Feeds failures through the debug log, which collects them in a fault table, and then calls
// upload_faults directly. An upload takes the table's contents and posts them, holds them back,
// drops them or returns them, so the tests look at both the recorded requests and what is left.
// take_faults empties the table as it reads, which also gives the next step a clean start.
constexpr const char* kErrors = "/api/support/errors";

class FaultUpload : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // This has to follow the base SetUp and precede any fault, because the hold-back is measured
    // from the process start; fault_at offsets are therefore seconds since start.
    core::record_process_start();  // at kNow
  }
  void fault_at(std::int64_t offset, const std::string& what = "alpha") {
    // Sets the clock to an absolute offset from kNow and leaves it there, so the upload that
    // follows runs at the fault's own time.
    clock.set_wall_seconds(kNow + offset);
    core::append_debug_log("sync: " + what + " failed");
  }
  std::vector<testkit::RecordedRequest> uploads() const { return cloud.vendor.requests_to("POST", kErrors); }
  // The faults of the n-th upload by signature.
  std::map<std::string, json> sent(std::size_t n) const {
    std::map<std::string, json> out;
    const json body = json::parse(uploads().at(n).body);
    for (const json& f : body["faults"]) out[f["signature"]] = f;
    return out;
  }
};

std::string letters(int n) {
  std::string s;
  // Writes n in base 26 with the lowest digit first: 0 gives "aaa", 1 gives "baa" and 27 gives
  // "bba". Names stay distinct below 17576.
  for (int i = 0; i < 3; ++i, n /= 26) s += static_cast<char>('a' + n % 26);
  return s;
}

TEST_F(FaultUpload, OnlyZeroTurnsItOff) {
  for (const char* value : {"false", "off", "0"}) {
    exec(std::string("INSERT INTO settings (key, value) VALUES ('error_reports', '") + value +
         "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    fault_at(600);
    upload_faults(*desk);
    EXPECT_TRUE(core::take_faults().empty()) << value;
  }
  // The values "false" and "off" still upload; "0" sends nothing, yet the table is emptied for all
  // three.
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(FaultUpload, StartUpFaultsAreHeldOnceThenDroppedUnlessTheyRecur) {
  fault_at(30);
  upload_faults(*desk);
  EXPECT_TRUE(uploads().empty()) << "every fault was held back: no request";
  upload_faults(*desk);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(core::take_faults().empty()) << "the second pass drops it";

  fault_at(30);
  upload_faults(*desk);
  // The held fault recurs well after start-up, so both sightings go out as one entry: count 2,
  // first seen at 30 and last seen at 600.
  fault_at(600);
  upload_faults(*desk);
  ASSERT_EQ(uploads().size(), 1u);
  ASSERT_TRUE(sent(0).contains("sync: alpha failed")) << uploads()[0].body;
  const json f = sent(0).at("sync: alpha failed");
  EXPECT_EQ(f["count"], 2);
  EXPECT_EQ(f["firstSeen"], kNow + 30);
  EXPECT_EQ(f["lastSeen"], kNow + 600);
}

TEST_F(FaultUpload, AFailedUploadPutsFaultsBackWhileTheTableHasRoom) {
  fault_at(600, "alpha");
  fault_at(600, "beta");
  // While the upload is out, the known fault recurs and 50 new ones fill the table.
  cloud.vendor.on_handler("POST", kErrors, [this](const testkit::RecordedRequest&) {
    core::append_debug_log("sync: alpha failed");
    for (int i = 0; i < 50; ++i) core::append_debug_log("sync: " + letters(i) + " failed");
    return HttpReply::json(500, "{}");
  });
  upload_faults(*desk);
  const core::FaultList back = core::take_faults();
  // The handler's alpha and 49 of its 50 new names fill the table's 50 places. The returned alpha
  // merges with the entry already there, 1 + 1 = 2, while beta would need a place of its own.
  EXPECT_EQ(back.size(), 50u);
  std::map<std::string, core::FaultRecord> table(back.begin(), back.end());
  ASSERT_TRUE(table.contains("sync: alpha failed"));
  EXPECT_EQ(table["sync: alpha failed"].count, 2u);
  EXPECT_FALSE(table.contains("sync: beta failed")) << "a returned new signature finds the table full";

  fault_at(700, "gamma");
  cloud.vendor.on("POST", kErrors, HttpReply::dropped());
  upload_faults(*desk);
  EXPECT_EQ(core::take_faults().size(), 1u) << "no answer puts it back too";
}

TEST_F(FaultUpload, TheBody) {
  fault_at(600);
  upload_faults(*desk);
  ASSERT_EQ(uploads().size(), 1u);
  const testkit::RecordedRequest r = uploads()[0];
  EXPECT_EQ(testkit::own_header_names(r), std::set<std::string>{"content-type"});
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const json body = json::parse(r.body);
  EXPECT_EQ(body["appVersion"], "0.1.138");
  EXPECT_EQ(body["os"].get<std::string>().rfind("linux ", 0), 0u);
  EXPECT_TRUE(body["token"].is_null()) << "no relay credential stored";
  // The system text depends on the machine, so it is taken from the body itself and put into the
  // exact comparison.
  const std::string os = body["os"];
  EXPECT_EQ(r.body, R"({"appVersion":"0.1.138","faults":[{"count":1,"firstSeen":)" +
                        std::to_string(kNow + 600) + R"(,"lastSeen":)" + std::to_string(kNow + 600) +
                        R"(,"sample":"sync: alpha failed","signature":"sync: alpha failed"}],"os":")" + os +
                        R"(","token":null})");

  assistant::store_ai_credential(assistant::kRelayProvider, "relay-credential-Zq81");
  // The first upload emptied the table, so a new fault is needed before another request goes out.
  fault_at(700);
  upload_faults(*desk);
  EXPECT_EQ(json::parse(uploads().at(1).body)["token"], "relay-credential-Zq81");
}

TEST_F(FaultUpload, APoisonedStoreEmptiesTheTableAndSendsNothing) {
  fault_at(600);
  poison_store();
  // The call must return without throwing, and the fault it took is not put back, unlike after a
  // failed request.
  upload_faults(*desk);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(core::take_faults().empty());
}

}  // namespace
}  // namespace taveno::cloud::test
