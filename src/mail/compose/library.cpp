/*
 * Stores what the compose window reuses: signatures, text templates and pinned files, each in a
 * table of its own. A save either updates the row its id names or inserts a new one, and answers
 * the id; pinning always inserts. Every store function does its SQL inside db::lock_db, and the
 * three removals share one helper. The `_command` functions only read the page's arguments, call
 * the matching store function and shape its result as JSON, with null for a removal.
 */
#include "mail/compose/library.hpp"

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "db/db.hpp"
#include "db/json_list.hpp"
#include "db/sqlite.hpp"

namespace taveno::mail::compose {
namespace {

// Shared by the three removals. `sql` must be a statement with the row id as its only parameter,
// ?1. An id that matches no row deletes nothing and is no error.
void delete_by_id(db::Db& db, const char* sql, std::int64_t id) {
  db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare(sql);
    stmt.bind_all(id);
    stmt.run();
  });
}

}  // namespace

std::int64_t save_signature(db::Db& db, const db::SaveSignature& input) {
  return db::lock_db(db, [&](db::Connection& conn) -> std::int64_t {
    // Any id that is present means an update here, even 0; only a missing id inserts.
    // save_template draws that line differently.
    if (input.id) {
      db::Statement update =
          conn.prepare("UPDATE signatures SET account_id=?1, lang=?2, name=?3, html=?4 WHERE id=?5");
      update.bind_all(input.account_id, input.lang, input.name, input.html, *input.id);
      update.run();
      return *input.id;
    }
    db::Statement insert =
        conn.prepare("INSERT INTO signatures (account_id, lang, name, html) VALUES (?1,?2,?3,?4)");
    insert.bind_all(input.account_id, input.lang, input.name, input.html);
    insert.run();
    // Read before the lock is given up, since another insert on this connection would change the
    // answer.
    return conn.last_insert_rowid();
  });
}

std::vector<db::SignatureDto> list_signatures(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_signatures(conn); });
}

void delete_signature(db::Db& db, std::int64_t id) {
  delete_by_id(db, "DELETE FROM signatures WHERE id = ?1", id);
}

std::int64_t save_template(db::Db& db, std::optional<std::int64_t> id, const std::string& name,
                           const std::string& subject, const std::string& body) {
  return db::lock_db(db, [&](db::Connection& conn) -> std::int64_t {
    // Only a positive id updates. A missing id, 0 or a negative one inserts a new template: id 5
    // rewrites row 5, id 0 adds a row and answers its new id.
    if (id && *id > 0) {
      db::Statement update = conn.prepare(
          "UPDATE templates SET name=?1, subject=?2, body=?3, updated_at=strftime('%s','now') WHERE id=?4");
      update.bind_all(name, subject, body, *id);
      update.run();
      return *id;
    }
    db::Statement insert = conn.prepare("INSERT INTO templates (name, subject, body) VALUES (?1,?2,?3)");
    insert.bind_all(name, subject, body);
    insert.run();
    return conn.last_insert_rowid();
  });
}

std::vector<db::TemplateDto> list_templates(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_templates(conn); });
}

void delete_template(db::Db& db, std::int64_t id) {
  delete_by_id(db, "DELETE FROM templates WHERE id=?1", id);
}

std::int64_t pin_file(db::Db& db, const std::string& filename, const std::string& mime,
                      const std::string& data_b64) {
  // Works out the size from the base64 length without decoding, as four characters carry three
  // bytes: 8000 characters give 6000. Multiplying before dividing matters for integers: 10 * 3 / 4
  // is 7, while 10 / 4 * 3 would be 6.
  const std::int64_t size = static_cast<std::int64_t>(data_b64.size()) * 3 / 4;
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement insert =
        conn.prepare("INSERT INTO pinned_files (filename, mime, size, data_b64) VALUES (?1,?2,?3,?4)");
    insert.bind_all(filename, mime, size, data_b64);
    insert.run();
    return conn.last_insert_rowid();
  });
}

std::vector<db::PinnedFileDto> list_pinned_files(db::Db& db) {
  return db::lock_db(db, [](db::Connection& conn) { return db::query_pinned_files(conn); });
}

db::AttachmentInput get_pinned_file(db::Db& db, std::int64_t id) {
  return db::lock_db(db, [&](db::Connection& conn) {
    db::Statement stmt = conn.prepare("SELECT filename, mime, data_b64 FROM pinned_files WHERE id=?1");
    stmt.bind_all(id);
    // Unlike a removal, reading an id that is not there is an error, as there is no file to hand
    // back.
    if (!stmt.step()) throw core::AppError::db("Query returned no rows");
    // The fields are filled by position, so the column order of the SELECT must stay filename,
    // mime, data_b64.
    return db::AttachmentInput{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)};
  });
}

void unpin_file(db::Db& db, std::int64_t id) {
  delete_by_id(db, "DELETE FROM pinned_files WHERE id=?1", id);
}

nlohmann::ordered_json save_signature_command(const core::Args& args, core::Ctx& ctx) {
  return save_signature(ctx.db(), args.record<db::SaveSignature>("input"));
}

nlohmann::ordered_json list_signatures_command(const core::Args&, core::Ctx& ctx) {
  return db::json_list(list_signatures(ctx.db()));
}

nlohmann::ordered_json delete_signature_command(const core::Args& args, core::Ctx& ctx) {
  delete_signature(ctx.db(), args.integer("id"));
  return nullptr;
}

nlohmann::ordered_json save_template_command(const core::Args& args, core::Ctx& ctx) {
  // `id` is optional for the page: without it save_template adds a new template.
  return save_template(ctx.db(), args.opt_integer("id"), args.text("name"), args.text("subject"),
                       args.text("body"));
}

nlohmann::ordered_json list_templates_command(const core::Args&, core::Ctx& ctx) {
  return db::json_list(list_templates(ctx.db()));
}

nlohmann::ordered_json delete_template_command(const core::Args& args, core::Ctx& ctx) {
  delete_template(ctx.db(), args.integer("id"));
  return nullptr;
}

nlohmann::ordered_json pin_file_command(const core::Args& args, core::Ctx& ctx) {
  return pin_file(ctx.db(), args.text("filename"), args.text("mime"), args.text("dataB64"));
}

nlohmann::ordered_json list_pinned_files_command(const core::Args&, core::Ctx& ctx) {
  return db::json_list(list_pinned_files(ctx.db()));
}

nlohmann::ordered_json get_pinned_file_command(const core::Args& args, core::Ctx& ctx) {
  return db::write_json_record(get_pinned_file(ctx.db(), args.integer("id")));
}

nlohmann::ordered_json unpin_file_command(const core::Args& args, core::Ctx& ctx) {
  unpin_file(ctx.db(), args.integer("id"));
  return nullptr;
}

}  // namespace taveno::mail::compose
