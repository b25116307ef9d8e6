/*
 * Turns the bytes of one server response into a Response holding Value trees, and builds the texts
 * sent to the server: quoted strings, search commands, folder names and UID sets. parse_response
 * tells the kinds of response apart by the first byte, then a Reader walks the bytes with one
 * position that its methods advance, throwing ParseError with the offset where reading failed.
 * Search commands come out as pieces marked as text or literal, because a value outside printable
 * ASCII cannot go in quotes. Folder names pass through modified UTF-7 in both directions.
 */
#include "mail/imap/protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text.hpp"
#include "mail/imap/imap_error.hpp"

namespace taveno::mail::imap {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Parses a decimal that must fit `T`; nothing on an empty text, a non-digit or an overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text is refused at
  // once, even one padded with zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character it cannot use: "12a" gives 12 with `end` on the 'a'.
  // Requiring the end of the text refuses that.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

class Reader {
 public:
  // `base`: where `s` starts in the whole response, so failures name offsets in the response.
  explicit Reader(std::string_view s, std::size_t base = 0) : s_(s), base_(base) {}

  [[noreturn]] void fail(const char* reason) const { throw ParseError(reason, base_ + pos_); }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_spaces() {
    while (!at_end() && s_[pos_] == ' ') ++pos_;
  }
  std::string_view rest() const { return s_.substr(std::min(pos_, s_.size())); }
  void skip_all() { pos_ = s_.size(); }

  // An atom, with a bracketed section such as BODY[] or BODY[HEADER.FIELDS (A B)] kept whole.
  std::string atom() {
    std::size_t start = pos_;
    while (!at_end()) {
      char c = s_[pos_];
      // Jumping to the bracket keeps the spaces and parentheses of a section from ending the atom.
      // The loop then goes on, so a suffix such as <0> stays in the same atom.
      if (c == '[') {
        std::size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) fail("unclosed bracket in an atom");
        pos_ = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n') break;
      ++pos_;
    }
    // Failing on an empty atom also guarantees progress: without it, a stray ')' at the top level
    // would make values() loop forever at the same position.
    if (pos_ == start) fail("expected a value");
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads one value at the current position and leaves the position just after it. `depth` is the
  // number of lists around the value, and the recursion for nested lists is bounded by it.
  Value value(int depth) {
    Value v;
    char c = peek();
    if (c == '(') {
      v.type = Value::Type::List;
      // At the bound the list is stepped over and marked `cut` with no items, so the values after
      // it can still be read.
      if (depth >= kMaxDepth) {
        skip_list();
        v.cut = true;
        return v;
      }
      ++pos_;
      // Spaces are skipped but not required, so "(a)(b)" reads as two lists, the way the parts of
      // a multipart BODYSTRUCTURE are written.
      for (;;) {
        skip_spaces();
        if (at_end()) fail("unclosed list");
        if (peek() == ')') {
          ++pos_;
          break;
        }
        v.items.push_back(value(depth + 1));
      }
      return v;
    }
    if (c == '"') {
      v.type = Value::Type::String;
      v.text = quoted();
      return v;
    }
    if (c == '{') {
      v.type = Value::Type::String;
      v.text = literal();
      return v;
    }
    v.text = atom();
    // Only a bare NIL, in any letter case, is nil. A quoted "NIL" was returned above as an
    // ordinary string.
    v.type = core::ascii_upper(v.text) == "NIL" ? Value::Type::Nil : Value::Type::Atom;
    if (v.is_nil()) v.text.clear();
    return v;
  }

  std::vector<Value> values() {
    std::vector<Value> out;
    for (;;) {
      skip_spaces();
      if (at_end()) return out;
      out.push_back(value(0));
    }
  }

 private:
  std::string quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_end()) break;
        c = s_[pos_++];
      } else if (c == '\r' || c == '\n') {
        fail("line break inside a quoted string");
      }
      out.push_back(c);
    }
    fail("unterminated quoted string");
  }

  // Steps over one whole list without building it, counting the nesting rather than recursing,
  // so any depth costs no stack; strings and literals are stepped over as such.
  void skip_list() {
    // The position must be on '(' when this starts: the first pass raises the depth to 1, and the
    // matching ')' brings it back to 0. Starting elsewhere could take the unsigned count below
    // zero.
    std::size_t depth = 0;
    while (!at_end()) {
      const char c = peek();
      if (c == '"') {
        quoted();
        continue;
      }
      if (c == '{') {
        skip_literal();
        continue;
      }
      ++pos_;
      if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return;
      }
    }
    fail("unclosed list");
  }

  // Reads the "{12}" or "{12+}" header with its line break, leaves the position on the first
  // content byte and returns the size, having checked that this many bytes are there.
  std::size_t literal_body() {
    std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) fail("unterminated literal size");
    std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    auto size = parse_decimal<std::uint64_t>(digits);
    if (!size) fail("literal size is not a number that fits");
    pos_ = close + 1;
    if (s_.substr(pos_, 2) != "\r\n") fail("literal size not at the end of a line");
    pos_ += 2;
    // Compared with what remains instead of adding to pos_, because the sum could wrap around for
    // a huge announced size.
    if (*size > s_.size() - pos_) fail("literal shorter than announced");
    return static_cast<std::size_t>(*size);
  }

  // literal_body moves pos_ itself. The right side of += is evaluated first, so the size is added
  // to the moved position.
  void skip_literal() { pos_ += literal_body(); }

  std::string literal() {
    const std::size_t size = literal_body();
    std::string out(s_.substr(pos_, size));
    pos_ += size;
    return out;
  }

  std::string_view s_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

