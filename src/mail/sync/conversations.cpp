/*
 * Answers two store queries, the conversation rows of one folder and address suggestions, and
 * provides three cursors that hand out accounts, people and addresses one at a time. Both queries
 * run on a reading connection through db::read_db, and the command functions at the end only fill
 * in default arguments and turn the results into JSON. A cursor keeps its position in at_ and
 * returns nullopt once its input is used up. PersonCandidates and ParsedAddresses hold references
 * to the caller's containers, which must outlive them and stay unchanged while they are read.
 */
#include "mail/sync/conversations.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/command_args.hpp"
#include "core/mail_text.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/sync/folder_sync.hpp"

namespace taveno::mail::sync {

// Grouping walks every row of the folder, growing with it: read beside the store lock, on a
// reading connection, so a large folder stalls no other use of the store.
std::vector<db::MessageDto> list_conversations(db::Db& db, const std::string& folder,
                                               std::optional<std::int64_t> account_id, std::int64_t limit) {
  return db::read_db(db, [&](db::Connection& conn) {
    // Without an account the name is compared as given, so the caller must already pass the local
    // key, such as "SENT".
    const std::string local = account_id ? local_folder_name(conn, *account_id, folder) : folder;
    // Snoozed rows go before ranking: if the newest of three messages is snoozed, the next one
    // represents the conversation and n is 2. A row with neither thread key nor Message-ID gets
    // "uid:" plus its uid and stands alone unless that key recurs, and partitioning by account
    // keeps equal keys of two accounts apart. any_unseen is MIN(seen), so seen values 1, 0, 1 give
    // 0, and it is 1 only when the whole conversation is read. The answered mark comes from the
    // newest message alone. LIMIT counts conversations, not messages.
    db::Statement stmt = conn.prepare(
        "WITH scoped AS ( SELECT id, account_id, folder, uid, message_id, from_name, from_addr, subject, "
        "snippet, "
        "date_ts, seen, flagged, answered, has_attach, to_addrs, cc, COALESCE(invite,0) AS invite, "
        "COALESCE(NULLIF(thread_key,''), NULLIF(message_id,''), 'uid:'||uid) AS tk FROM messages WHERE "
        "folder = ?1 "
        "AND (?2 IS NULL OR account_id = ?2) AND NOT EXISTS (SELECT 1 FROM snoozed s WHERE s.account_id = "
        "messages.account_id AND s.folder = messages.folder AND s.uid = messages.uid) ), ranked AS ( SELECT "
        "*, "
        "ROW_NUMBER() OVER (PARTITION BY account_id, tk ORDER BY date_ts DESC, id DESC) AS rn, COUNT(*)  "
        "OVER "
        "(PARTITION BY account_id, tk) AS n, MIN(seen) OVER (PARTITION BY account_id, tk) AS any_unseen, "
        "MAX(flagged) OVER (PARTITION BY account_id, tk) AS any_flagged, MAX(has_attach) OVER (PARTITION BY "
        "account_id, tk) AS any_attach, MAX(invite) OVER (PARTITION BY account_id, tk) AS any_invite FROM "
        "scoped ) "
        "SELECT id, account_id, folder, uid, COALESCE(message_id,''), COALESCE(NULLIF(from_name,''), "
        "from_addr, ''), "
        "COALESCE(from_addr,''), COALESCE(subject,''), COALESCE(snippet,''), COALESCE(date_ts,0), "
        "any_unseen, "
        "any_flagged, answered, any_attach, COALESCE(to_addrs,''), COALESCE(cc,''), any_invite, tk, n FROM "
        "ranked "
        "WHERE rn = 1 ORDER BY date_ts DESC LIMIT ?3");
    stmt.bind_all(local, account_id, limit);
    // Mail text that is not UTF-8 is listed with replacement characters, never failing the list.
    return db::collect_rows(stmt, [](const db::Statement& row) {
      return db::read_conversation_row(row, db::TextReading::Replacing);
    });
  });
}

std::vector<std::string> contacts(db::Db& db, const std::string& query, std::int64_t limit) {
  std::string pattern = query;
  pattern.erase(std::remove(pattern.begin(), pattern.end(), '%'), pattern.end());
  // "50%" becomes "%50%"; an empty query, or one of percent signs only, becomes "%%" and matches
  // every address.
  pattern = "%" + pattern + "%";
  // A pattern match over every address of the mailbox: read on a reading connection, beside the
  // store lock, so a long query over a large mailbox stops nobody else.
  return db::read_db(db, [&](db::Connection& conn) {
    // The CASE is needed because joining a NULL name with || yields NULL, which LIKE would then
    // drop along with the sender.
    db::Statement stmt = conn.prepare(
        "SELECT DISTINCT addr FROM ( SELECT CASE WHEN from_name IS NOT NULL AND from_name<>'' THEN "
        "from_name||' "
        "<'||from_addr||'>' ELSE from_addr END AS addr FROM messages WHERE from_addr IS NOT NULL AND "
        "from_addr<>'' "
        "UNION SELECT to_addrs AS addr FROM messages WHERE to_addrs IS NOT NULL AND to_addrs<>'' ) WHERE "
        "addr LIKE "
        "?1 ORDER BY addr LIMIT ?2");
    stmt.bind_all(pattern, limit);
    return db::collect_rows(stmt, [](const db::Statement& row) { return row.column_text(0); });
  });
}

std::optional<MailAccount> SearchableAccounts::next_searchable_account() {
  while (at_ < ids_.size()) {
    // The position moves on before the load, so an id that throws is passed over instead of being
    // tried forever.
    const std::int64_t id = ids_[at_++];
    try {
      return load_account(conn_, id);
    } catch (const core::AppError&) {
      // An account deleted meanwhile is simply not searched.
    }
  }
  return std::nullopt;
}

std::optional<db::PersonDto> PersonCandidates::next_person_candidate() {
  while (at_ < gathered_.size()) {
    const Correspondent& person = gathered_[at_++];
    if (own_.contains(person.address) || hidden_.contains(person.address)) continue;
    if (core::is_automated_sender(person.address)) continue;
    // Only the name is lowered here; the address is compared as stored, so an address or query
    // holding capitals would miss its match.
    if (!query_.empty() && person.address.find(query_) == std::string::npos &&
        core::unicode_lower(person.name).find(query_) == std::string::npos) {
      continue;
    }
    // Three received and two sent messages give a count of 5; a person without a name is shown by
    // address.
    return db::PersonDto{person.name.empty() ? person.address : person.name, person.address,
                         person.received + person.sent, person.last_ts};
  }
  return std::nullopt;
}

std::optional<std::string> ParsedAddresses::next_parsed_address() {
  while (at_ < texts_.size()) {
    std::string address(core::trim_white_space(texts_[at_++]));
    if (address.empty()) continue;
    for (char& c : address) {
      // Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass unchanged.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return address;
  }
  return std::nullopt;
}

nlohmann::ordered_json list_conversations_command(const core::Args& args, core::Ctx& ctx) {
  // Starts as an array so that a folder without conversations answers [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const db::MessageDto& row :
       list_conversations(ctx.db(), args.text("folder"), args.opt_integer("accountId"),
                          args.opt_integer("limit").value_or(kDefaultConversationLimit))) {
    out.push_back(nlohmann::json(db::to_json(row)));
  }
  return out;
}

nlohmann::ordered_json contacts_command(const core::Args& args, core::Ctx& ctx) {
  // A missing query counts as empty, so the first addresses in ascending order come back, up to
  // the limit.
  return contacts(ctx.db(), args.opt_text("query").value_or(""),
                  args.opt_integer("limit").value_or(kDefaultContactLimit));
}

}  // namespace taveno::mail::sync
