#include "mail/compose/outbox.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/address_list.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "db/send_handovers.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/mime_writer.hpp"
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
  // The base shape predates sender aliases, Message-IDs given at scheduling and the mark of a
  // held row the page has shown; the start-up step adds the columns the same way.
  for (const auto& [column, type] : {std::pair{"from_alias", "TEXT"}, std::pair{"message_id", "TEXT"},
                                     std::pair{"held_seen", "INTEGER NOT NULL DEFAULT 0"}}) {
    if (db::has_column(conn, "outbox", column)) continue;
    try {
      conn.exec(std::string("ALTER TABLE outbox ADD COLUMN ") + column + " " + type);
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
    // The id the sent message will carry, given now: Sent, a restore and a start after a crash
    // recognise this mail by it, never by its recipient and subject.
    std::string email;
    {
      try {
        db::Statement account = conn.prepare("SELECT email FROM accounts WHERE id = ?1");
        account.bind_all(input.account_id);
        if (account.step()) email = account.column_optional_text(0).value_or("");
      } catch (const core::AppError&) {
        // An address that does not read gives the id the desk's own domain; the send refuses it.
      }
    }
    db::Statement insert = conn.prepare(
        "INSERT INTO outbox (account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, "
        "attachments_json, send_at, status, from_alias, message_id) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'pending',?11,?12)");
    insert.bind_all(input.account_id, input.to, input.cc, input.bcc, input.subject, input.body, input.html,
                    input.in_reply_to, json, send_at, input.from_alias, make_message_id(email));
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
    std::vector<db::OutboxDto> rows = db::query_outbox(conn);
    // What a restore held is let go only after the person has had it in front of them.
    conn.exec("UPDATE outbox SET held_seen=1 WHERE status='held' AND held_seen=0");
    return rows;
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
  mail.message_id = row.message_id;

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
    std::string message_id;
  };
  std::vector<Held> held;
  {
    // A row the page has not shown yet stays held, so the person sees it before it can go; a row
    // without a Message-ID (scheduled before mail got one at scheduling) cannot be told from an
    // earlier mail to the same person with the same subject, and one held because the replaced
    // store could not be read may have gone without a trace in Sent: only the person lets those go.
    db::Statement read = conn.prepare(
        "SELECT id, message_id FROM outbox WHERE account_id=?1 AND status='held' AND held_seen=1 AND "
        "COALESCE(message_id,'') <> '' AND error=?2");
    read.bind_all(account_id, std::string(db::sql::kOutboxHeldAfterRestoreText));
    while (read.step()) held.push_back({read.column_int(0), read.column_text(1)});
  }
  std::int64_t released = 0;
  for (const Held& row : held) {
    bool went = false;
    {
      db::Statement sent = conn.prepare(
          "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND folder='SENT' AND message_id IN "
          "(?2, trim(?2,'<>'))) OR EXISTS(SELECT 1 FROM sent_record WHERE message_id=?2)");
      sent.bind_all(account_id, row.message_id);
      went = sent.step() && sent.column_int(0) == 1;
    }
    if (went) {
      mark_failed(conn, row.id, db::sql::kOutboxSentBeforeRestoreText);
      continue;
    }
    db::Statement release =
        conn.prepare("UPDATE outbox SET status='pending', error=NULL WHERE id=?1 AND status='held'");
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
