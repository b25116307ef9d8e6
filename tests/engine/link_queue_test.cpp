// The engine link queue: which sent mails are worth reporting, the references found in names
// and subjects, the exact arguments stored, one row per Message-ID, and the wake-up signal.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"
#include "core/clock.hpp"
#include "db/store_test_util.hpp"
#include "engine/link_queue.hpp"
#include "support/fake_clock.hpp"

namespace taveno::engine {
namespace {

using Refs = std::vector<std::string>;

TEST(DocumentRefs, PatternsOfNamesAndSubjects) {
  struct Case {
    std::string text;
    Refs refs;
  } cases[] = {
      {"PI-12-2024.pdf", {"PI-12-2024"}},
      {"pi-12-2024.pdf", {"PI-12-2024"}},
      {"PI 12 2024.pdf", {}},
      {"INV-123456.pdf", {"INV-123456"}},
      {"inv-123456.pdf", {"INV-123456"}},
      {"INV-1234.pdf", {}},
      {"offer-2411.pdf", {}},
      {"240315-0042.pdf", {"240315-0042"}},
      {"240315-0042-rev.pdf", {"240315-0042-REV"}},
      {"241315-0042.pdf", {}},
      {"Q-240315-0042.pdf", {"240315-0042"}},
      {"Offer PO-7-2025", {"PO-7-2025"}},
      {"PO-7-2025 and po-7-2025 again, INV-55555_x", {"PO-7-2025", "INV-55555"}},
      {"ABCDEFGHIJKLM-12345", {}},  // 13 characters is no letters-and-number reference
  };
  for (const Case& c : cases) EXPECT_EQ(extract_document_refs(c.text), c.refs) << c.text;
}

TEST(DocumentRefs, WhichAttachmentsQualify) {
  struct Case {
    std::vector<std::string> names;
    bool qualifies;
  } cases[] = {
      {{"invoice.docx"}, false},         {{"Invoice 2024.PDF"}, true},
      {{"PI 12 2024.pdf"}, false},       {{"INV-1234.pdf"}, false},
      {{"offer-2411.pdf"}, true},        {{"pro_forma.pdf"}, true},
      {{"liste-de-colisage.pdf"}, true}, {{" scan.pdf ", "PI-1-2024.pdf"}, true},
      {{"INV-123456.pdf.zip"}, false},   {{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_trade_document(c.names), c.qualifies) << (c.names.empty() ? "" : c.names[0]);
}

TEST(AddressLists, BareIdsAndSplitAddresses) {
  EXPECT_EQ(core::bare_message_id("  <<abc@x>> "), "abc@x");
  EXPECT_EQ(core::bare_message_id("< a@b >"), "a@b");
  EXPECT_EQ(core::bare_message_id("<>"), "");
  auto pairs = core::split_address_list("\"Doe, Jane\" <J@X.org>, Bob <BOB@x>>, plain@Y, nobody, ");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].name, "Jane");  // the piece before the comma held no at sign
  EXPECT_EQ(pairs[0].address, "j@x.org");
  EXPECT_EQ(pairs[1].name, "Bob");
  EXPECT_EQ(pairs[1].address, "bob@x");
  EXPECT_EQ(pairs[2].name, "");
  EXPECT_EQ(pairs[2].address, "plain@y");
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_wall_seconds(1797271331);  // 2026-12-14T18:02:11Z
    core::install_clock(&clock_);
    db_ = std::make_unique<db::Db>(store_.open_upgraded());
    engine_link_wake().try_take();
  }
  void TearDown() override { core::install_clock(nullptr); }

  std::vector<std::string> rows() {
    return db::lock_db(*db_, [](db::Connection& c) {
      return db::testing::query_rows(
          c,
          "SELECT message_id, account_id, args, created_at, next_try_at, state, attempts "
          "FROM engine_link_queue ORDER BY message_id");
    });
  }
  std::vector<std::string> engine_lines() {
    std::vector<std::string> out;
    for (auto& line : db::testing::debug_log_messages())
      if (line.starts_with("engine: ")) out.push_back(line);
    return out;
  }

