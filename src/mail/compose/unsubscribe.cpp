/*
 * Answers one click on Unsubscribe for a stored message. The link and its account id are read
 * under the store lock, then the link's prefix decides the path: a mailto: text goes through
 * read_unsubscribe_mailto into an OutgoingMail and out by send_mail_smtp, another link goes to
 * open_external_url. The decoders treat the parts of a mailto: text differently: a flaw in the
 * address refuses the whole click, while a bad escape in subject or body is kept as text.
 */
#include "mail/compose/unsubscribe.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/state_registry.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mail/compose/mime_writer.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/smtp_send.hpp"
#include "mail/mail_account.hpp"
#include "services/open_external.hpp"

namespace taveno::mail::compose {
namespace {

// The -1 lets percent_decode tell a character that is no hex digit from a real 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; a "%" without two hex digits after it is kept as written (strict false) or makes
// the text unusable (strict true, answered as none).
std::optional<std::string> percent_decode(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Two more bytes must follow the "%": "%41" has size 3 and 0 + 2 < 3 holds, so 4 * 16 + 1
      // gives "A", while "%4" has no room and counts as a bad escape.
      const bool room = i + 2 < text.size();
      const int high = room ? hex_value(text[i + 1]) : -1;
      const int low = room ? hex_value(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // With the loop's own step this passes all three bytes, so a decoded "%" never starts
        // another escape: "%2541" gives "%41".
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out += text[i];
  }
  return out;
}

// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string as_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (char32_t cp : core::decode_utf8(bytes)) core::append_utf8(out, cp);
  return out;
}

// Blanks are put in before the escapes are decoded, so an escaped plus survives: "a%2Bb+c" becomes
// "a+b c". The dereference holds because percent_decode answers none only when strict.
std::string decoded_value(std::string value) {
  for (char& c : value) {
    if (c == '+') c = ' ';
  }
  return as_utf8(*percent_decode(value, false));
}

[[noreturn]] void refuse_address() {
  throw core::AppError::other(kBadUnsubscribeAddress);
}

// Splits at the written "@" before decoding, so an escaped one cannot move the split: in "a%40b@c"
// the local side decodes to "a@b" and is refused by the second "@" check.
std::string decoded_address(std::string_view written) {
  const std::size_t at = written.find('@');
  if (at == std::string_view::npos || written.find('@', at + 1) != std::string_view::npos) refuse_address();
  std::optional<std::string> local = percent_decode(written.substr(0, at), true);
  std::optional<std::string> domain = percent_decode(written.substr(at + 1), true);
  if (!local || !domain) refuse_address();
  if (local->find('@') != std::string::npos || domain->find('@') != std::string::npos) refuse_address();
  std::string address = *local + "@" + *domain;
  if (!core::is_valid_utf8(address) || !is_plain_address(address)) refuse_address();
  return address;
}

struct StoredLink {
  std::string link;
  std::int64_t account_id = 0;
};

StoredLink stored_link(db::Db& db, std::int64_t message_id) {
  return db::lock_db(db, [&](db::Connection& conn) {
    // A NULL link is read as an empty text, which unsubscribe answers with its own message; a
    // missing row throws instead.
    db::Statement stmt =
        conn.prepare("SELECT COALESCE(unsubscribe,''), account_id FROM messages WHERE id = ?1");
    stmt.bind(1, message_id);
    if (!stmt.step()) throw core::AppError::db("Query returned no rows");
    return StoredLink{stmt.column_text(0), stmt.column_int(1)};
  });
}

}  // namespace

UnsubscribeMail read_unsubscribe_mailto(std::string_view after_scheme) {
  const std::size_t question = after_scheme.find('?');
  const std::string_view address_part = after_scheme.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : after_scheme.substr(question + 1);
  UnsubscribeMail mail;
  mail.to = decoded_address(core::trim_white_space(address_part));
  // Walks the pieces between "&" signs: "subject=Stop&body=x" is cut at 12, and the next piece
  // starts at 13. A piece without "=" is skipped, a repeated name keeps its last value, and
  // "subject=" replaces the default with an empty text.
  for (std::size_t start = 0; !query.empty();) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string name = core::ascii_lower(piece.substr(0, eq));
      if (name == "subject") mail.subject = decoded_value(std::string(piece.substr(eq + 1)));
      if (name == "body") mail.body = decoded_value(std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return mail;
}

std::string unsubscribe(db::Db& db, core::AppHandle& app, std::int64_t message_id) {
  const StoredLink stored = stored_link(db, message_id);
  const std::string link(core::trim_white_space(stored.link));
  if (link.empty()) throw core::AppError::other(kNoUnsubscribeAddress);
  const std::string_view prefix = std::string_view(link).substr(0, 7);
  if (prefix != "mailto:" && prefix != "MAILTO:") {
    services::open_external_url(app, link);
    return "opened";
  }
  // The address is checked before the account is loaded, so a bad link fails without a second
  // store lock or any connection.
  const UnsubscribeMail wanted = read_unsubscribe_mailto(std::string_view(link).substr(7));
  const MailAccount account =
      db::lock_db(db, [&](db::Connection& conn) { return load_account(conn, stored.account_id); });
  OutgoingMail mail;
  mail.to = wanted.to;
  mail.subject = wanted.subject;
  mail.body = wanted.body;
  // The shared pointer keeps registered hooks alive until the send returns; without any, the
  // defaults, built once, serve.
  std::shared_ptr<SendHooks> hooks = app.state().get<SendHooks>();
  static const SendHooks defaults = default_send_hooks();
  send_mail_smtp(account, mail, (hooks ? *hooks : defaults).services);
  return "sent";
}

nlohmann::ordered_json unsubscribe_command(const core::Args& args, core::Ctx& ctx) {
  return unsubscribe(*published_store(ctx), ctx.app(), args.integer("id"));
}

}  // namespace taveno::mail::compose
