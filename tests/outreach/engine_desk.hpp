#pragma once
// A desk store for the outreach engine: the schema of a real start, the fake clock, an
// application handle that records events, the one mail account at Dovecot with a chosen SMTP
// server, and short ways to write leads, sequences and touches and to run one engine pass with
// the desk's own send path, watched at its seam.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "batch_desk.hpp"
#include "mail/compose/send_command.hpp"
#include "outreach/engine_pass.hpp"
#include "outreach_desk.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach::testing {

// What the seam was handed, one entry per send attempt.
struct SeenSend {
  std::string from;
  mail::compose::OutgoingMail mail;
};

struct EngineDesk : BatchDesk {
  std::shared_ptr<testkit::MemoryCredentialStore> secrets =
      std::make_shared<testkit::MemoryCredentialStore>();
  std::vector<SeenSend> seen;
  // Runs inside the seam before the real send; a test acts here while a mail is in flight.
  std::function<void(const mail::compose::OutgoingMail&)> during_send;

  EngineDesk() {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets);
    secrets->put(accounts::kMailSecretService, testkit::Dovecot::user(), testkit::Dovecot::password());
  }
  ~EngineDesk() { accounts::install_credential_store(nullptr); }

  static std::string me() { return testkit::Dovecot::user(); }

  // The account (id 1, the desk's mailbox for outreach) sending through `smtp_port`.
  void account(std::uint16_t imap_port, std::uint16_t smtp_port) {
    exec(loopback_account_insert(me(), imap_port, smtp_port));
    exec("INSERT INTO settings (key, value) VALUES ('outreach_from', " + sql_text(me()) + ")");
  }
  void setting(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES (" + sql_text(key) + ", " + sql_text(value) +
         ")");
  }
  void lead(std::int64_t id, const std::string& email, const std::string& name = "Anna",
            const std::string& company = "", const std::string& agent = "") {
    exec("INSERT INTO leads (id, email, name, company, agent_id) VALUES (" + std::to_string(id) + ", " +
         sql_text(email) + ", " + sql_text(name) + ", " + sql_text(company) + ", " + sql_text(agent) + ")");
  }
  void sequence(std::int64_t id, std::int64_t lead_id, const std::string& status = "active") {
    exec("INSERT INTO sequences (id, lead_id, pathway, status) VALUES (" + std::to_string(id) + ", " +
         std::to_string(lead_id) + ", 'fairs', '" + status + "')");
  }
  // A touch; answers its id.
  std::int64_t touch(std::int64_t seq, int step, std::int64_t send_at, const std::string& subject = "Samples",
                     const std::string& body = "Hi {{first_name}},\n\nOur list.",
                     const std::string& status = "scheduled") {
    return db::lock_db(*store, [&](db::Connection& c) {
      db::Statement s = c.prepare(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at) "
          "VALUES "
          "(?1, ?2, 0, ?3, ?4, ?5, ?6)");
      s.bind_all(seq, step, subject, body, status, send_at);
      s.run();
      return c.last_insert_rowid();
    });
  }
  // A touch sent at `at` from `from`.
  std::int64_t sent_touch(std::int64_t seq, int step, std::int64_t at, const std::string& from,
                          const std::string& subject = "Samples", const std::string& message_id = "") {
    const std::int64_t id = touch(seq, step, at, subject, "b", "sent");
    exec("UPDATE sequence_touches SET sent_at=" + std::to_string(at) + ", sent_from=" + sql_text(from) +
         ", message_id=" + sql_text(message_id) + " WHERE id=" + std::to_string(id));
    return id;
  }
  // One sequence of one due touch for a new lead `id` at `email`.
  std::int64_t due(std::int64_t id, const std::string& email, const std::string& subject = "Samples") {
    lead(id, email);
    sequence(id, id);
    return touch(id, 1, now() - 60, subject);
  }
  std::int64_t now() const { return core::unix_seconds_now(); }
  std::string touch_row(std::int64_t id) {
    return select(
               "SELECT status, attempts, COALESCE(last_error,''), retry_after FROM sequence_touches WHERE "
               "id=" +
               std::to_string(id))
        .at(0);
  }
  std::string status_of_sequence(std::int64_t id) {
    return select("SELECT status FROM sequences WHERE id=" + std::to_string(id)).at(0);
  }

  // The desk's send path with its Sent copy left out, every attempt recorded at the seam.
  TouchSending sending() {
    TouchSending out = desk_touch_sending(*app);
    out.services.file_sent_copy = nullptr;
    out.send = [this, real = out.send](const mail::compose::SendAccount& account,
                                       const mail::compose::OutgoingMail& mail,
                                       const mail::compose::SendServices& services) {
      {
        std::lock_guard<std::mutex> g(seen_mutex);
        seen.push_back({account.email, mail});
      }
      if (during_send) during_send(mail);
      return real(account, mail, services);
    };
    return out;
  }
  bool tick() { return run_outreach_tick(*app, sending()); }
  // A pass whose sends stop at the seam: each is taken as accepted, nothing is connected.
  bool stub_tick() {
    TouchSending out = sending();
    out.send = [this](const mail::compose::SendAccount& account, const mail::compose::OutgoingMail& mail,
                      const mail::compose::SendServices&) {
      std::size_t n = 0;
      {
        std::lock_guard<std::mutex> g(seen_mutex);
        seen.push_back({account.email, mail});
        n = seen.size();
      }
      if (during_send) during_send(mail);
      return "<stub" + std::to_string(n) + "@desk.test>";
    };
    return run_outreach_tick(*app, out);
  }
  std::vector<std::string> seen_subjects() {
    std::vector<std::string> out;
    for (const SeenSend& s : seen) out.push_back(s.mail.subject);
    return out;
  }

  std::mutex seen_mutex;
};

// A header's value in a delivered message, or "(none)".
inline std::string header_of(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = message.find(key);
  if (at == std::string::npos) return "(none)";
  const std::size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

}  // namespace taveno::outreach::testing
