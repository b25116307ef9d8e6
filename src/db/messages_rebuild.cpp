#include "db/messages_rebuild.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"

namespace taveno::db {
namespace {

constexpr std::array<std::string_view, 3> kBulkyColumns = {"body_text", "body_html", "embedding"};

bool same_name(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

bool is_bulky(std::string_view column) {
  return std::any_of(kBulkyColumns.begin(), kBulkyColumns.end(),
                     [&](std::string_view b) { return same_name(b, column); });
}

std::vector<std::string> column_names(Connection& conn) {
  Statement stmt = conn.prepare("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(0));
  return names;
}

// True when no other column stands after a bulky one.
bool bulky_already_last(const std::vector<std::string>& names) {
  bool seen_bulky = false;
  for (const std::string& name : names) {
    if (is_bulky(name)) {
      seen_bulky = true;
    } else if (seen_bulky) {
      return false;
    }
  }
  return true;
}

// The pieces of a CREATE TABLE's list between its top-level commas, each trimmed.
std::vector<std::string> definitions_of(std::string_view create) {
  const std::size_t open = create.find('(');
  const std::size_t close = create.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    throw core::AppError::db("unreadable definition of messages");
  const std::string_view body = create.substr(open + 1, close - open - 1);
  std::vector<std::string> pieces;
  std::string piece;
  int depth = 0;
  char quote = 0;
  for (char c : body) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.emplace_back(core::trim_white_space(piece));
      piece.clear();
      continue;
    }
    piece += c;
  }
  pieces.emplace_back(core::trim_white_space(piece));
  return pieces;
}

// The column a definition names, unquoted; "" for a table constraint.
std::string defined_column(const std::string& definition) {
  std::string name;
  if (!definition.empty() && (definition[0] == '"' || definition[0] == '`' || definition[0] == '[')) {
    const char end = definition[0] == '[' ? ']' : definition[0];
    const std::size_t stop = definition.find(end, 1);
    return stop == std::string::npos ? "" : definition.substr(1, stop - 1);
  }
  for (char c : definition) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') break;
    name += c;
  }
  for (std::string_view keyword : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"}) {
    if (same_name(name, keyword)) return "";
  }
  return name;
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void rebuild(Connection& conn, const std::vector<std::string>& definitions) {
  std::vector<std::string> columns, bulky, constraints;
  for (const std::string& d : definitions) {
    const std::string column = defined_column(d);
    if (column.empty()) {
      constraints.push_back(d);
    } else if (is_bulky(column)) {
      bulky.push_back(d);
    } else {
      columns.push_back(d);
    }
  }
  std::sort(bulky.begin(), bulky.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& d) {
      const std::string c = defined_column(d);
      return std::find_if(kBulkyColumns.begin(), kBulkyColumns.end(),
                          [&](std::string_view k) { return same_name(k, c); }) -
             kBulkyColumns.begin();
    };
    return rank(a) < rank(b);
  });
  std::string create = "CREATE TABLE messages_new (";
  std::string list;
  bool first = true;
  for (const auto* group : {&columns, &bulky, &constraints}) {
    for (const std::string& d : *group) {
      create += (first ? "" : ", ") + d;
      first = false;
      if (group != &constraints) list += (list.empty() ? "" : ", ") + sql_name(defined_column(d));
    }
  }
  create += ")";

  // Indexes and triggers go with the old table; they are made again, as they were, on the new.
  std::vector<std::string> dependants;
  {
    Statement stmt = conn.prepare(
        "SELECT sql FROM sqlite_master WHERE tbl_name = 'messages' AND type IN ('index', 'trigger') AND sql "
        "IS NOT NULL ORDER BY type, name");
    while (stmt.step()) dependants.push_back(stmt.column_text(0));
  }
  conn.exec("DROP TABLE IF EXISTS messages_new");
  conn.exec(create);
  conn.exec("INSERT INTO messages_new (" + list + ") SELECT " + list + " FROM messages");
  conn.exec("DROP TABLE messages");
  conn.exec("ALTER TABLE messages_new RENAME TO messages");
  for (const std::string& sql : dependants) conn.exec(sql);
}

}  // namespace

void put_bulky_message_columns_last(Connection& conn) {
  std::vector<std::string> definitions;
  try {
    if (bulky_already_last(column_names(conn))) return;
    Statement stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
    if (!stmt.step()) return;
    definitions = definitions_of(stmt.column_text(0));
  } catch (const core::AppError& e) {
    core::append_debug_log("messages: column order not checked: " + e.text());
    return;
  }
  // Off around the rebuild: dropping the old table would otherwise delete its rows one by one
  // for the foreign keys, and the rename would rewrite what other tables and views say of
  // messages, which must keep naming it as they do.
  conn.exec("PRAGMA foreign_keys=OFF");
  conn.exec("PRAGMA legacy_alter_table=ON");
  std::int64_t rows = 0;
  bool done = false;
  try {
    Transaction tx(conn);
    rebuild(conn, definitions);
    {
      Statement count = conn.prepare("SELECT count(*) FROM messages");
      if (count.step()) rows = count.column_int(0);
    }
    tx.commit();
    done = true;
  } catch (const core::AppError& e) {
    conn.rollback_if_open();
    core::append_debug_log(
        "messages: rebuild with the bulky columns last failed, the table stays as it was: " + e.text());
  }
  conn.exec("PRAGMA legacy_alter_table=OFF");
  conn.exec("PRAGMA foreign_keys=ON");
  // A new store is rebuilt at once, while its table is still empty: nothing to say then.
  if (!done || rows == 0) return;
  // The copy went through the write-ahead log as a whole; nothing else uses the store yet.
  conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)").run();
  core::append_debug_log("messages: rebuilt with the bulky columns last (" + std::to_string(rows) + " rows)");
}

}  // namespace taveno::db
