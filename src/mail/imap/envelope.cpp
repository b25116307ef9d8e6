/*
 * Turns the parsed data of one IMAP FETCH response into an Envelope. envelope_from_fetch looks up
 * each data item by name and hands subjects and sender names to the encoded-word decoder,
 * addresses to address_list, dates to two parsers that share one epoch conversion, and the body
 * structure to a recursive attachment test. Text and dates that cannot be read come back as raw
 * text or as an empty optional, while data of the wrong shape throws ParseError. The caller of the
 * helpers decides which of those errors cost the whole message and which are only noted in it. No
 * state is kept between calls.
 */
#include "mail/imap/envelope.hpp"

#include <iconv.h>

#include <algorithm>
#include <cstring>

#include "core/base64.hpp"
#include "core/charset.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace taveno::mail::imap {
namespace {

// Raw header bytes: kept when they are UTF-8, else read as Latin-1 (which every byte string is).
std::string raw_to_utf8(std::string_view s) {
  return core::is_valid_utf8(s) ? std::string(s) : core::latin1_to_utf8(s);
}

// Converts `bytes` in `charset` to UTF-8 with iconv; nothing when the charset is unknown or
// the bytes do not convert.
std::optional<std::string> convert_charset(std::string charset, std::string_view bytes) {
  // Lower case first, so the comparisons below and the name given to iconv do not depend on how
  // the sender wrote it.
  charset = core::ascii_lower(charset);
  if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  // These names skip iconv and need only a validity check. Bytes labelled us-ascii that are in
  // fact UTF-8 are accepted too.
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
    if (core::is_valid_utf8(bytes)) return std::string(bytes);
    return std::nullopt;
  }
  if (charset == "iso-8859-1" || charset == "latin1") return core::latin1_to_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::optional<std::string> out = core::iconv_exact(cd, bytes);
  // Closed before the result is looked at, so a failed conversion releases the descriptor as well.
  iconv_close(cd);
  if (!out || !core::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the Q form of an encoded word: "_" is a space and "=C3" is the byte 0xC3. An "=" without
// two hex digits after it is kept as it stands, so damaged text still shows instead of being
// rejected.
std::string decode_q(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out.push_back(' ');
    } else if (s[i] == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One decoded word. `bytes` are still in `charset`, because a character may continue in the next
// word; `end` is an offset into the view that was searched.
struct EncodedWord {
  std::string charset;
  std::string bytes;
  std::size_t end;  // position after "?="
};

// Reads "=?charset?B|Q?text?=" at `pos`.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t pos) {
  if (s.substr(pos, 2) != "=?") return std::nullopt;
  std::size_t q1 = s.find('?', pos + 2);
  // Makes sure the encoding letter and the "?" after it exist before they are read. In
  // "=?utf-8?B?QQ==?=" q1 is 7, the letter is at 8, the text runs from 10 to 13, and `end` becomes
  // 16.
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  char enc = s[q1 + 1];
  std::size_t close = s.find("?=", q1 + 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(q1 + 3, close - q1 - 3);
  // An encoded word may not contain a space. Without this check, ordinary text between two
  // question marks could be swallowed as part of a word.
  if (text.find(' ') != std::string_view::npos) return std::nullopt;
  EncodedWord w;
  w.charset = std::string(s.substr(pos + 2, q1 - pos - 2));
  if (enc == 'B' || enc == 'b') {
    auto bytes = core::base64_decode(text);
    if (!bytes) return std::nullopt;
    w.bytes = std::move(*bytes);
  } else if (enc == 'Q' || enc == 'q') {
    w.bytes = decode_q(text);
  } else {
    return std::nullopt;
  }
  w.end = close + 2;
  return w;
}

// Undoes header folding: line breaks vanish and a tab becomes a space, so "a\r\n\tb" gives "a b".
// Callers can then test for the space character alone.
std::string unfold(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') continue;
    out.push_back(s[i] == '\t' ? ' ' : s[i]);
  }
  return out;
}

// Looks through alternating names and values, two at a time, so a value that looks like a name is
// never taken for one. `name` must be given in upper case, since only the key is converted. The
// pointer returned points into `items` and is valid no longer than it.
const Value* item(const Value& items, std::string_view name) {
  for (std::size_t i = 0; i + 1 < items.items.size(); i += 2) {
    const Value& key = items.items[i];
    if (key.type == Value::Type::Atom && core::ascii_upper(key.text) == name) return &items.items[i + 1];
  }
  return nullptr;
}

// Some senders write the whole "Name <address>" as one encoded word. A server then takes the
// word for the local part and adds a host of its own ("MISSING_DOMAIN", "unspecified-domain", its
// own name) or none. The address is read from the decoded word instead; nothing when the local
// part is not one encoded word or its text holds no address.
std::optional<Address> sender_word(std::string_view mailbox) {
  const std::optional<EncodedWord> word = encoded_word_at(mailbox, 0);
  // The word must fill the whole mailbox. A local part that merely begins with an encoded word is
  // left to the normal address path.
  if (!word || word->end != mailbox.size()) return std::nullopt;
  const std::string text = decode_header_text(mailbox);
  std::string name, address = text;
  // The last "<" is taken, so a display name may itself contain one. Without a bracket pair the
  // whole text is tried as the address and the name stays empty.
  const std::size_t open = text.rfind('<');
  const std::size_t close = text.find('>', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    address = text.substr(open + 1, close - open - 1);
    name = text.substr(0, open);
  }
  auto trim = [](std::string t) {
    const std::size_t b = t.find_first_not_of(" \t\"");
    const std::size_t e = t.find_last_not_of(" \t\"");
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  };
  address = trim(address);
  // Splits at the last "@" and requires text on both sides. A leftover space or bracket means the
  // text is not a bare address, and the caller falls back to the fields the server sent.
  const std::size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
      address.find_first_of(" <>") != std::string::npos)
    return std::nullopt;
  return Address{trim(name), address.substr(0, at), address.substr(at + 1)};
}

std::vector<Address> address_list(const Value& v) {
  std::vector<Address> out;
  if (v.is_nil()) return out;
  if (!v.is_list()) throw ParseError("address list is not a list");
  for (const Value& a : v.items) {
    if (!a.is_list() || a.items.size() != 4) throw ParseError("address is not a list of four");
    // A whole sender in one encoded word, with whatever host the server added or none.
    if (a.items[0].is_nil()) {
      if (std::optional<Address> whole = sender_in_one_encoded_word(a.items[2].str())) {
        out.push_back(std::move(*whole));
        continue;
      }
    }
    // Group markers: (NIL NIL "group" NIL) opens, (NIL NIL NIL NIL) closes.
    if (a.items[3].is_nil()) continue;
    Address addr;
    addr.name = decode_header_text(a.items[0].str());
    addr.mailbox = raw_to_utf8(a.items[2].str());
    addr.host = raw_to_utf8(a.items[3].str());
    out.push_back(std::move(addr));
  }
  return out;
}

// Gives 1 to 12, or 0 when nothing matches. Only the first three letters count, so "March" and
// "MAR" both give 3.
int month_index(std::string_view name) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string l = core::ascii_lower(name.substr(0, 3));
  if (name.size() < 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (l == kMonths[i]) return i + 1;
  return 0;
}

// Accepts digits only, so signs and blanks fail. The length limit also keeps the int from
// overflowing: the callers allow at most four digits, hence at most 9999.
std::optional<int> small_number(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Zone offset in seconds east of UTC.
std::optional<int> zone_offset(std::string_view z) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    auto hh = small_number(z.substr(1, 2), 2), mm = small_number(z.substr(3, 2), 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    // For "-0530" this is 5 × 3600 + 30 × 60 = 19800, returned as -19800.
    int off = *hh * 3600 + *mm * 60;
    return z[0] == '-' ? -off : off;
  }
  static const std::pair<const char*, int> kNamed[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},
                                                       {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                                       {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  std::string l = core::ascii_lower(z);
  for (const auto& [name, hours] : kNamed)
    if (l == name) return hours * 3600;
  // Obsolete military zones carry no reliable meaning; they count as UTC.
  if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z') return 0;
  return std::nullopt;
}

std::optional<std::int64_t> to_epoch(int year, int month, int day, int hh, int mi, int ss, int offset) {
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hh > 23 || mi > 59 || ss > 60) return std::nullopt;
  std::int64_t days = core::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because it is counted east of UTC: 10:00 at +0200 is 36000 - 7200 =
  // 28800 seconds into the day, which is 08:00 UTC.
  return days * 86400 + hh * 3600 + mi * 60 + ss - offset;
}

// "hh:mm[:ss]"
bool parse_clock(std::string_view t, int& hh, int& mi, int& ss) {
  std::size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return false;
  std::size_t c2 = t.find(':', c1 + 1);
  auto h = small_number(t.substr(0, c1), 2);
  auto m =
      small_number(t.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2);
  std::optional<int> s = 0;
  if (c2 != std::string_view::npos) s = small_number(t.substr(c2 + 1), 2);
  // The outputs are written only once all parts are valid. "9:05" gives 9, 5 and 0, while "12:"
  // fails because its minutes are empty.
  if (!h || !m || !s) return false;
  hh = *h;
  mi = *m;
  ss = *s;
  return true;
}

bool is_true_attachment_disposition(const Value* disp) {
  return disp && disp->is_list() && !disp->items.empty() &&
         core::ascii_upper(disp->items[0].str()) == "ATTACHMENT";
}

// A parameter list (NAME value NAME value ...) holds `key` (or its RFC 2231 form key*...).
bool has_param(const Value* params, std::string_view key) {
  if (!params || !params->is_list()) return false;
  for (std::size_t i = 0; i + 1 < params->items.size(); i += 2) {
    std::string k = core::ascii_upper(params->items[i].str());
    // The "*" must follow the key directly: for FILENAME, both "FILENAME*" and "FILENAME*0*"
    // match, but "FILENAMEX" does not. A parameter with an empty value does not count as a name.
    if ((k == key || (k.size() > key.size() && k.compare(0, key.size(), key) == 0 && k[key.size()] == '*')) &&
        !params->items[i + 1].str().empty())
      return true;
  }
  return false;
}

// Walks the body tree and answers whether any leaf counts as an attachment. The depth limit bounds
// the recursion, since the nesting is chosen by whoever wrote the message.
bool part_has_attachment(const Value& part, int depth) {
  if (part.cut || depth > kMaxDepth) throw ParseError("body parts nested too deeply");
  if (!part.is_list() || part.items.empty()) throw ParseError("body part is not a list");
  if (part.items[0].is_list()) {
    bool any = false;
    for (const Value& child : part.items) {
      if (!child.is_list()) break;  // subtype and extension data follow the children
      // The recursive call stands to the left of ||, so later children are still visited after a
      // hit, and a malformed one among them still throws.
      any = part_has_attachment(child, depth + 1) || any;
    }
    return any;
  }
  if (part.items.size() < 7) throw ParseError("body part has too few fields");
  std::string type = core::ascii_upper(part.items[0].str()), subtype = core::ascii_upper(part.items[1].str());
  const Value* params = &part.items[2];
  bool has_id = !part.items[3].str().empty();
  auto size = part.items[6].number();
  // Extension data: after the line count for text/*, after envelope, body and line count for
  // message/rfc822; md5 first, then the disposition.
  std::size_t md5_at = 7;
  // An application/pdf part has its md5 at index 7 and its disposition at 8. The line count of a
  // text part moves these to 8 and 9, and the three extra fields of message/rfc822 move them to 10
  // and 11.
  if (type == "TEXT") md5_at = 8;
  if (type == "MESSAGE" && subtype == "RFC822") md5_at = 10;
  const Value* disp = part.items.size() > md5_at + 1 ? &part.items[md5_at + 1] : nullptr;
  const Value* disp_params = disp && disp->is_list() && disp->items.size() > 1 ? &disp->items[1] : nullptr;
  bool named = has_param(params, "NAME") || has_param(disp_params, "FILENAME");
  // A leaf needs a file name or an explicit ATTACHMENT disposition to count. One with a Content-ID
  // but no name is treated as inline content, and one of size 0 is ignored; a size that cannot be
  // read does not rule a part out.
  if (!named && !is_true_attachment_disposition(disp)) return false;
  if (has_id && !named) return false;
  if (size && *size == 0) return false;
  return true;
}

}  // namespace

// Unfolds and trims before calling sender_word, which expects the encoded word to start at the
// first character and end at the last. Empty or blank text gives nothing.
std::optional<Address> sender_in_one_encoded_word(std::string_view text) {
  const std::string line = unfold(text);
  const std::size_t b = line.find_first_not_of(' ');
  const std::size_t e = line.find_last_not_of(' ');
  return b == std::string::npos ? std::nullopt : sender_word(std::string_view(line).substr(b, e - b + 1));
}

std::string Address::email() const {
  return host.empty() ? mailbox : mailbox + "@" + host;
}

// Compares without regard to case, so "\seen" finds "\Seen".
bool Envelope::has_flag(std::string_view flag) const {
  std::string want = core::ascii_upper(flag);
  return std::any_of(flags.begin(), flags.end(),
                     [&](const std::string& f) { return core::ascii_upper(f) == want; });
}

std::optional<std::string> first_address(const std::vector<Address>& list) {
  if (list.empty()) return std::nullopt;
  return list.front().email();
}

// Scans for encoded words and copies the text between them. Text that only resembles an encoded
// word stays literal, and bytes that do not convert from their charset go through raw_to_utf8, so
// the function always yields some text.
std::string decode_header_text(std::string_view raw_in) {
  std::string raw = unfold(raw_in);
  std::string out;
  std::size_t pos = 0;
  // Consecutive encoded words of one charset are joined before conversion: a multi-byte
  // character may be split across them.
  std::string pending_charset, pending_bytes;
  // Converts and appends the bytes collected so far. It must run before anything else is added to
  // `out`, or the text would come out in the wrong order.
  auto flush = [&]() {
    if (pending_charset.empty() && pending_bytes.empty()) return;
    auto converted = convert_charset(pending_charset, pending_bytes);
    out += converted ? *converted : raw_to_utf8(pending_bytes);
    pending_charset.clear();
    pending_bytes.clear();
  };
  std::size_t literal_start = 0;
  bool last_was_word = false;
  while (pos < raw.size()) {
    auto word = raw[pos] == '=' ? encoded_word_at(raw, pos) : std::nullopt;
    if (!word) {
      ++pos;
      continue;
    }
    std::string_view between(raw.data() + literal_start, pos - literal_start);
    bool only_space = std::all_of(between.begin(), between.end(), [](char c) { return c == ' '; });
    // Blanks between two encoded words are dropped and the collected bytes stay open, so
    // "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" becomes the single character é. Any other text in between
    // ends the run and is kept along with its spaces, as are blanks before the first word.
    if (!(last_was_word && only_space)) {
      flush();
      out += raw_to_utf8(between);
    }
    // A change of charset ends the run even without text in between, since the collected bytes are
    // converted in one go under one charset.
    if (core::ascii_lower(word->charset) != core::ascii_lower(pending_charset)) flush();
    pending_charset = word->charset;
    pending_bytes += word->bytes;
    pos = word->end;
    literal_start = pos;
    last_was_word = true;
  }
  flush();
  // The rest after the last word, or the entire text when there was none.
  out += raw_to_utf8(std::string_view(raw).substr(literal_start));
  return out;
}

// Reads "[day-name] day month year hh:mm[:ss] [zone]" and ignores any further tokens. Comments may
// nest; a comma becomes a space, so "Tue,5 Mar" still splits into three tokens.
std::optional<std::int64_t> parse_header_date(std::string_view text) {
  // Drop comments and commas, split on white space.
  std::string clean;
  int depth = 0;
  for (char c : text) {
    if (c == '(')
      ++depth;
    else if (c == ')' && depth > 0)
      --depth;
    else if (depth == 0)
      clean.push_back(c == ',' || c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
  }
  std::vector<std::string_view> tok;
  // The tokens are views into `clean`, which must not change from here on.
  std::string_view s(clean);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) tok.push_back(s.substr(start, i - start));
  }
  std::size_t k = 0;
  if (k < tok.size() && !tok[k].empty() && !(tok[k][0] >= '0' && tok[k][0] <= '9')) ++k;  // day name
  if (tok.size() < k + 4) return std::nullopt;
  auto day = small_number(tok[k], 2);
  int month = month_index(tok[k + 1]);
  auto year = small_number(tok[k + 2], 4);
  if (!day || !month || !year) return std::nullopt;
  // Years without a century: "24" becomes 2024, "97" becomes 1997 and the three-digit "103"
  // becomes 2003.
  if (tok[k + 2].size() <= 2)
    *year += *year < 50 ? 2000 : 1900;
  else if (tok[k + 2].size() == 3)
    *year += 1900;
  int hh = 0, mi = 0, ss = 0;
  if (!parse_clock(tok[k + 3], hh, mi, ss)) return std::nullopt;
  int offset = 0;
  // A missing zone counts as UTC, but a zone that is present and unknown makes the whole date
  // unreadable, which lets the caller fall back to the arrival date.
  if (tok.size() > k + 4) {
    auto z = zone_offset(tok[k + 4]);
    if (!z) return std::nullopt;
    offset = *z;
  }
  return to_epoch(*year, month, *day, hh, mi, ss, offset);
}

