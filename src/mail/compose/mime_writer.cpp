#include "mail/compose/mime_writer.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace taveno::mail::compose {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 5322's hard limit on one header line, CRLF not counted.
constexpr std::size_t kMaxLine = 998;

std::array<unsigned char, 16> random_bytes(const UuidSource& uuids) {
  if (uuids) return uuids();
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw core::AppError::smtp("could not read random bytes for the message id");
  return bytes;
}

std::array<unsigned char, 16> v4(std::array<unsigned char, 16> b) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string hex(const std::array<unsigned char, 16>& b, bool hyphens) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

// RFC 2047 words of the whole text, whatever it holds: chunks of whole characters of at most 39
// bytes, each as "=?UTF-8?B?...?=", joined by a fold.
std::string encoded_words(std::string_view text) {
  std::string out;
  std::size_t chunk_start = 0, pos = 0;
  auto flush = [&](std::size_t end) {
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + core::base64_encode(text.substr(chunk_start, end - chunk_start)) + "?=";
    chunk_start = end;
  };
  while (pos < text.size()) {
    std::size_t len = core::decode_utf8_char(text, pos).length;
    if (pos + len - chunk_start > 39) flush(pos);
    pos += len;
  }
  if (pos > chunk_start) flush(pos);
  return out;
}

bool is_printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// A quoted-string parameter or display name: `"` and `\` escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool is_wsp(char c) {
  return c == ' ' || c == '\t';
}

// Breaks one header line (which may already hold folds) before blanks or tabs wherever a line
// would pass 998 octets, so that unfolding gives back exactly the value as written. A stretch
// without white space that is longer than a line is left whole: `fits_on_lines` tells the
// callers that have another way to write such a value.
std::string fold_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 256);
  std::size_t name_end = line.find(':');
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t crlf = line.find("\r\n", start);
    std::string_view segment =
        line.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start);
    // A break must leave something before it: never right after "Name:" or at a line's start.
    std::size_t floor = first && name_end != std::string_view::npos ? name_end + 2 : 1;
    while (segment.size() > kMaxLine) {
      std::size_t at = kMaxLine;
      while (at >= floor && !is_wsp(segment[at])) --at;
      if (at < floor) {
        // No blank within reach: break at the next one further on, if any.
        at = kMaxLine;
        while (at < segment.size() && !is_wsp(segment[at])) ++at;
        if (at == segment.size()) break;
      }
      out += segment.substr(0, at);
      out += kCrlf;
      segment.remove_prefix(at);
      floor = 1;
    }
    out += segment;
    if (crlf == std::string_view::npos) break;
    out += kCrlf;
    start = crlf + 2;
    first = false;
  }
  return out;
}

// True when every line of the folded form keeps to the limit.
bool fits_on_lines(std::string_view folded) {
  std::size_t start = 0;
  for (;;) {
    std::size_t crlf = folded.find("\r\n", start);
    std::size_t end = crlf == std::string_view::npos ? folded.size() : crlf;
    if (end - start > kMaxLine) return false;
    if (crlf == std::string_view::npos) return true;
    start = crlf + 2;
  }
}

// "Name: value" CRLF, folded.
void header_line(std::string& out, std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  out += fold_line(line);
  out += kCrlf;
}

// The longest field name an address line carries, for checking one piece on a line of its own.
constexpr std::string_view kLongestAddressField = "From: ";

std::string subject_value(std::string_view subject) {
  std::string value = encode_header_words(subject);
  if (fits_on_lines(fold_line("Subject: " + value))) return value;
  return encoded_words(subject);
}

