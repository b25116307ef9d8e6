// Fetching a message's source over the shared connections against a private Dovecot: moved
// UIDs, a busy connection, a server gone quiet, a refused sign-in and the Sent role name; and
// the download limit that grows with the expected size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mail/message/source_fetch.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::message {
namespace {

using std::chrono::seconds;
using sync::testing::SyncStore;
using testkit::Dovecot;
using testkit::FreezableProxy;
using testkit::sample_message;

constexpr std::int64_t kAccount = 1;

using testkit::error_text;

// The account's own connection map, counting how often an attempt asked for a connection.
struct CountingSource {
  SharedConnectionSource source;
  int acquired = 0;
  int dropped = 0;
  explicit CountingSource(const MailAccount& account, bool slot) {
    const SharedConnectionSource real = shared_connection_of(account, slot);
    source.acquire = [this, real] {
      ++acquired;
      return real.acquire();
    };
    source.drop = [this, real] {
      ++dropped;
      real.drop();
    };
  }
};

class SourceFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.save("INBOX", sample_message("first", "Tue, 1 Dec 2026 10:00:00 +0000", "Body of the first."));
    server_.save("INBOX", sample_message("second"));
    account_ = store_.add_account(kAccount, Dovecot::user(), server_.port(), Dovecot::password());
  }
  void TearDown() override {
    net::set_deadline_scale(1.0);
    drop_account_connections(kAccount);
  }

  Dovecot server_;
  SyncStore store_;
  MailAccount account_;
};

TEST_F(SourceFetch, ExistingUidMovedUidAndSentRoleName) {
  const std::vector<std::string> got = fetch_message_source(kSourceDownloadLimit, account_, "INBOX", 1, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Subject: first"), std::string::npos);
  EXPECT_NE(got[0].find("Body of the first."), std::string::npos);
  EXPECT_EQ(server_.flags("INBOX", 1).find("\\Seen"), std::string::npos) << server_.flags("INBOX", 1);

  // Mail that arrived after the cached connection opened INBOX is found all the same.
  server_.save("INBOX", sample_message("third"));
  const std::vector<std::string> arrived =
      fetch_message_source(kSourceDownloadLimit, account_, "INBOX", 3, true);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_NE(arrived[0].find("Subject: third"), std::string::npos);

  // Another client moved the message: nothing comes back after one attempt, and the
  // connection that answered stays cached for the next operation.
  const SharedImapHandle before = login_within_limit(account_, true);
  const int sign_ins = server_.sign_ins();
  server_.doveadm({"move", "-u", Dovecot::user(), "Archive", "mailbox", "INBOX", "uid", "2"});
  CountingSource counting(account_, true);
  EXPECT_TRUE(
      fetch_message_source_on(counting.source, kSourceDownloadLimit, kAccount, "INBOX", 2, true).empty());
  EXPECT_EQ(counting.acquired, 1);
  EXPECT_EQ(counting.dropped, 0);
  EXPECT_EQ(login_within_limit(account_, true), before);
  EXPECT_EQ(server_.sign_ins(), sign_ins);

  // The Sent role name reads the server's Sent folder.
  server_.save("Sent", sample_message("sent one"));
  const std::vector<std::string> sent =
      fetch_message_source(kSourceDownloadLimit, account_, "SENT", 1, false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject: sent one"), std::string::npos);
}

TEST_F(SourceFetch, WrongPasswordIsAnsweredAfterOneAttempt) {
  MailAccount wrong = store_.add_account(2, "nobody@example.org", server_.port(), "not the password");
  CountingSource counting(wrong, true);
  const std::string text = error_text(
      [&] { fetch_message_source_on(counting.source, kSourceDownloadLimit, wrong.id, "INBOX", 1, true); });
  EXPECT_EQ(text.rfind("imap error: ", 0), 0u) << text;
  EXPECT_EQ(counting.acquired, 1);
  EXPECT_EQ(counting.dropped, 0);
  EXPECT_EQ(cached_connection_count(), 0u);
  EXPECT_EQ(server_.sign_ins(), 0);
}

TEST_F(SourceFetch, BusySlotFalseConnectionIsDroppedAndTheFetchSignsInAfresh) {
  net::set_deadline_scale(0.1);  // the 2 s wait passes in 0.2 s
  const SharedImapHandle held = login_within_limit(account_, false);
  std::unique_lock<std::timed_mutex> other_operation(held->lock);

  CountingSource counting(account_, false);
  const std::vector<std::string> got =
      fetch_message_source_on(counting.source, kSourceDownloadLimit, kAccount, "INBOX", 1, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(counting.acquired, 2);
  EXPECT_EQ(counting.dropped, 1);
  const SharedImapHandle now = login_within_limit(account_, false);
  EXPECT_NE(now, held);

  // A connection that stays busy through both attempts.
  SharedConnectionSource always_held{[&] { return held; }, [] {}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] {
              fetch_message_source_on(always_held, kSourceDownloadLimit, kAccount, "INBOX", 1, false);
            }),
            "imap error: IMAP connection busy (timed out waiting for the socket)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * 0.1 * kSlotFalseLockWait);

  // Slot true was never involved: its connection is separate and free.
  EXPECT_EQ(fetch_message_source(kSourceDownloadLimit, account_, "INBOX", 1, true).size(), 1u);
}

TEST_F(SourceFetch, QuietServerTimesOutWithTheLimitsText) {
  FreezableProxy proxy(server_.port());
  MailAccount through_proxy = account_;
  through_proxy.imap_port = proxy.port();

  // A cached connection gone quiet: the first attempt runs out of time, the second signs in
  // afresh and reads the message.
  ASSERT_EQ(fetch_message_source(kSourceDownloadLimit, through_proxy, "INBOX", 1, true).size(), 1u);
  proxy.freeze();
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);  // 25 s pass in 2.5 s; the sign-in keeps its 15 s
  const SharedImapHandle stale = login_within_limit(through_proxy, true);
  ASSERT_EQ(fetch_message_source(kSourceDownloadLimit, through_proxy, "INBOX", 1, true).size(), 1u);
  EXPECT_NE(login_within_limit(through_proxy, true), stale);
  drop_account_connections(kAccount);

  struct Case {
    std::chrono::nanoseconds limit;
    const char* text;
  };
  const Case cases[] = {
      {seconds(25), "imap error: IMAP body fetch timed out (stale connection)"},
      {seconds(26), "imap error: the download did not finish within 26s (the mail server is sending slowly)"},
  };
  for (const Case& c : cases) {
    // Every attempt gets a connection that signs in normally and then goes quiet.
    int acquired = 0;
    SharedConnectionSource quiet;
    net::set_deadline_scale(net::DeadlinePhase::Work, 0.04);  // 25 s pass in 1 s
    quiet.acquire = [&] {
      ++acquired;
      SharedImapHandle handle = login_within_limit(through_proxy, true);
      proxy.freeze();
      return handle;
    };
    quiet.drop = [&] { drop_cached_connection(kAccount, true); };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([&] { fetch_message_source_on(quiet, c.limit, kAccount, "INBOX", 1, true); }),
              c.text);
    EXPECT_EQ(acquired, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * 0.04 * c.limit);
    EXPECT_EQ(cached_connection_count(), 0u);
  }
}

