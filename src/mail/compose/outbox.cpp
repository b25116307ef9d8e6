#include "mail/compose/outbox.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/address_list.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "db/send_handovers.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/stored_attachments.hpp"

namespace taveno::mail::compose {
namespace {

constexpr const char* kOutboxRoad = "outbox";

void mark_failed(db::Connection& conn, std::int64_t id, const std::string& error) {
  db::Statement stmt = conn.prepare("UPDATE outbox SET status='failed', error=?2 WHERE id=?1");
  stmt.bind_all(id, error);
  stmt.run();
}

// After the first step a poisoned lock only skips the statement: the row then stays 'sending'
// until the next start sorts it by its hand-over record ('failed' with one, else 'pending').
template <class F>
void unless_poisoned(db::Db& db, F&& f) {
  try {
    db::lock_db(db, std::forward<F>(f));
  } catch (const core::AppError&) {
  }
}

}  // namespace

void ensure_outbox_table(db::Connection& conn) {
  conn.exec(db::sql::kCreateOutbox);
  // The base shape predates sender aliases; the start-up step adds the column the same way.
  if (!db::has_column(conn, "outbox", "from_alias")) {
    try {
      conn.exec("ALTER TABLE outbox ADD COLUMN from_alias TEXT");
    } catch (const core::AppError&) {
      // Tried again at the next call.
    }
  }
  conn.exec(db::sql::kCreateIdxOutboxDue);
}

std::int64_t schedule_message(db::Db& db, const db::SendInput& input, std::int64_t send_at) {
  const std::string json = attachments_for_storing(input.attachments);
  return db::lock_db(db, [&](db::Connection& conn) {
    ensure_outbox_table(conn);
    db::Statement insert = conn.prepare(
        "INSERT INTO outbox (account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, "
        "attachments_json, send_at, status, from_alias) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'pending',?11)");
    insert.bind_all(input.account_id, input.to, input.cc, input.bcc, input.subject, input.body, input.html,
                    input.in_reply_to, json, send_at, input.from_alias);
    insert.run();
    return conn.last_insert_rowid();
  });
}

void cancel_outbox(db::Db& db, std::int64_t id) {
  db::lock_db(db, [&](db::Connection& conn) {
    ensure_outbox_table(conn);
    db::Statement remove = conn.prepare("DELETE FROM outbox WHERE id = ?1 AND status != 'sending'");
    remove.bind_all(id);
    remove.run();
  });
}

std::vector<db::OutboxDto> list_outbox(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) {
    ensure_outbox_table(conn);
    return db::query_outbox(conn);
  });
}