// The name= of Content-Type, for readers that know only that one: quoted as it is while it is
// printable ASCII and the line needs no fold, else encoded words inside the quotes, which fold
// and which those readers decode. The words are Q-encoded: readers join neighbouring words
// before decoding them, and Base64 words of a length that is no multiple of three would leave
// padding in the middle of that join, where decoding stops.
std::string name_parameter(std::string_view mime, std::string_view filename) {
  std::string plain = quoted(filename);
  if (is_printable_ascii(filename) && 14 + mime.size() + 7 + plain.size() <= kMaxLine) return plain;
  static const char* digits = "0123456789ABCDEF";
  std::string out = "\"", word;
  auto flush = [&] {
    if (out.size() > 1) out += "\r\n ";
    out += "=?UTF-8?Q?" + word + "?=";
    word.clear();
  };
  for (std::size_t pos = 0; pos < filename.size();) {
    std::size_t len = std::max<std::size_t>(1, core::decode_utf8_char(filename, pos).length);
    std::string piece;
    for (unsigned char c : filename.substr(pos, len)) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos) {
        piece += static_cast<char>(c);
      } else if (c == ' ') {
        piece += '_';
      } else {
        piece += '=';
        piece += digits[c >> 4];
        piece += digits[c & 0x0F];
      }
    }
    // Each word stays within the 75 characters an encoded word may take.
    if (!word.empty() && word.size() + piece.size() > 63) flush();
    word += piece;
    pos += len;
  }
  flush();
  return out + "\"";
}

bool is_attribute_char(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The filename of Content-Disposition, after "attachment;": quoted as it is while it is printable
// ASCII and fits on the line; otherwise the parameter form for any text (filename*=, UTF-8,
// percent-encoded), cut into numbered sections of whole characters on lines of their own when
// it is long.
std::string filename_parameter(std::string_view filename) {
  std::string plain = " filename=" + quoted(filename);
  if (is_printable_ascii(filename) && 32 + plain.size() <= kMaxLine) return plain;
  static const char* digits = "0123456789ABCDEF";
  std::vector<std::string> sections(1);
  for (std::size_t pos = 0; pos < filename.size();) {
    std::size_t len = std::max<std::size_t>(1, core::decode_utf8_char(filename, pos).length);
    std::string piece;
    for (unsigned char c : filename.substr(pos, len)) {
      if (is_attribute_char(c)) {
        piece += static_cast<char>(c);
      } else {
        piece += '%';
        piece += digits[c >> 4];
        piece += digits[c & 0x0F];
      }
    }
    if (!sections.back().empty() && sections.back().size() + piece.size() > 60) sections.emplace_back();
    sections.back() += piece;
    pos += len;
  }
  if (sections.size() == 1) return "\r\n filename*=UTF-8''" + sections[0];
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    out += "\r\n filename*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "") + sections[i];
    if (i + 1 < sections.size()) out += ';';
  }
  return out;
}

std::string message_id_domain(const std::string& email) {
  std::size_t at = email.find('@');
  if (at == std::string::npos) return "tavenomail.local";
  std::size_t next = email.find('@', at + 1);
  return email.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
}

}  // namespace

std::string make_message_id(const std::string& email, const UuidSource& uuids) {
  return "<" + make_uuid(uuids) + "@" + message_id_domain(email) + ">";
}