std::optional<std::int64_t> parse_internal_date(std::string_view text) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly space-padded.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::size_t d1 = text.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('-', d1 + 1);
  // The space is searched from the second dash on. In "5-Mar-2024 10:00:00 +0200" the dashes are
  // at 1 and 5 and the spaces at 10 and 19, which bound the time. Unlike in a Date header, the
  // zone is required here.
  std::size_t sp = text.find(' ', d2 == std::string_view::npos ? d1 : d2);
  if (d2 == std::string_view::npos || sp == std::string_view::npos) return std::nullopt;
  std::size_t sp2 = text.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  auto day = small_number(text.substr(0, d1), 2);
  int month = month_index(text.substr(d1 + 1, d2 - d1 - 1));
  auto year = small_number(text.substr(d2 + 1, sp - d2 - 1), 4);
  int hh = 0, mi = 0, ss = 0;
  if (!day || !month || !year || !parse_clock(text.substr(sp + 1, sp2 - sp - 1), hh, mi, ss))
    return std::nullopt;
  auto z = zone_offset(text.substr(sp2 + 1));
  if (!z) return std::nullopt;
  return to_epoch(*year, month, *day, hh, mi, ss, *z);
}

bool has_attachment(const Value& bodystructure) {
  return part_has_attachment(bodystructure, 0);
}