bool send_due_outbox_row(const SendHooks& hooks, db::Db& db, core::AppHandle& app,
                         const db::DueOutboxRow& row) {
  std::optional<SendAccount> account;
  try {
    account = db::lock_db(db, [&](db::Connection& conn) -> std::optional<SendAccount> {
      try {
        if (!hooks.load_account) throw core::AppError::other("sending mail is not available yet");
        return hooks.load_account(conn, row.account_id);
      } catch (const core::AppError& e) {
        mark_failed(conn, row.id, e.text());
        return std::nullopt;
      }
    });
  } catch (const core::AppError&) {
    return false;  // poisoned: the row is left as it is
  }
  if (!account) return false;

  db::AttachmentsDecode files = db::parse_attachments_json(row.attachments_json);
  if (std::holds_alternative<db::AttachmentsUndecodable>(files)) {
    unless_poisoned(
        db, [&](db::Connection& conn) { mark_failed(conn, row.id, kOutboxAttachmentsUnreadableText); });
    return false;
  }

  OutgoingMail mail;
  mail.to = row.to_addrs;
  mail.subject = row.subject;
  mail.body = row.body;
  mail.attachments = std::get<std::vector<db::AttachmentInput>>(std::move(files));
  mail.cc = row.cc;
  mail.bcc = row.bcc;
  mail.html = row.html;
  mail.in_reply_to = row.in_reply_to;
  mail.from_alias = row.from_alias;

  // The hand-over record tells the next start that this row's mail may have reached the
  // server (it then shows as failed rather than going out again); it leaves with the outcome.
  SendServices services = hooks.services;
  services.at_end_of_data = [&](const std::string& message_id) {
    db::lock_db(db, [&](db::Connection& conn) {
      db::record_send_handover(conn, kOutboxRoad, row.id, message_id, account->email,
                               core::unix_seconds_now());
    });
  };
  std::string message_id;
  try {
    message_id = send_mail_smtp(*account, mail, services);
  } catch (const core::AppError& e) {
    unless_poisoned(db, [&](db::Connection& conn) {
      mark_failed(conn, row.id, e.text());
      db::clear_send_handover(conn, kOutboxRoad, row.id);
    });
    return false;
  }

  unless_poisoned(db, [&](db::Connection& conn) {
    db::Statement remove = conn.prepare("DELETE FROM outbox WHERE id=?1");
    remove.bind_all(row.id);
    remove.run();
    db::clear_send_handover(conn, kOutboxRoad, row.id);
  });
  after_accepted_send(hooks, db, app, account->id, message_id, mail,
                      "outbox: id=" + std::to_string(row.id) + " ");
  return true;
}

bool send_due_outbox_row(db::Db& db, core::AppHandle& app, const db::DueOutboxRow& row) {
  std::shared_ptr<SendHooks> holder;
  return send_due_outbox_row(published_send_hooks(app, holder), db, app, row);
}

std::int64_t release_held_outbox(db::Connection& conn, std::int64_t account_id) {
  struct Held {
    std::int64_t id = 0;
    std::string to, subject;
    std::int64_t since = 0;
  };
  std::vector<Held> held;
  {
    db::Statement read = conn.prepare(
        "SELECT id, to_addrs, subject, COALESCE(MIN(created_at, send_at), 0) FROM outbox WHERE account_id=?1 AND "
        "status='held'");
    read.bind_all(account_id);
    while (read.step())
      held.push_back({read.column_int(0), read.column_text(1), read.column_text(2), read.column_int(3)});
  }
  std::int64_t released = 0;
  for (const Held& row : held) {
    const std::vector<core::NamedAddress> to = core::split_address_list(row.to);
    bool in_sent = false;
    if (!to.empty()) {
      // Ten minutes of slack for a clock that was set differently when it went.
      db::Statement sent = conn.prepare(
          "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND folder='SENT' AND "
          "instr(lower(COALESCE(to_addrs,'')), ?2) > 0 AND lower(trim(COALESCE(subject,''))) = lower(trim(?3)) "
          "AND COALESCE(date_ts,0) >= ?4 - 600)");
      sent.bind_all(account_id, to.front().address, row.subject, row.since);
      in_sent = sent.step() && sent.column_int(0) == 1;
    }
    if (in_sent) {
      mark_failed(conn, row.id, db::sql::kOutboxSentBeforeRestoreText);
      continue;
    }
    db::Statement release = conn.prepare("UPDATE outbox SET status='pending', error=NULL WHERE id=?1 AND status='held'");
    release.bind_all(row.id);
    release.run();
    released += conn.changes();
  }
  return released;
}

nlohmann::ordered_json schedule_message_command(const core::Args& args, core::Ctx& ctx) {
  return schedule_message(ctx.db(), args.record<db::SendInput>("input"), args.integer("sendAt"));
}

nlohmann::ordered_json cancel_outbox_command(const core::Args& args, core::Ctx& ctx) {
  cancel_outbox(ctx.db(), args.integer("id"));
  return nullptr;
}

nlohmann::ordered_json list_outbox_command(const core::Args&, core::Ctx& ctx) {
  return db::json_list(list_outbox(ctx.db()));
}

}  // namespace taveno::mail::compose