namespace {

bool needs_quoting(std::string_view name) {
  return name.find_first_of(",;:<>@\"()[]\\") != std::string_view::npos;
}

// The From value before encode_address_header: the alias as given when it holds "<", else the
// display name with the alias or the account's address.
std::string from_value(const SendAccount& account, const OutgoingMail& mail) {
  std::string alias = mail.from_alias ? core::trimmed(*mail.from_alias) : std::string();
  if (!alias.empty() && alias.find('<') != std::string::npos) return alias;
  const std::string& address = alias.empty() ? account.email : alias;
  const std::string& name = account.name;
  // A name in encoded words carries no specials, so it cannot be split; an ASCII name with a
  // comma or other special must be quoted or it would read as two mailboxes.
  if (!is_printable_ascii(name)) return encode_header_words(name) + " <" + address + ">";
  if (needs_quoting(name)) return quoted(name) + " <" + address + ">";
  return name + " <" + address + ">";
}

std::string qp_part(std::string_view type, std::string_view encoded) {
  std::string part = "Content-Type: ";
  part += type;
  part += "; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  part += encoded;
  part += kCrlf;
  return part;
}

std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void refuse_breaks(std::string_view field, std::string_view value) {
  if (has_line_break_or_nul(value))
    throw core::AppError::smtp("refusing to send: the " + std::string(field) +
                               " field holds a line break or NUL character");
}

void check_address(std::string_view field, std::string_view address) {
  if (!is_plain_address(address))
    throw core::AppError::smtp("refusing to send: not a valid address in " + std::string(field) + ": " +
                               std::string(address));
}

// Every address a header piece names: the text inside its angle brackets, or a bare piece that
// holds "@". A piece with neither names none (a group name, a stray word).
void check_header_addresses(std::string_view field, std::string_view value) {
  for (const std::string& piece : split_address_header(value)) {
    std::size_t lt = piece.rfind('<');
    if (lt != std::string::npos && piece.back() == '>') {
      check_address(field,
                    core::trim_white_space(std::string_view(piece).substr(lt + 1, piece.size() - lt - 2)));
    } else if (piece.find('@') != std::string::npos) {
      check_address(field, piece);
    }
  }
}

// The envelope reading of a field: every comma splits, the first "<" to the last ">" is the
// address, else a piece with "@".
void check_envelope_addresses(std::string_view field, std::string_view value) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = core::trim_white_space(
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::size_t lt = piece.find('<'), gt = piece.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
      std::string_view inner = core::trim_white_space(piece.substr(lt + 1, gt - lt - 1));
      if (!inner.empty()) check_address(field, inner);
    } else if (piece.find('@') != std::string_view::npos) {
      check_address(field, piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

}  // namespace

bool is_plain_address(std::string_view address) {
  if (address.size() > 254) return false;
  std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

void check_outgoing_mail(const SendAccount& account, const OutgoingMail& mail) {
  refuse_breaks("To", mail.to);
  if (mail.cc) refuse_breaks("Cc", *mail.cc);
  if (mail.bcc) refuse_breaks("Bcc", *mail.bcc);
  if (mail.from_alias) refuse_breaks("From", *mail.from_alias);
  refuse_breaks("From", account.name);
  refuse_breaks("From", account.email);
  if (mail.in_reply_to) refuse_breaks("In-Reply-To", *mail.in_reply_to);
  if (mail.message_id) refuse_breaks("Message-ID", *mail.message_id);
  for (const db::AttachmentInput& file : mail.attachments) {
    refuse_breaks("attachment name", file.filename);
    refuse_breaks("attachment type", file.mime);
  }
  check_header_addresses("To", mail.to);
  check_envelope_addresses("To", mail.to);
  if (mail.cc) {
    check_header_addresses("Cc", *mail.cc);
    check_envelope_addresses("Cc", *mail.cc);
  }
  if (mail.bcc) check_envelope_addresses("Bcc", *mail.bcc);
  check_header_addresses("From", from_value(account, mail));
  // The account's own address is the envelope sender on every road.
  check_address("From", account.email);
}

std::string make_uuid(const UuidSource& uuids) {
  return hex(v4(random_bytes(uuids)), true);
}

std::string format_mail_date(std::int64_t unix_seconds) {
  static const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t day_number = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --day_number;
  }
  core::CivilDate date = core::civil_from_days(day_number);
  if (date.year < 1900)
    throw core::AppError::smtp("date format: the year " + std::to_string(date.year) +
                               " is before 1900 and cannot be written in a mail header");
  if (date.year > 9999)
    throw core::AppError::smtp("date format: the year " + std::to_string(date.year) +
                               " has more than four digits");
  std::int64_t weekday = ((day_number % 7) + 7) % 7;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld +0000", days[weekday], date.day,
                months[date.month - 1], static_cast<long long>(date.year),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string encode_header_words(std::string_view text) {
  if (is_printable_ascii(text)) return std::string(text);
  return encoded_words(text);
}

std::string encode_quoted_printable(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line_start = 0;
  bool first_line = true;
  for (;;) {
    std::size_t lf = text.find('\n', line_start);
    std::string_view line =
        text.substr(line_start, lf == std::string_view::npos ? std::string_view::npos : lf - line_start);
    // A CRLF counts as one line end; a lone CR inside a line is encoded.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first_line) out += kCrlf;
    first_line = false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      char piece[3];
      std::size_t n;
      if (((c == ' ' || c == '\t') && !last) || (c >= 0x21 && c <= 0x7E && c != '=')) {
        piece[0] = static_cast<char>(c);
        n = 1;
      } else {
        piece[0] = '=';
        piece[1] = digits[c >> 4];
        piece[2] = digits[c & 0x0F];
        n = 3;
      }
      if (count + n > 75) {
        out += "=\r\n";
        count = 0;
      }
      out.append(piece, n);
      count += n;
    }
    if (lf == std::string_view::npos) break;
    line_start = lf + 1;
  }
  return out;
}

std::vector<std::string> split_address_header(std::string_view value) {
  std::vector<std::string> pieces;
  bool in_quotes = false, in_angle = false;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    std::string piece = core::trimmed(value.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = end + 1;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"' && !in_angle) {
      in_quotes = !in_quotes;
    } else if (c == '<' && !in_quotes) {
      in_angle = true;
    } else if (c == '>' && !in_quotes) {
      in_angle = false;
    } else if (c == ',' && !in_quotes && !in_angle) {
      take(i);
    }
  }
  take(value.size());
  return pieces;
}

std::string encode_address_header(std::string_view value) {
  std::string out;
  for (std::string& piece : split_address_header(value)) {
    std::size_t lt = piece.rfind('<');
    if (lt != std::string::npos && piece.back() == '>') {
      std::string name =
          core::trimmed(strip_quotes(core::trim_white_space(std::string_view(piece).substr(0, lt))));
      // A name too long for one line goes as encoded words too: they fold between words,
      // where a fold inside a quoted name would stay in the name for some readers.
      if (!is_printable_ascii(name) || kLongestAddressField.size() + piece.size() > kMaxLine)
        piece = encoded_words(name) + " " + piece.substr(lt);
    }
    if (!out.empty()) out += ", ";
    out += piece;
  }
  return out;
}

InlinedHtml inline_data_images(std::string_view html) {
  InlinedHtml result;
  std::string_view rest = html;
  for (;;) {
    std::size_t match = rest.find("data:image/");
    if (match == std::string_view::npos) {
      result.html += rest;
      break;
    }
    result.html += rest.substr(0, match);
    std::string_view s = rest.substr(match);
    std::size_t marker = s.find(";base64,");
    // The media type must run straight into ";base64,": a marker further on belongs to other
    // text (or another picture), which must never be taken into this one.
    if (marker == std::string_view::npos ||
        s.substr(5, marker - 5).find_first_of(" \t\r\n\"'<>()") != std::string_view::npos) {
      if (marker == std::string_view::npos) {
        result.html += s;
        break;
      }
      result.html += s.substr(0, 11);
      rest = s.substr(11);
      continue;
    }
    std::size_t payload_start = marker + 8, end = payload_start;
    auto is_b64 = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
             c == '/' || c == '=';
    };
    while (end < s.size() && is_b64(s[end])) ++end;
    InlineImage image;
    image.content_id = "img" + std::to_string(result.images.size()) + "@tavenomail";
    image.type = std::string(s.substr(5, marker - 5));
    image.payload = std::string(s.substr(payload_start, end - payload_start));
    result.html += "cid:" + image.content_id;
    result.images.push_back(std::move(image));
    rest = s.substr(end);
  }
  return result;
}