bool is_status_word(const std::string& w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
}

// The text keeps everything after the status word, the bracketed code included: "[UIDNEXT 9]
// ready" stays whole in `text` and also gives the code "UIDNEXT 9".
void read_status(Reader& r, Response& resp) {
  r.skip_spaces();
  resp.text = std::string(r.rest());
  if (r.peek() == '[') {
    std::string_view rest = r.rest();
    // Codes hold no ']' of their own except inside a parenthesised list such as PERMANENTFLAGS.
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) r.fail("unclosed response code");
    resp.code = std::string(rest.substr(1, close - 1));
  }
  r.skip_all();
}

// Data responses the client reads closely; any other one is kept by name only, so an unusual
// but harmless server response does not break the connection.
bool read_closely(const std::string& name) {
  return name == "FETCH" || name == "LIST" || name == "SEARCH" || name == "CAPABILITY" || name == "FLAGS";
}

// Value::str returns a reference, so its empty answer has to be an object that outlives the call.
const std::string kEmpty;

bool is_printable_ascii(unsigned char c) {
  return c >= 0x20 && c <= 0x7e;
}

// ---- modified UTF-7 ----

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of kB64, where ',' stands in the place '/' has in ordinary base64. Any other
// character, '=' padding included, gives -1.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

}  // namespace

// Only an unquoted value counts as a number; the string "5" gives nothing.
std::optional<std::uint32_t> Value::number() const {
  if (type != Type::Atom) return std::nullopt;
  return parse_decimal<std::uint32_t>(text);
}

const std::string& Value::str() const {
  return is_string_like() ? text : kEmpty;
}

// Expects a line without its line break, as the last character must be '}'. "BODY[] {12}" gives
// 12; a line ending in "{abc}" is ordinary text and gives nothing.
std::optional<std::uint64_t> trailing_literal_size(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  auto size = parse_decimal<std::uint64_t>(digits);
  // Only digits are left here, so the failure means the number is too large. Returning nothing
  // would make the line look as if no literal followed.
  if (!size) throw ParseError("literal size does not fit 64 bits", open);
  return size;
}

