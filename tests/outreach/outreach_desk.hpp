#pragma once
// A desk store for the outreach rules: one mail account, and short ways to write leads,
// sequences, touches and the INBOX and Sent copies the mailbox sync would have stored.
#include <cstdint>
#include <string>

#include "db/db.hpp"
#include "leads/leads_desk.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::outreach::testing {

using leads::testing::Rows;

// SQL text literal: quotes doubled, or NULL for the empty text.
inline std::string sql_text(const std::string& text) {
  if (text.empty()) return "NULL";
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

struct OutreachDesk : leads::testing::LeadsDesk {
  int uid = 0;

  OutreachDesk() {
    reset_reply_sweep_throttle();
    exec("INSERT INTO accounts(id, name, email) VALUES (1, 'Me', 'me@desk.test')");
  }
  ~OutreachDesk() { reset_reply_sweep_throttle(); }

  void lead(std::int64_t id, const std::string& email, const std::string& extra_columns = "",
            const std::string& extra_values = "") {
    exec("INSERT INTO leads (id, email" + extra_columns + ") VALUES (" + std::to_string(id) + ", " +
         sql_text(email) + extra_values + ")");
  }
  void sequence(std::int64_t id, std::int64_t lead_id, const std::string& status) {
    exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (" + std::to_string(id) + ", " +
         std::to_string(lead_id) + ", 'fairs', '" + status + "')");
  }
  void touch(std::int64_t seq, int step, const std::string& subject, const std::string& status,
             std::int64_t sent_at = 0, const std::string& sent_from = "") {
    exec(
        "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at, "
        "sent_from) VALUES (" +
        std::to_string(seq) + ", " + std::to_string(step) + ", 0, " + sql_text(subject) + ", 'b', '" +
        status + "', " + (sent_at ? std::to_string(sent_at) : "NULL") + ", " + sql_text(sent_from) + ")");
  }
  // An INBOX message; answers its row id.
  std::int64_t inbox(const std::string& from, const std::string& subject, std::int64_t date,
                     const std::string& in_reply_to = "", const std::string& body = "") {
    exec(
        "INSERT INTO messages (account_id, folder, uid, from_addr, subject, date_ts, in_reply_to, body_text) "
        "VALUES (1, 'INBOX', " +
        std::to_string(++uid) + ", " + sql_text(from) + ", " + sql_text(subject) + ", " +
        std::to_string(date) + ", " + sql_text(in_reply_to) + ", " + sql_text(body) + ")");
    return std::stoll(select("SELECT max(id) FROM messages")[0]);
  }
  void sent(const std::string& to, std::int64_t date, const std::string& message_id = "",
            const std::string& folder = "SENT") {
    exec(
        "INSERT INTO messages (account_id, folder, uid, to_addrs, subject, date_ts, message_id) VALUES (1, " +
        sql_text(folder) + ", " + std::to_string(++uid) + ", " + sql_text(to) + ", 's', " +
        std::to_string(date) + ", " + sql_text(message_id) + ")");
  }

  template <class F>
  decltype(auto) with_store(F&& f) {
    return db::lock_db(*desk.store, std::forward<F>(f));
  }
  bool replied(std::int64_t lead_id, const std::string& email) {
    return with_store(
        [&](db::Connection& c) { return lead_has_replied(c, scan_lead_replies(c), lead_id, email); });
  }
  // The sweep as the desk runs it: read on a snapshot, booked in slices.
  std::int64_t sweep(std::int64_t now) { return mark_replied_leads(*desk.store, now); }
  // The same sweep in one hold of the store lock.
  std::int64_t sweep_in_one_hold(std::int64_t now) {
    return with_store([&](db::Connection& c) { return mark_replied_leads(c, now); });
  }
};

}  // namespace taveno::outreach::testing
