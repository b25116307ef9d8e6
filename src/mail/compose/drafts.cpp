#include "mail/compose/drafts.hpp"

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/migrations.hpp"
#include "db/rows_attachments.hpp"
#include "db/schema.hpp"
#include "db/schema_sql.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/stored_attachments.hpp"

namespace taveno::mail::compose {
namespace {

// The columns of DraftHead, then updated_at.
constexpr const char* kDraftHeadColumns =
    "id, account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, updated_at";

DraftHead read_head(const db::Statement& row) {
  DraftHead d;
  d.id = row.column_int(0);
  d.account_id = row.column_optional_int(1);
  d.to = row.column_text(2);
  d.cc = row.column_optional_text(3);
  d.bcc = row.column_optional_text(4);
  d.subject = row.column_text(5);
  d.body = row.column_text(6);
  d.html = row.column_optional_text(7);
  d.in_reply_to = row.column_optional_text(8);
  return d;
}

nlohmann::ordered_json or_null(const auto& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json head_json(const DraftHead& d) {
  nlohmann::ordered_json out;
  out["id"] = d.id;
  out["account_id"] = or_null(d.account_id);
  out["to"] = d.to;
  out["cc"] = or_null(d.cc);
  out["bcc"] = or_null(d.bcc);
  out["subject"] = d.subject;
  out["body"] = d.body;
  out["html"] = or_null(d.html);
  out["in_reply_to"] = or_null(d.in_reply_to);
  return out;
}

db::Statement one_draft_row(db::Connection& conn, const std::string& columns, std::int64_t id) {
  db::Statement stmt = conn.prepare("SELECT " + columns + " FROM drafts WHERE id=?1");
  stmt.bind_all(id);
  if (!stmt.step()) throw core::AppError::db("Query returned no rows");
  return stmt;
}

// An unreadable stored list opens as no attachments; the window then never saves that draft
// without them (see save_draft), so reading it as empty here loses nothing.
std::vector<db::AttachmentInput> readable_or_none(const db::Statement& row, int column) {
  std::optional<std::string> stored;
  try {
    stored = row.column_optional_text(column);
  } catch (const core::AppError&) {
    return {};
  }
  if (!stored) return {};
  db::AttachmentsDecode decoded = db::parse_attachments_json(*stored);
  if (auto* list = std::get_if<std::vector<db::AttachmentInput>>(&decoded)) return std::move(*list);
  return {};
}

// True when the draft's stored list does not decode (or is not text at all).
bool stored_list_unreadable(db::Connection& conn, std::int64_t id) {
  db::Statement stmt = conn.prepare("SELECT attachments_json FROM drafts WHERE id=?1");
  stmt.bind_all(id);
  if (!stmt.step()) return false;  // the update below finds no row and answers draft_gone
  std::optional<std::string> stored;
  try {
    stored = stmt.column_optional_text(0);
  } catch (const core::AppError&) {
    return true;
  }
  return !stored || std::holds_alternative<db::AttachmentsUndecodable>(db::parse_attachments_json(*stored));
}

}  // namespace

void ensure_drafts_table(db::Connection& conn) {
  conn.exec(db::sql::kCreateDrafts);
  if (!db::has_column(conn, "drafts", "author")) {
    try {
      conn.exec("ALTER TABLE drafts ADD COLUMN author TEXT");
    } catch (const core::AppError&) {
      // Tried again at the next call; a draft without the column is the person's.
    }
  }
  db::ensure_drafts_gone_table(conn);
}

bool record_draft_gone(db::Connection& conn, std::int64_t id, const std::string& outcome,
                       const std::optional<std::string>& message_id) {
  std::optional<std::string> author;
  std::optional<std::string> subject;
  {
    db::Statement stmt = conn.prepare("SELECT author, subject FROM drafts WHERE id = ?1");
    stmt.bind_all(id);
    if (!stmt.step()) return false;
    author = stmt.column_optional_text(0);
    subject = stmt.column_optional_text(1);
  }
  std::optional<std::string> sent_id;
  if (message_id) {
    const std::string_view trimmed = core::trim_white_space(*message_id);
    if (!trimmed.empty()) sent_id = std::string(trimmed);
  }
  db::Statement insert = conn.prepare(
      "INSERT OR REPLACE INTO drafts_gone (id, outcome, message_id, at, author, subject) "
      "VALUES (?1, ?2, ?3, strftime('%s','now'), ?4, ?5)");
  insert.bind_all(id, outcome, sent_id, author, subject);
  insert.run();
  return true;
}

nlohmann::ordered_json to_json(const DraftFull& d) {
  nlohmann::ordered_json out = head_json(d.head);
  out["attachments"] = db::write_json_record(d.attachments);
  out["updated_at"] = d.updated_at;
  return out;
}

nlohmann::ordered_json to_json(const DraftText& d) {
  nlohmann::ordered_json out = head_json(d.head);
  out["attachments"] = db::json_list(d.attachments);
  out["attach_count"] = static_cast<std::int64_t>(d.attachments.size());
  out["updated_at"] = d.updated_at;
  return out;
}

std::int64_t save_draft(db::Db& db, const db::DraftInput& input) {
  const std::string json = attachments_for_storing(input.attachments);
  return db::lock_db(db, [&](db::Connection& conn) -> std::int64_t {
    ensure_drafts_table(conn);
    if (!input.id) {
      db::Statement insert = conn.prepare(
          "INSERT INTO drafts (account_id, to_addrs, cc, bcc, subject, body, html, in_reply_to, "
          "attachments_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
      insert.bind_all(input.account_id, input.to, input.cc, input.bcc, input.subject, input.body, input.html,
                      input.in_reply_to, json);
      insert.run();
      return conn.last_insert_rowid();
    }
    const std::int64_t id = *input.id;
    // A window that opened this draft could not read its files and so sends none; writing "[]"
    // would lose them for good. Files the input brings are the person's own edit and are written.
    const bool keep_stored = input.attachments.empty() && stored_list_unreadable(conn, id);
    db::Statement update = conn.prepare(
        "UPDATE drafts SET account_id=?1, to_addrs=?2, cc=?3, bcc=?4, subject=?5, body=?6, html=?7, "
        "in_reply_to=?8, attachments_json=CASE WHEN ?11 THEN attachments_json ELSE ?9 END, "
        "updated_at=strftime('%s','now') WHERE id=?10");
    update.bind_all(input.account_id, input.to, input.cc, input.bcc, input.subject, input.body, input.html,
                    input.in_reply_to, json, id, static_cast<std::int64_t>(keep_stored));
    update.run();
    if (conn.changes() == 0) throw core::AppError::refused(kDraftGoneText);
    if (keep_stored) {
      core::log_throttled("drafts-kept-attachments-" + std::to_string(id),
                          "drafts: draft " + std::to_string(id) +
                              " has an attachment list that could not be read; it was kept as stored");
    }
    return id;
  });
}

DraftFull get_draft(db::Db& db, std::int64_t id) {
  return db::lock_db(db, [&](db::Connection& conn) {
    ensure_drafts_table(conn);
    const db::Statement row = one_draft_row(conn, std::string(kDraftHeadColumns) + ", attachments_json", id);
    return DraftFull{read_head(row), readable_or_none(row, 10), row.column_int(9)};
  });
}

std::vector<db::DraftListItem> list_drafts(db::Db& db) {
  db::lock_db(db, [](db::Connection& conn) { ensure_drafts_table(conn); });
  // Counting a draft's attachments reads their stored text, tens of megabytes for large files:
  // read beside the store lock, on a reading connection.
  return db::read_db(db, [](db::Connection& conn) { return db::query_draft_list(conn); });
}

void delete_draft(db::Db& db, std::int64_t id, const std::optional<std::string>& outcome,
                  const std::optional<std::string>& message_id) {
  // Exactly "sent": the page sends "discarded" for every other removal, and anything else is
  // the person's removal too.
  const bool sent = outcome && *outcome == "sent";
  db::lock_db(db, [&](db::Connection& conn) {
    ensure_drafts_table(conn);
    record_draft_gone(conn, id, sent ? "sent" : "deleted_by_person", sent ? message_id : std::nullopt);
    db::Statement remove = conn.prepare("DELETE FROM drafts WHERE id=?1");
    remove.bind_all(id);
    remove.run();
  });
}

DraftText get_draft_text(db::Db& db, std::int64_t id) {
  const auto read = [&](db::Connection& conn) {
    DraftText d;
    {
      const db::Statement row = one_draft_row(conn, kDraftHeadColumns, id);
      d.head = read_head(row);
      d.updated_at = row.column_int(9);
    }
    d.attachments = db::query_draft_attachments(conn, id);
    return d;
  };
  // The attachments are read whole to name and size them, tens of megabytes for a large one:
  // on a reading connection, beside the store lock. A store whose drafts table is older than
  // this desk, or a draft that is not there, is answered under the lock as before.
  try {
    return db::read_db(db, read);
  } catch (const core::AppError&) {
    return db::lock_db(db, [&](db::Connection& conn) {
      ensure_drafts_table(conn);
      return read(conn);
    });
  }
}

std::vector<db::AttachmentInput> get_draft_attachments(db::Db& db, std::int64_t id) {
  return db::lock_db(db, [&](db::Connection& conn) {
    ensure_drafts_table(conn);
    const db::Statement row = one_draft_row(conn, "attachments_json", id);
    return readable_or_none(row, 0);
  });
}

nlohmann::ordered_json save_draft_command(const core::Args& args, core::Ctx& ctx) {
  return save_draft(ctx.db(), args.record<db::DraftInput>("input"));
}

nlohmann::ordered_json get_draft_command(const core::Args& args, core::Ctx& ctx) {
  return to_json(get_draft(ctx.db(), args.integer("id")));
}

nlohmann::ordered_json list_drafts_command(const core::Args&, core::Ctx& ctx) {
  return db::json_list(list_drafts(ctx.db()));
}

nlohmann::ordered_json delete_draft_command(const core::Args& args, core::Ctx& ctx) {
  delete_draft(ctx.db(), args.integer("id"), args.opt_text("outcome"), args.opt_text("messageId"));
  return nullptr;
}

nlohmann::ordered_json get_draft_text_command(const core::Args& args, core::Ctx& ctx) {
  return to_json(get_draft_text(ctx.db(), args.integer("id")));
}

nlohmann::ordered_json get_draft_attachments_command(const core::Args& args, core::Ctx& ctx) {
  return db::write_json_record(get_draft_attachments(ctx.db(), args.integer("id")));
}

}  // namespace taveno::mail::compose