TEST(DownloadLimit, GrowsWithTheExpectedSize) {
  struct Case {
    std::optional<std::uint64_t> size;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {0, 25},
      {10'000'000, 77},
      {200'000'000, 600},
      {std::nullopt, 120},
      {std::numeric_limits<std::uint64_t>::max(), 600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attachment_download_limit(c.size).count(), c.seconds) << (c.size ? *c.size : 0);
  }
}

TEST(DownloadLimit, TimeoutTextNamesTheLimit) {
  EXPECT_EQ(download_timeout_text(seconds(25)), "IMAP body fetch timed out (stale connection)");
  EXPECT_EQ(download_timeout_text(seconds(20)), "IMAP body fetch timed out (stale connection)");
  EXPECT_EQ(download_timeout_text(seconds(120)),
            "the download did not finish within 120s (the mail server is sending slowly)");
  EXPECT_EQ(download_timeout_text(seconds(25) + std::chrono::milliseconds(500)),
            "the download did not finish within 25s (the mail server is sending slowly)");
}

TEST(ExpectedSize, SumsAStoredListAndRefusesAnythingElse) {
  EXPECT_EQ(
      expected_attachment_size(std::string(
          R"([{"filename":"a.pdf","mime":"application/pdf","size":48213},{"filename":"b","mime":"x/y","size":7}])")),
      48220u);
  EXPECT_EQ(expected_attachment_size(std::string("[]")), 0u);
  for (const char* bad : {"", "not json", "{}", R"([{"filename":"a","mime":"x/y"}])",
                          R"([{"filename":"a","mime":"x/y","size":-1}])", R"([1])"}) {
    EXPECT_EQ(expected_attachment_size(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(expected_attachment_size(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace taveno::mail::message