  testkit::FakeClock clock_;
  db::testing::StoreDir store_;
  std::unique_ptr<db::Db> db_;
  std::function<bool()> granted_ = [] { return true; };
};

TEST_F(QueueTest, StoresTheExactArgumentsOnceAndWakesTheWorker) {
  SentEmail mail;
  mail.to = "Ann <ANN@Shop.test>, ann@shop.test, \"Zoë\" <zoe@farm.test>";
  mail.cc = "cc@x.test";
  mail.subject = "Offer PO-7-2025 für Sie";
  mail.attachment_names = {"PI-12-2024.pdf", "notes.txt"};
  queue_sent_email_for_engine(*db_, granted_, 3, "<<abc@shop.test>>", mail);
  const std::string args =
      "{\"attachments\":[\"PI-12-2024.pdf\",\"notes.txt\"],\"message_id\":\"abc@shop.test\",\"refs\":[\"PI-"
      "12-2024\","
      "\"PO-7-2025\"],\"sent_at\":\"2026-12-14T18:02:11Z\",\"subject\":\"Offer PO-7-2025 für Sie\",\"to\":["
      "\"ann@shop.test\",\"zoe@farm.test\",\"cc@x.test\"]}";
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"abc@shop.test|3|" + args + "|1797271331|1797271331|queued|0"}));
  EXPECT_EQ(engine_lines(),
            (std::vector<std::string>{
                "engine: queued abc@shop.test for TavenoEngine, refs=[\"PI-12-2024\",\"PO-7-2025\"] "
                "attachments=2"}));
  EXPECT_TRUE(engine_link_wake().try_take());

  // The same mail again: the first row stays, no line, no wake-up.
  clock_.set_wall_seconds(1797271400);
  mail.subject = "changed";
  queue_sent_email_for_engine(*db_, granted_, 3, "<abc@shop.test>", mail);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_NE(rows()[0].find("Offer PO-7-2025"), std::string::npos);
  EXPECT_EQ(engine_lines().size(), 1u);
  EXPECT_FALSE(engine_link_wake().try_take());
}

TEST_F(QueueTest, NothingWithoutGrantQualifyingPdfOrId) {
  SentEmail mail;
  mail.to = "a@x.test";
  mail.attachment_names = {"invoice.pdf"};
  queue_sent_email_for_engine(
      *db_, [] { return false; }, 1, "<a@x>", mail);
  queue_sent_email_for_engine(*db_, nullptr, 1, "<a@x>", mail);
  queue_sent_email_for_engine(*db_, granted_, 1, " <> ", mail);
  SentEmail plain = mail;
  plain.attachment_names = {"invoice.docx"};
  queue_sent_email_for_engine(*db_, granted_, 1, "<b@x>", plain);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(engine_lines().empty());
  EXPECT_FALSE(engine_link_wake().try_take());
}

TEST_F(QueueTest, CutsCountCharactersAndListsAreCapped) {
  SentEmail mail;
  for (int i = 0; i < 40; ++i) mail.to += (i ? ", " : "") + std::string("r") + std::to_string(i) + "@x.test";
  for (int i = 0; i < 25; ++i) mail.attachment_names.push_back("INV-1000" + std::to_string(10 + i) + ".pdf");
  mail.attachment_names[0] = std::string(199, 'a') + "éé.pdf";
  mail.subject = std::string(399, 's') + "ßß";
  queue_sent_email_for_engine(*db_, granted_, 1, "<id@x>", mail);
  auto stored = db::lock_db(*db_, [](db::Connection& c) {
    return db::testing::query_text(c, "SELECT args FROM engine_link_queue");
  });
  auto args = nlohmann::json::parse(stored);
  EXPECT_EQ(args["to"].size(), 30u);
  EXPECT_EQ(args["attachments"].size(), 20u);
  EXPECT_EQ(args["attachments"][0], std::string(199, 'a') + "é");
  EXPECT_EQ(args["subject"], std::string(399, 's') + "ß");
  EXPECT_EQ(args["refs"].size(), 20u);
  EXPECT_EQ(args["refs"][0], "INV-100011");  // references come from names past the 20th too
  ASSERT_EQ(engine_lines().size(), 1u);
  EXPECT_TRUE(engine_lines()[0].ends_with(" attachments=25"));
}

