// The reply sweep and the bounce scan read one consistent state beside the store lock and book
// what they found in short slices under it: their answers equal those of the same walk in one
// hold of the lock, on stores drawn at random, and a command started between two slices gets
// the lock before the next slice has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/long_walks.hpp"
#include "outreach/batch_desk.hpp"
#include "outreach/bounce_scan.hpp"
#include "outreach/outreach_desk.hpp"
#include "outreach/reply_detection.hpp"
#include "support/sliced_walks.hpp"

namespace taveno::outreach {
namespace {

using testing::BatchDesk;
using testing::OutreachDesk;
using testing::Rows;
using testing::sql_text;

constexpr std::int64_t T = 1'800'000'000;

// Counts the slice ends of one walk, and, from the first of them on, runs a command on a
// thread of its own: the slice it got the lock in, and what it read there, are kept. Every
// later slice end waits until that command is done, so the walk cannot run on past it unseen.
class SliceWatch {
 public:
  SliceWatch(std::string walk, db::Db& store, std::function<std::string(db::Connection&)> command)
      : walk_(std::move(walk)), store_(store), command_(std::move(command)) {
    db::set_slice_observer([this](std::string_view walk) {
      if (walk != walk_) return;
      std::unique_lock<std::mutex> hold(m_);
      ++slices_;
      if (slices_ == 1) {
        waiter_ = std::thread([this] {
          std::string seen = db::lock_db(store_, [&](db::Connection& c) { return command_(c); });
          const std::lock_guard<std::mutex> g(m_);
          got_lock_after_ = slices_;
          seen_ = std::move(seen);
          done_.notify_all();
        });
        return;
      }
      // A guard against a walk that never gives the lock back, not a measure of speed.
      EXPECT_TRUE(done_.wait_for(hold, std::chrono::seconds(60), [&] { return got_lock_after_.has_value(); }));
    });
  }
  ~SliceWatch() {
    db::set_slice_observer({});
    if (waiter_.joinable()) waiter_.join();
  }
  int slices() {
    const std::lock_guard<std::mutex> g(m_);
    return slices_;
  }
  // The slice ends counted when the command had the lock, and what it read.
  std::pair<int, std::string> waiter() {
    if (waiter_.joinable()) waiter_.join();
    return {got_lock_after_.value_or(-1), seen_};
  }