// Throws only when the data is no list or its UID is no number, because the message could not be
// addressed then. Damage in ENVELOPE or BODYSTRUCTURE is recorded in `unreadable` and the envelope
// is still returned.
Envelope envelope_from_fetch(std::uint32_t seq, const Value& items) {
  if (!items.is_list()) throw ParseError("FETCH data is not a list");
  Envelope e;
  e.seq = seq;
  if (const Value* uid = item(items, "UID")) {
    auto n = uid->number();
    if (!n) throw ParseError("UID is not a number");
    e.uid = *n;
  }
  if (const Value* flags = item(items, "FLAGS"); flags && flags->is_list())
    for (const Value& f : flags->items) e.flags.push_back(f.str());
  std::optional<std::int64_t> date;
  if (const Value* env = item(items, "ENVELOPE")) {
    try {
      if (env->cut || !env->is_list() || env->items.size() < 10)
        throw ParseError("ENVELOPE is not a list of ten");
      const auto& f = env->items;
      // Filled as a copy and moved over `e` only when every field has been read. A ParseError
      // halfway therefore leaves `e` with its sequence number, UID and flags and no half-read
      // fields.
      Envelope read = e;
      date = parse_header_date(f[0].str());
      read.subject = decode_header_text(f[1].str());
      read.from = address_list(f[2]);
      read.sender = address_list(f[3]);
      read.reply_to = address_list(f[4]);
      read.to = address_list(f[5]);
      read.cc = address_list(f[6]);
      read.bcc = address_list(f[7]);
      read.in_reply_to = raw_to_utf8(f[8].str());
      read.message_id = raw_to_utf8(f[9].str());
      e = std::move(read);
    } catch (const ParseError& err) {
      // The date may have been read before a later field failed; clearing it makes the arrival
      // date apply below.
      date.reset();
      e.unreadable = err.what();
    }
  }
  if (!date)
    if (const Value* internal = item(items, "INTERNALDATE")) date = parse_internal_date(internal->str());
  // Without a readable date from either source the value is 0, the start of 1970, which puts the
  // message last in a newest-first order among dates after that.
  e.date = date.value_or(0);
  if (const Value* body = item(items, "BODYSTRUCTURE")) {
    try {
      e.has_attach = has_attachment(*body);
    } catch (const ParseError& err) {
      // Unknown rather than none: the attachment list is read with the body when it is opened.
      e.has_attach = false;
      // The first reason is kept, so an ENVELOPE error is not overwritten by one from the body
      // structure.
      if (e.unreadable.empty()) e.unreadable = err.what();
    }
  }
  return e;
}

}  // namespace taveno::mail::imap