// Scans the first line as plain text without a Reader, so it can still identify a response that
// parse_response threw on. "* 12 FETCH (UID 34 FLAGS (" gives sequence number 12 and UID 34.
// Anything but a numbered FETCH gives nothing.
std::optional<UnreadableFetch> unreadable_fetch(std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find('\r'));
  if (!line.starts_with("* ")) return std::nullopt;
  std::size_t at = 2;
  std::size_t end = at;
  while (end < line.size() && is_digit(line[end])) ++end;
  const std::optional<std::uint32_t> seq = parse_decimal<std::uint32_t>(line.substr(at, end - at));
  if (!seq || core::ascii_upper(line.substr(end, 7)) != " FETCH ") return std::nullopt;
  UnreadableFetch out{*seq, std::nullopt};
  const std::string upper = core::ascii_upper(line);
  for (std::size_t found = upper.find("UID "); found != std::string::npos;
       found = upper.find("UID ", found + 1)) {
    // Only the item name: "UID" after "(" or a space, not the end of another word.
    if (found == 0 || (upper[found - 1] != '(' && upper[found - 1] != ' ')) continue;
    std::size_t digits = found + 4;
    std::size_t stop = digits;
    while (stop < upper.size() && is_digit(upper[stop])) ++stop;
    // A match without a number that fits is passed over and the search goes on; if none fits, the
    // UID stays empty.
    if (const auto uid =
            parse_decimal<std::uint32_t>(std::string_view(upper).substr(digits, stop - digits))) {
      out.uid = *uid;
      break;
    }
  }
  return out;
}

Response parse_response(std::string_view bytes) {
  Reader r(bytes);
  Response resp;
  if (r.peek() == '+') {
    resp.kind = Response::Kind::Continuation;
    Reader rest(bytes.substr(1));
    rest.skip_spaces();
    resp.text = std::string(rest.rest());
    return resp;
  }
  if (r.peek() == '*') {
    resp.kind = Response::Kind::Untagged;
    // The base of 1 makes up for the dropped '*', so failure offsets still count from the start of
    // the response.
    Reader tail(bytes.substr(1), 1);
    if (tail.peek() != ' ') tail.fail("expected a space after '*'");
    tail.skip_spaces();
    std::string word = tail.atom();
    // "* 12 FETCH (...)" gives number 12 and name FETCH. "* SEARCH 4 7" starts with a word, so the
    // number stays empty and 4 and 7 become arguments.
    if (auto n = parse_decimal<std::uint32_t>(word)) {
      resp.number = n;
      tail.skip_spaces();
      word = tail.atom();
    } else if (std::all_of(word.begin(), word.end(), is_digit)) {
      tail.fail("message number does not fit");
    }
    std::string upper = core::ascii_upper(word);
    // A status word counts as a status only when no number came before it; otherwise it is kept as
    // the name of a data response.
    if (!resp.number && is_status_word(upper)) {
      resp.status = upper;
      read_status(tail, resp);
      return resp;
    }
    resp.name = upper;
    if (read_closely(upper)) {
      resp.args = tail.values();
    } else {
      try {
        resp.args = tail.values();
      } catch (const ParseError&) {
        resp.args.clear();
      }
    }
    return resp;
  }
  resp.kind = Response::Kind::Tagged;
  resp.tag = r.atom();
  if (r.peek() != ' ') r.fail("expected a status after the tag");
  r.skip_spaces();
  std::string word = core::ascii_upper(r.atom());
  if (!is_status_word(word)) r.fail("tagged response without OK, NO or BAD");
  resp.status = word;
  read_status(r, resp);
  return resp;
}

// True for an empty text, which quote() writes as "". A control character or a byte above 0x7e
// makes it false, and the search builders then send a literal.
bool quotable(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_printable_ascii(static_cast<unsigned char>(c)); });
}

// Escapes only the quote and the backslash. Line breaks and NUL pass through unchanged, so callers
// have to refuse them beforehand.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string folder_argument(std::string_view name, bool as_listed) {
  // The explicit length of 3 is needed: built from the bare pointer, the view would end before the
  // NUL. A line break has to be refused because it would end the command line early.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw_imap_error(ImapErrorKind::BadArgument, "refusing a folder name with a line break or NUL character");
  return quote(as_listed ? std::string(name) : encode_mutf7(name));
}