std::string make_boundary(std::string_view kind, const UuidSource& uuids) {
  return "==tavenomail-" + std::string(kind) + "-" + hex(v4(random_bytes(uuids)), false) + "==";
}

std::string join_mime_parts(std::string_view boundary, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    out += "--";
    out += boundary;
    out += kCrlf;
    out += part;
    if (part.size() < 2 || part.compare(part.size() - 2, 2, "\r\n") != 0) out += kCrlf;
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

std::string wrap_base64_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 38 + 2);
  for (std::size_t pos = 0; pos < text.size(); pos += 76) {
    if (pos > 0) out += kCrlf;
    out += text.substr(pos, 76);
  }
  return out;
}

WrittenMessage write_outgoing_message(const SendAccount& account, const OutgoingMail& mail,
                                      const UuidSource& uuids) {
  std::string date = format_mail_date(core::clock().now_seconds());
  std::string message_id = mail.message_id ? *mail.message_id : make_message_id(account.email, uuids);

  auto text = std::make_shared<std::string>();
  std::string& out = *text;
  out += "Date: " + date + "\r\n";
  header_line(out, "From", encode_address_header(from_value(account, mail)));
  header_line(out, "To", encode_address_header(mail.to));
  if (mail.cc && !core::trim_white_space(*mail.cc).empty())
    header_line(out, "Cc", encode_address_header(*mail.cc));
  header_line(out, "Subject", subject_value(mail.subject));
  out += "Message-ID: " + message_id + "\r\n";
  if (mail.in_reply_to) {
    header_line(out, "In-Reply-To", *mail.in_reply_to);
    header_line(out, "References", *mail.in_reply_to);
  }
  if (mail.auto_reply)
    out += "Auto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\nPrecedence: bulk\r\n";
  out += "MIME-Version: 1.0\r\n";

  std::string text_content = encode_quoted_printable(mail.body);
  std::string type;     // empty: the single text/plain body
  std::string content;  // the multipart body when `type` is set
  if (mail.html && !core::trim_white_space(*mail.html).empty()) {
    InlinedHtml inlined = inline_data_images(*mail.html);
    std::string alt = make_boundary("alt", uuids);
    type = "multipart/alternative; boundary=\"" + alt + "\"";
    content = join_mime_parts(alt, {qp_part("text/plain", text_content),
                                    qp_part("text/html", encode_quoted_printable(inlined.html))});
    if (!inlined.images.empty()) {
      std::string rel = make_boundary("rel", uuids);
      std::vector<std::string> parts{"Content-Type: " + type + "\r\n\r\n" + content};
      for (const InlineImage& image : inlined.images) {
        parts.push_back("Content-Type: " + image.type +
                        "\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" + image.content_id +
                        ">\r\nContent-Disposition: inline\r\n\r\n" + wrap_base64_lines(image.payload) +
                        "\r\n");
      }
      type = "multipart/related; boundary=\"" + rel + "\"";
      content = join_mime_parts(rel, parts);
    }
  }

  if (!mail.attachments.empty()) {
    std::string mix = make_boundary("mix", uuids);
    std::vector<std::string> parts;
    parts.push_back(type.empty() ? qp_part("text/plain", text_content)
                                 : "Content-Type: " + type + "\r\n\r\n" + content);
    for (const db::AttachmentInput& file : mail.attachments) {
      std::string part;
      header_line(part, "Content-Type", file.mime + "; name=" + name_parameter(file.mime, file.filename));
      part += "Content-Transfer-Encoding: base64\r\n";
      header_line(part, "Content-Disposition", "attachment;" + filename_parameter(file.filename));
      part += kCrlf;
      part += wrap_base64_lines(without_line_breaks(file.data_b64));
      part += kCrlf;
      parts.push_back(std::move(part));
    }
    out += "Content-Type: multipart/mixed; boundary=\"" + mix + "\"\r\n\r\n";
    out += join_mime_parts(mix, parts);
  } else if (type.empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += text_content;
  } else {
    out += "Content-Type: " + type + "\r\n\r\n";
    out += content;
  }
  return {std::move(text), std::move(message_id)};
}

std::string read_message_id(std::string_view message) {
  // Only the header block matters, and a Message-ID is ASCII: a character cut in two at the
  // limit cannot change what is found.
  std::string_view block = message.substr(0, 16384);
  std::size_t end = block.find("\r\n\r\n");
  if (end != std::string_view::npos) block = block.substr(0, end);
  std::size_t start = 0;
  for (;;) {
    std::size_t crlf = block.find("\r\n", start);
    std::string_view line =
        block.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start);
    if (line.substr(0, 11) == "Message-ID:") return core::trimmed(line.substr(11));
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  return {};
}

}  // namespace taveno::mail::compose