TEST_F(QueueTest, InvoiceWordWithoutReferencesLeavesRefsOut) {
  SentEmail mail;
  mail.to = "a@x.test";
  mail.attachment_names = {"Invoice 2024.PDF"};
  queue_sent_email_for_engine(*db_, granted_, 1, "<w@x>", mail);
  auto stored = db::lock_db(*db_, [](db::Connection& c) {
    return db::testing::query_text(c, "SELECT args FROM engine_link_queue");
  });
  EXPECT_EQ(stored.find("refs"), std::string::npos);
  ASSERT_EQ(engine_lines().size(), 1u);
  EXPECT_EQ(engine_lines()[0], "engine: queued w@x for TavenoEngine, refs=null attachments=1");
}

TEST_F(QueueTest, AStoreFailureIsLoggedAndSwallowed) {
  db::lock_db(*db_, [](db::Connection& c) { c.exec("DROP TABLE engine_link_queue"); });
  SentEmail mail;
  mail.to = "a@x.test";
  mail.attachment_names = {"invoice.pdf"};
  queue_sent_email_for_engine(*db_, granted_, 1, "<f@x>", mail);
  ASSERT_EQ(engine_lines().size(), 1u);
  EXPECT_TRUE(engine_lines()[0].starts_with(
      "engine: could not queue a sent email for TavenoEngine: database error: "))
      << engine_lines()[0];
  EXPECT_FALSE(engine_link_wake().try_take());
}

TEST(WakeSignal, HoldsOnePendingPermit) {
  WakeSignal signal;
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(1)));
  signal.signal();
  signal.signal();
  EXPECT_TRUE(signal.wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(signal.try_take());
  std::thread waker([&] { signal.signal(); });
  EXPECT_TRUE(signal.wait_for(std::chrono::seconds(10)));
  waker.join();
}

// Until a thread is inside a wait of `signal` (a signal given earlier would be taken without one).
bool wait_begun(WakeSignal& signal) {
  for (int i = 0; i < 10'000 && signal.waiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return signal.waiters() == 1;
}

// On the system clock the worker's 60 s wait sleeps until its time is up or a send wakes it;
// a wait cut into short slices would wake the worker dozens of times a second for nothing.
TEST(WakeSignal, TheSystemClockWaitSleepsUntilSignalledOrDue) {
  ASSERT_TRUE(core::clock_is_system());
  WakeSignal signal;
  EXPECT_FALSE(signal.wait_on_clock(std::chrono::milliseconds(400)));
  // One return when the time is up, and room for one spurious wake-up.
  EXPECT_LE(signal.wake_ups(), 2u);

  const std::uint64_t before = signal.wake_ups();
  auto waiting =
      std::async(std::launch::async, [&] { return signal.wait_on_clock(std::chrono::seconds(60)); });
  ASSERT_TRUE(wait_begun(signal));
  // A wait that polls shows only as time passes: this is the span it would wake in for nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  signal.signal();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the wake never arrived";
  EXPECT_TRUE(waiting.get());
  EXPECT_LE(signal.wake_ups() - before, 2u);
}

// A test clock is re-read in slices, so moving it past the deadline ends the wait, and a signal
// still ends it at once.
TEST(WakeSignal, ATestClockEndsTheWaitWhenMovedPastItsDeadline) {
  testkit::InstalledFakeClock clock;
  WakeSignal signal;
  auto waiting =
      std::async(std::launch::async, [&] { return signal.wait_on_clock(std::chrono::seconds(60)); });
  // A waiter reads its deadline before it begins to wait, so one move past it is enough.
  ASSERT_TRUE(wait_begun(signal));
  clock->advance(std::chrono::seconds(60));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  waiting = std::async(std::launch::async, [&] { return signal.wait_on_clock(std::chrono::seconds(60)); });
  ASSERT_TRUE(wait_begun(signal));
  signal.signal();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace taveno::engine