namespace {

// "UID SEARCH <key> <text>": the text quoted when printable ASCII, else CHARSET UTF-8 and a
// literal. `key` is the desk's own ("TEXT", "HEADER Message-ID").
CommandPieces search_key_command(std::string_view key, std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw_imap_error(ImapErrorKind::BadArgument, "unsupported search text");
  if (quotable(text)) return {{"UID SEARCH " + std::string(key) + " " + quote(text), false}};
  return {{"UID SEARCH CHARSET UTF-8 " + std::string(key) + " ", false}, {std::string(text), true}};
}

}  // namespace

CommandPieces search_text_command(std::string_view text) {
  return search_key_command("TEXT", text);
}

CommandPieces search_header_command(std::string_view field, std::string_view value) {
  // The field name goes into the command unquoted, so a space, quote or parenthesis in it would
  // change the command's structure.
  const bool atom = !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!atom) throw_imap_error(ImapErrorKind::BadArgument, "unsupported header name");
  return search_key_command("HEADER " + std::string(field), value);
}

CommandPieces search_headers_command(std::string_view keys,
                                     const std::vector<std::pair<std::string, std::string>>& fields) {
  // CHARSET has to stand before the first search key, so a first pass over the fields checks them
  // and finds out whether any value needs UTF-8 before anything is written.
  bool utf8 = false;
  for (const auto& [field, value] : fields) {
    const bool atom = !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    if (!atom) throw_imap_error(ImapErrorKind::BadArgument, "unsupported header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw_imap_error(ImapErrorKind::BadArgument, "unsupported search text");
    utf8 = utf8 || !quotable(value);
  }
  CommandPieces pieces{
      {std::string("UID SEARCH ") + (utf8 ? "CHARSET UTF-8 " : "") + std::string(keys), false}};
  for (const auto& [field, value] : fields) {
    std::string& text = pieces.back().bytes;
    // After a literal the text goes on in a piece of its own, which starts with the space.
    if (text.empty() || text.back() != ' ') text += " ";
    text += "HEADER " + field + " ";
    if (quotable(value)) {
      text += quote(value);
    } else {
      // Adding pieces may move the stored ones, so `text` must not be used after this. The empty
      // piece gives the next field somewhere to continue; after the last field it stays empty.
      pieces.push_back({value, true});
      pieces.push_back({"", false});
    }
  }
  return pieces;
}

// Printable ASCII is copied and the rest is written between '&' and '-'. For example U+00E9 is the
// bytes 00 E9, which split into the six-bit groups 0, 14 and 36 and give "&AOk-".
std::string encode_mutf7(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (is_printable_ascii(c)) {
      out.push_back(static_cast<char>(c));
      // '&' opens an encoded run, so a literal one is written as "&-".
      if (c == '&') out.push_back('-');
      ++i;
      continue;
    }
    // A run of characters outside printable ASCII goes as base64 of UTF-16BE.
    std::vector<unsigned char> utf16;
    while (i < utf8.size() && !is_printable_ascii(static_cast<unsigned char>(utf8[i]))) {
      // An invalid byte goes as U+FFFD, one byte at a time.
      const core::Utf8Char read = core::decode_utf8_char(utf8, i);
      const char32_t cp = read.code_point;
      i += read.length;
      // UTF-16 needs two units above U+FFFF. For U+1F600, v is 0xF600, which gives 0xD83D and
      // 0xDE00.
      if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        char16_t hi = static_cast<char16_t>(0xD800 + (v >> 10)),
                 lo = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        for (char16_t u : {hi, lo}) {
          utf16.push_back(static_cast<unsigned char>(u >> 8));
          utf16.push_back(static_cast<unsigned char>(u & 0xFF));
        }
      } else {
        utf16.push_back(static_cast<unsigned char>(cp >> 8));
        utf16.push_back(static_cast<unsigned char>(cp & 0xFF));
      }
    }
    out.push_back('&');
    std::uint32_t bits = 0;
    int nbits = 0;
    for (unsigned char b : utf16) {
      // Old bits may shift out at the top; only the lowest `nbits`, at most 12 here, are still to
      // be written.
      bits = (bits << 8) | b;
      nbits += 8;
      while (nbits >= 6) {
        nbits -= 6;
        out.push_back(kB64[(bits >> nbits) & 0x3F]);
      }
    }
    // The last 2 or 4 bits are filled with zeros on the right to make a full group.
    if (nbits > 0) out.push_back(kB64[(bits << (6 - nbits)) & 0x3F]);
    out.push_back('-');
  }
  return out;
}

