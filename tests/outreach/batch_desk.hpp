/*
 * Sets up a store under a clock that moves only when told to, and gives tests two ways into it.
 * Drafts and batches go in directly as SQL under lock_db, while commands go through the recording
 * app, and both reach the same Db. A test typically seeds rows, runs a command with call, ok or
 * fails, and then reads the outcome back with select.
 */
#pragma once
// A desk store for send batches: the schema of a real start, the fake clock driving SQL's
// 'now', an application handle that records events, and short ways to write AI drafts and the
// batches an outside AI client would have requested.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/store_test_util.hpp"
#include "outreach/batch_store.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::outreach::testing {

using Rows = std::vector<std::string>;

// Monday 2 March 2026, 00:00:00 UTC.
inline constexpr std::int64_t kMonday = 1772409600;

// Recipient and subject are stored with the item as given and not looked up from the draft, so a
// test can make them differ from it.
struct BatchItemSeed {
  BatchItemSeed(std::int64_t draft, std::string to, std::string about = "Samples",
                std::optional<std::int64_t> written = std::nullopt)
      : draft_id(draft), recipient(std::move(to)), subject(std::move(about)), written_at(written) {}
  std::int64_t draft_id = 0;
  std::string recipient;
  std::string subject;
  std::optional<std::int64_t> written_at;
};

// The two inserts of the AI's batch request: an awaiting batch and its pending items.
inline std::int64_t request_batch(db::Connection& conn, const std::string& label, std::int64_t max_per_day,
                                  std::optional<std::int64_t> start_at,
                                  const std::vector<BatchItemSeed>& items) {
  // The batch tables must exist before the first insert.
  ensure_batch_tables(conn);
  const std::int64_t now = core::unix_seconds_now();
  // ?5 is used twice, so created_at and updated_at start out equal.
  db::Statement batch = conn.prepare(
      "INSERT INTO send_batches (label, state, max_per_day, start_at, created_at, requested_by, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5)");
  batch.bind_all(label, "awaiting", max_per_day, start_at, now, "your AI");
  batch.run();
  // Read before the items go in, because their inserts change last_insert_rowid.
  const std::int64_t id = conn.last_insert_rowid();
  for (const BatchItemSeed& item : items) {
    db::Statement insert = conn.prepare(
        "INSERT INTO send_batch_items (batch_id, draft_id, state, recipient, subject, written_at) VALUES "
        "(?1, "
        "?2, ?3, ?4, ?5, ?6)");
    insert.bind_all(id, item.draft_id, "pending", item.recipient, item.subject, item.written_at);
    insert.run();
  }
  return id;
}

// The INSERT of account 1, `email`, signing in with its own address at an IMAP and an SMTP
// server on loopback.
inline std::string loopback_account_insert(const std::string& email, std::uint16_t imap_port,
                                           std::uint16_t smtp_port) {
  // The email is written twice, as the address and as secret_ref. It is pasted into the SQL text,
  // so it must contain no single quote.
  return "INSERT INTO accounts (id, name, email, imap_host, imap_port, smtp_host, smtp_port, secret_ref) "
         "VALUES (1, 'Shop', '" +
         email + "', '127.0.0.1', " + std::to_string(imap_port) + ", '127.0.0.1', " +
         std::to_string(smtp_port) + ", '" + email + "')";
}

struct BatchDesk {
  // Members are built in this order and destroyed in reverse: the clock is in place before the
  // store opens, and app and store are released before dir removes its folder. The clock takes
  // milliseconds, hence the factor of 1000.
  testkit::InstalledFakeClock clock{kMonday * 1000};
  testkit::TempDataDir dir;
  std::shared_ptr<db::Db> store;
  std::shared_ptr<testkit::RecordingApp> app = std::make_shared<testkit::RecordingApp>();

  BatchDesk() {
    // The temporary root starts out empty, so the data folder has to be made before the store is
    // opened in it.
    std::filesystem::create_directories(dir.data_dir());
    db::Connection c = db::open_store(dir.data_dir());
    db::init_schema(c);
    store = std::make_shared<db::Db>(std::move(c));
    // Hands the commands the same store that the helpers below use, so each side sees the other's
    // rows.
    EXPECT_TRUE(app->registry.manage(store));
  }

  void exec(const std::string& sql) {
    db::lock_db(*store, [&](db::Connection& c) { c.exec(sql); });
  }
  Rows select(const std::string& sql) {
    return db::lock_db(*store, [&](db::Connection& c) { return db::testing::query_rows(c, sql); });
  }
  // An AI draft to `to`; answers its id.
  std::int64_t draft(const std::string& to, const std::string& subject = "Samples",
                     const std::string& body = "Hi Anna,\n\nThank you for the samples.",
                     std::int64_t account = 1, const std::string& attachments = "[]") {
    // The id is read under the same lock as the insert, so no other insert through this store can
    // come between. The default account 1 is the one loopback_account_insert writes; the
    // constructor adds none.
    return db::lock_db(*store, [&](db::Connection& c) {
      db::Statement s = c.prepare(
          "INSERT INTO drafts (account_id, to_addrs, subject, body, attachments_json, updated_at, author) "
          "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'), 'mcp')");
      s.bind_all(account, to, subject, body, attachments);
      s.run();
      return c.last_insert_rowid();
    });
  }
  std::int64_t batch(const std::vector<BatchItemSeed>& items, std::int64_t max_per_day = 30,
                     std::optional<std::int64_t> start_at = std::nullopt,
                     const std::string& label = "Fairs") {
    return db::lock_db(
        *store, [&](db::Connection& c) { return request_batch(c, label, max_per_day, start_at, items); });
  }

  testkit::Outcome call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return testkit::call_command(name, args, app);
  }
  nlohmann::ordered_json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const testkit::Outcome out = call(name, args);
    // EXPECT does not stop the function, so after a failed command the text is still parsed, and
    // text that is not JSON throws.
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return nlohmann::ordered_json::parse(out.text);
  }
  std::string fails(const std::string& name, const nlohmann::json& args) {
    const testkit::Outcome out = call(name, args);
    EXPECT_FALSE(out.ok) << name << " answered " << out.text;
    // The error must be a JSON string; get throws for an object or any other type.
    return nlohmann::json::parse(out.text).get<std::string>();
  }
};

}  // namespace taveno::outreach::testing