 private:
  std::string walk_;
  db::Db& store_;
  std::function<std::string(db::Connection&)> command_;
  std::mutex m_;
  std::condition_variable done_;
  int slices_ = 0;
  std::optional<int> got_lock_after_;
  std::string seen_;
  std::thread waiter_;
};

std::string count_of(db::Connection& c, const std::string& sql) {
  db::Statement s = c.prepare(sql);
  s.step();
  return std::to_string(s.column_int(0));
}

// Leads, their sequences and touches, and INBOX and Sent mail drawn from `seed`: mail from leads
// (before and after their touches, some within the 120 s of a send), colleagues quoting a touch
// subject behind reply prefixes, automatic replies, answers to the desk's Sent mail, free-mail
// addresses, letter case mixed, leads already replied and leads whose address is blank.
void seed_replies(OutreachDesk& t, std::uint32_t seed, int leads) {
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto address = [&](int i) {
    std::string a = "buyer" + std::to_string(i) + "@" + (i % 7 == 0 ? "gmail.com" : "co" + std::to_string(i % 60) + ".test");
    if (i % 5 == 0) a[0] = 'B';
    return a;
  };
  std::string sql = "BEGIN;";
  std::vector<std::pair<std::int64_t, std::string>> sends;  // (sent_at, subject) of sent touches
  std::int64_t seq = 0;
  for (int i = 1; i <= leads; ++i) {
    sql += "INSERT INTO leads (id, email, status, replied_at) VALUES (" + std::to_string(i) + ", " +
           (i % 23 == 0 ? sql_text(std::string(static_cast<std::size_t>(i / 23), ' ')) : sql_text(address(i))) + ", 'new', " + (i % 17 == 0 ? "5" : "NULL") + ");";
    for (int s = pick(3); s > 0; --s) {
      static const char* kSeqStatus[] = {"active", "paused", "draft", "done", "stopped"};
      sql += "INSERT INTO sequences (id, lead_id, pathway, status) VALUES (" + std::to_string(++seq) + ", " +
             std::to_string(i) + ", 'fairs', '" + kSeqStatus[pick(5)] + "');";
      for (int step = 1; step <= 1 + pick(3); ++step) {
        static const char* kTouchStatus[] = {"sent", "sent", "scheduled", "pending", "failed", "sending", "stopped"};
        const std::string status = kTouchStatus[pick(7)];
        const std::int64_t at = T + pick(20 * 86400);
        const std::string subject = pick(4) == 0 ? "Hi" : "Pallet offer " + std::to_string(pick(200));
        if (status == "sent") sends.emplace_back(at, subject);
        sql += "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at) VALUES (" +
               std::to_string(seq) + ", " + std::to_string(step) + ", 0, " + sql_text(subject) + ", 'b', '" + status +
               "', " + (status == "sent" ? std::to_string(at) : "NULL") + ");";
      }
    }
  }
  int uid = 0;
  for (int k = 1; k <= leads / 2; ++k) {
    const std::int64_t date = T + pick(30 * 86400);
    sql += "INSERT INTO messages (account_id, folder, uid, message_id, to_addrs, subject, date_ts) VALUES (1, 'SENT', " +
           std::to_string(++uid) + ", '<s" + std::to_string(k) + "@desk.test>', " +
           sql_text("\"B\" <" + address(1 + pick(leads)) + ">, boss@co" + std::to_string(pick(60)) + ".test") +
           ", 's', " + std::to_string(date) + ");";
  }
  for (int k = 0; k < leads * 2; ++k) {
    std::string from, subject = "Question " + std::to_string(k), in_reply_to, body = "Thanks";
    std::int64_t date = T + pick(30 * 86400);
    switch (pick(6)) {
      case 0:
        from = address(1 + pick(leads));
        break;
      case 1: {  // a colleague quoting a touch
        const auto& send = sends[static_cast<std::size_t>(pick(static_cast<int>(sends.size())))];
        from = "boss@co" + std::to_string(pick(60)) + ".test";
        subject = "RE: AW: " + send.second;
        date = send.first + (pick(2) ? 60 : 3600);
        break;
      }
      case 2:
        from = address(1 + pick(leads));
        subject = "Out of office: away";
        break;
      case 3:  // an answer to the desk's Sent mail, sometimes a quick no
        from = "someone" + std::to_string(pick(50)) + "@else.test";
        in_reply_to = " <S" + std::to_string(1 + pick(leads / 2)) + "@desk.test> ";
        body = pick(2) ? "We are not interested, please remove us." : "Sounds good";
        break;
      default:
        from = "stranger" + std::to_string(pick(400)) + "@else" + std::to_string(pick(20)) + ".test";
    }
    sql += "INSERT INTO messages (account_id, folder, uid, from_addr, subject, date_ts, in_reply_to, body_text) "
           "VALUES (1, 'INBOX', " +
           std::to_string(++uid) + ", " + sql_text(from) + ", " + sql_text(subject) + ", " + std::to_string(date) +
           ", " + sql_text(in_reply_to) + ", " + sql_text(body) + ");";
  }
  t.exec(sql + "COMMIT;");
}

Rows sweep_state(OutreachDesk& t) {
  Rows out = t.select("SELECT id, status, COALESCE(replied_at, 'NULL') FROM leads ORDER BY id");
  for (const char* sql : {"SELECT id, status FROM sequences ORDER BY id",
                          "SELECT id, status FROM sequence_touches ORDER BY id"}) {
    const Rows more = t.select(sql);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

TEST(SlicedReplySweep, BooksWhatOneHoldBooksOnRandomStores) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    OutreachDesk one, sliced;
    seed_replies(one, seed, 1300);
    seed_replies(sliced, seed, 1300);
    const std::int64_t now = T + 40 * 86400;
    reset_reply_sweep_throttle();
    const std::int64_t expected = one.sweep_in_one_hold(now);
    reset_reply_sweep_throttle();
    SliceWatch watch("reply sweep", *sliced.desk.store, [](db::Connection&) { return std::string(); });
    EXPECT_EQ(sliced.sweep(now), expected);
    EXPECT_GT(expected, 400);
    EXPECT_GE(watch.slices(), 3);
    EXPECT_EQ(sweep_state(sliced), sweep_state(one));
  }
}

TEST(SlicedReplySweep, ACommandStartedBetweenSlicesGetsTheLockWithinOneSlice) {
  OutreachDesk t;
  seed_replies(t, 7, 1300);
  SliceWatch watch("reply sweep", *t.desk.store,
                   [](db::Connection& c) { return count_of(c, "SELECT COUNT(*) FROM leads WHERE status='replied'"); });
  const std::int64_t marked = t.sweep(T + 40 * 86400);
  const auto [after, replied] = watch.waiter();
  EXPECT_GE(watch.slices(), 3);
  // Started after the first slice, it had the lock once that slice or the next had ended, and
  // it saw the sweep half done.
  EXPECT_TRUE(after == 1 || after == 2) << after;
  EXPECT_GT(std::stoll(replied), 0);
  EXPECT_LT(std::stoll(replied), marked);
}

// The replied leads of a store drawn by seed_replies, some of them with an answered time stored
// already, so that the recompute both sets and clears times.
void seed_answered(OutreachDesk& t, std::uint32_t seed) {
  seed_replies(t, seed, 1300);
  t.exec("UPDATE leads SET replied_at = 5 WHERE id % 3 <> 0 AND replied_at IS NULL;"
         "UPDATE leads SET answered_at = " + std::to_string(T) + " + id WHERE id % 4 = 0;");
}

Rows answered_state(OutreachDesk& t) {
  return t.select("SELECT id, COALESCE(answered_at, 'NULL') FROM leads ORDER BY id");
}

using testkit::slices_of;

TEST(SlicedAnsweredRecompute, WritesWhatOneHoldWritesOnRandomStores) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    OutreachDesk one;
    seed_answered(one, seed);
    // The recompute as it ran in one hold of the store lock.
    const std::int64_t expected =
        one.with_store([](db::Connection& c) { return recompute_answered_leads(c, scan_lead_replies(c)); });
    EXPECT_GT(expected, 100);
    for (const std::size_t rows : {std::size_t{1}, std::size_t{37}, db::StoreSlices{}.rows}) {
      SCOPED_TRACE("rows a slice " + std::to_string(rows));
      OutreachDesk sliced;
      seed_answered(sliced, seed);
      int slices = 0;
      db::StoreSlices s = slices_of(rows);
      s.between = [&] { ++slices; };
      EXPECT_EQ(recompute_answered_leads(*sliced.desk.store, s), expected);
      EXPECT_EQ(answered_state(sliced), answered_state(one));
      EXPECT_EQ(static_cast<std::size_t>(slices), (static_cast<std::size_t>(expected) + rows - 1) / rows);
    }
  }
}