// Strict: one malformed run makes the whole result empty instead of returning a partly decoded
// name.
std::optional<std::string> decode_mutf7(std::string_view wire) {
  std::string out;
  std::size_t i = 0;
  while (i < wire.size()) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    if (!is_printable_ascii(c)) return std::nullopt;
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    // Six bits are added per character and a unit is taken once 16 are present. For "AOk" that is
    // 18 bits: the top 16 are 0x00E9, and the 2 left over must be zero.
    std::uint32_t bits = 0;
    int nbits = 0;
    // Zero can mean "none" because a high surrogate is at least 0xD800. Once set, the next unit
    // has to be a low surrogate.
    char16_t pending_high = 0;
    std::size_t units = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
      int v = b64_value(wire[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        auto u = static_cast<char16_t>((bits >> nbits) & 0xFFFF);
        ++units;
        if (pending_high) {
          if (u < 0xDC00 || u > 0xDFFF) return std::nullopt;
          core::append_utf8(out,
                            0x10000 + ((static_cast<char32_t>(pending_high) - 0xD800) << 10) + (u - 0xDC00));
          pending_high = 0;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
          pending_high = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return std::nullopt;
        } else {
          // Printable ASCII must be written directly, never base64-encoded.
          if (u < 0x80 && is_printable_ascii(static_cast<unsigned char>(u))) return std::nullopt;
          core::append_utf8(out, u);
        }
      }
    }
    // Left-over bits must be padding zeros of fewer than 6 bits, and no surrogate may dangle.
    if (units == 0 || pending_high || nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
    i = end + 1;
  }
  return out;
}

std::string folder_name_from_wire(std::string_view wire) {
  // "A&B" has no closing '-', so it is returned unchanged. Encoding that again would give "A&-B",
  // which is not the name on the wire; folder_argument avoids this when `as_listed` is set.
  if (auto decoded = decode_mutf7(wire)) return *decoded;
  return std::string(wire);
}

namespace {

// An inclusive range with lo <= hi, written "7" for a single number and "3:5" otherwise.
struct Run {
  std::uint32_t lo, hi;
  std::string text() const {
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + ":" + std::to_string(hi);
  }
};

std::vector<Run> runs_of(std::vector<std::uint32_t> uids) {
  // Both steps are needed: unique removes only neighbouring duplicates, and the loop below
  // compares each number with the last run alone. 7, 3, 4, 4, 5 becomes 3:5 and 7.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<Run> runs;
  for (std::uint32_t u : uids) {
    // For the largest 32-bit number hi + 1 wraps to 0, which cannot match: the list is sorted and
    // holds no duplicates, so nothing follows it.
    if (!runs.empty() && runs.back().hi + 1 == u)
      runs.back().hi = u;
    else
      runs.push_back({u, u});
  }
  return runs;
}

}  // namespace

// An empty list gives an empty string, which is not a valid set in a command.
std::string uid_set(std::vector<std::uint32_t> uids) {
  std::string out;
  for (const Run& run : runs_of(std::move(uids))) {
    if (!out.empty()) out.push_back(',');
    out += run.text();
  }
  return out;
}

// Splits only between runs, so a single run longer than `budget` still becomes a set of its own.
// An empty list gives no sets.
std::vector<std::string> split_uid_set(std::vector<std::uint32_t> uids, std::size_t budget) {
  std::vector<std::string> sets;
  std::string current;
  for (const Run& run : runs_of(std::move(uids))) {
    std::string piece = run.text();
    // The 1 is the comma. With budget 5 and the runs 3:5, 7 and 9, "3:5,7" fits exactly and "9"
    // starts a second set.
    if (!current.empty() && current.size() + 1 + piece.size() > budget) {
      sets.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before being filled again.
      current.clear();
    }
    if (!current.empty()) current.push_back(',');
    current += piece;
  }
  if (!current.empty()) sets.push_back(std::move(current));
  return sets;
}

}  // namespace taveno::mail::imap