// A command asking for the lock after the walk's first slice gets it within one slice, and sees
// the walk begun and not done.
TEST(SlicedAnsweredRecompute, ACommandAskingMidWalkGetsTheLockWithinOneSlice) {
  OutreachDesk t;
  seed_answered(t, 7);
  const std::string untouched = "SELECT COUNT(*) FROM leads WHERE id % 4 = 0 AND answered_at = " +
                                std::to_string(T) + " + id";
  const std::int64_t before = std::stoll(t.select(untouched)[0]);
  std::int64_t written = 0;
  std::int64_t seen = -1;
  const testkit::WaiterSeen waiter = testkit::walk_with_a_waiter(
      *t.desk.store, 20,
      [&](const db::StoreSlices& slices) { written = recompute_answered_leads(*t.desk.store, slices); },
      [&](db::Connection& c) { seen = std::stoll(count_of(c, untouched)); });
  EXPECT_GE(waiter.slices, 8);  // the walk had long enough to go to keep the waiter out
  EXPECT_TRUE(waiter.got_in_after == 1 || waiter.got_in_after == 2) << waiter.got_in_after;
  const std::int64_t after = std::stoll(t.select(untouched)[0]);
  EXPECT_LT(after, before);
  EXPECT_LT(seen, before);
  EXPECT_GT(seen, after);
  EXPECT_GT(written, 8 * 20);
}

// Sent batch items and mailer notices drawn from `seed`: hard and soft texts, delivery reports
// naming the recipient as failed, delayed or delivered, notices from people, dates on both sides
// of each send, addresses named only inside longer ones, and recipients in capitals.
void seed_bounces(BatchDesk& d, std::uint32_t seed, int items, std::int64_t now) {
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto recipient = [](int n) { return "buyer" + std::to_string(n) + "@trade" + std::to_string(n % 9) + ".test"; };
  db::lock_db(*d.store, [](db::Connection& c) { ensure_batch_tables(c); });
  std::string sql = "BEGIN; INSERT INTO accounts (id, name, email) VALUES (1, 'Me', 'me@desk.test');";
  for (int n = 0; n < items; ++n) {
    std::string to = recipient(n);
    if (n % 6 == 0) to[0] = 'B';
    sql += "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, sent_at) VALUES (" +
           std::to_string(1 + n % 3) + ", " + std::to_string(n + 1) + ", '" + (n % 11 == 0 ? "pending" : "sent") +
           "', " + sql_text(to) + ", " + std::to_string(now - 86400 * (1 + pick(16))) + ");";
    if (n % 13 == 0)
      sql += "INSERT INTO lead_rejections (email, reason) VALUES (" + sql_text(recipient(n)) + ", 'bounced');";
  }
  static const char* kTexts[] = {"550 5.1.1 user unknown",
                                 "mailbox full, try again later",
                                 "mailbox full 550 5.2.2",
                                 "delayed; does not exist",
                                 "Action: failed\nStatus: 5.1.1",
                                 "Action: delayed\nStatus: 4.4.1\nuser unknown",
                                 "Action: failed\nStatus: 4.2.2 mailbox full",
                                 "undeliverable"};
  for (int k = 0; k < items * 4; ++k) {
    const int named = pick(items + items / 4);
    const std::string who = pick(8) == 0 ? "x" + recipient(named) : recipient(named);
    const std::string text = kTexts[pick(8)];
    const std::string body = "Final-Recipient: rfc822; " + who + "\n" + text;
    static const char* kFrom[] = {"MAILER-DAEMON@mx.test", "postmaster@relay.test", "someone@else.test"};
    sql += "INSERT INTO messages (account_id, folder, uid, from_addr, subject, body_text, date_ts) VALUES (1, 'INBOX', " +
           std::to_string(k + 1) + ", '" + kFrom[pick(3)] + "', 'Undelivered Mail', " + sql_text(body) + ", " +
           std::to_string(now - pick(17 * 86400)) + ");";
  }
  d.exec(sql + "COMMIT;");
}

Rows bounce_state(BatchDesk& d) {
  Rows out = d.select("SELECT batch_id, draft_id, COALESCE(bounced_at, 'NULL') FROM send_batch_items ORDER BY 1, 2");
  const Rows listed = d.select("SELECT email, reason, COALESCE(note, 'NULL') FROM lead_rejections ORDER BY id");
  out.insert(out.end(), listed.begin(), listed.end());
  return out;
}

constexpr std::int64_t kScanAt = testing::kMonday + 20 * 86400;

TEST(SlicedBounceScan, BooksWhatOneHoldBooksOnRandomStores) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    BatchDesk one, sliced;
    seed_bounces(one, seed, 1000, kScanAt);
    seed_bounces(sliced, seed, 1000, kScanAt);
    // The scan as it ran in one hold of the store lock.
    db::lock_db(*one.store, [](db::Connection& c) {
      for (const db::SentBatchItemRow& item : find_hard_bounces(c, kScanAt)) book_hard_bounce(c, item, kScanAt);
    });
    SliceWatch watch("bounce scan", *sliced.store, [](db::Connection&) { return std::string(); });
    std::int64_t last = 0;
    run_bounce_scan(*sliced.store, kScanAt, last);
    EXPECT_GE(watch.slices(), 3);
    EXPECT_EQ(bounce_state(sliced), bounce_state(one));
  }
}

TEST(SlicedBounceScan, ACommandStartedBetweenSlicesGetsTheLockWithinOneSlice) {
  BatchDesk d;
  seed_bounces(d, 9, 1000, kScanAt);
  SliceWatch watch("bounce scan", *d.store, [](db::Connection& c) {
    return count_of(c, "SELECT COUNT(*) FROM send_batch_items WHERE bounced_at IS NOT NULL");
  });
  std::int64_t last = 0;
  run_bounce_scan(*d.store, kScanAt, last);
  const auto [after, bounced] = watch.waiter();
  const std::int64_t total = std::stoll(d.select("SELECT COUNT(*) FROM send_batch_items WHERE bounced_at IS NOT NULL")[0]);
  EXPECT_GE(watch.slices(), 3);
  EXPECT_TRUE(after == 1 || after == 2) << after;
  EXPECT_GT(std::stoll(bounced), 0);
  EXPECT_LT(std::stoll(bounced), total);
}

}  // namespace
}  // namespace taveno::outreach
