#pragma once
// The IMAP wire format, without sockets: reading server responses (tokens, quoted strings,
// literals, nested lists) within fixed bounds, and writing the pieces of command lines the
// client sends (quoted strings, literals, UID sets, modified UTF-7 folder names). Everything
// here takes bytes and returns values, so a fuzzer and recorded transcripts can drive it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taveno::mail::imap {

// Bounds on what a server may send. A breach fails before anything of that size is allocated.
inline constexpr std::uint64_t kMaxLiteral = 1u << 20;          // any literal but a message source
inline constexpr std::uint64_t kMaxSourceLiteral = 256u << 20;  // BODY[] of a message source
inline constexpr std::size_t kMaxLine = 16u << 20;              // one line outside literals
inline constexpr int kMaxDepth = 64;                            // nesting of parenthesised lists
// The whole of one response whose literals may each hold `literal_limit` bytes: one such literal
// and up to a line's worth of everything else, so a server cannot pile up many literals that are
// each within the bound (a FETCH of a few envelopes never comes near it).
constexpr std::uint64_t response_limit(std::uint64_t literal_limit) {
  return literal_limit + kMaxLine;
}

// A server response that could not be read; what() is a short reason, never the response itself.
// offset() is where in the response's bytes reading stopped, or nothing when the reason is about
// a value already read whole (the envelope reader's checks); it locates a fault in a recorded
// transcript without carrying any of the mail.
class ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& reason, std::optional<std::size_t> offset = std::nullopt)
      : std::runtime_error(reason), offset_(offset) {}
  std::optional<std::size_t> offset() const noexcept { return offset_; }

 private:
  std::optional<std::size_t> offset_;
};

// One value of a response: an atom (numbers, flags, NIL-less words, "BODY[]"), a string
// (quoted or literal), NIL, or a parenthesised list.
struct Value {
  enum class Type { Atom, String, Nil, List };
  Type type = Type::Nil;
  std::string text;          // atom or string contents
  std::vector<Value> items;  // list members
  // A list nested deeper than kMaxDepth: skipped unread, so that one over-deep item (a hostile
  // BODYSTRUCTURE) spoils only itself and not the response it came in. Type List, no items.
  bool cut = false;

  bool is_nil() const { return type == Type::Nil; }
  bool is_list() const { return type == Type::List; }
  bool is_string_like() const { return type == Type::Atom || type == Type::String; }
  // The atom as an unsigned number that fits 32 bits, or nothing.
  std::optional<std::uint32_t> number() const;
  // Text of a string or atom; "" for NIL and lists.
  const std::string& str() const;
};

struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                      // tagged responses only
  std::string status;                   // "OK", "NO", "BAD", "BYE", "PREAUTH"; empty for data
  std::string code;                     // the status response's [code], without brackets
  std::string text;                     // what follows the status word, code included, as sent
  std::optional<std::uint32_t> number;  // "* 12 EXISTS", "* 3 FETCH ..."
  std::string name;                     // data response name, upper-case: FETCH, LIST, SEARCH, ...
  std::vector<Value> args;              // the data response's values after its name
};

// The size announced by a "{n}" (or "{n+}") that ends `line` (without its CRLF); nothing when
// the line ends otherwise. Throws ParseError when n does not fit 64 bits.
std::optional<std::uint64_t> trailing_literal_size(std::string_view line);

// Parses one whole response as it came off the wire: its first line, each announced literal
// with the CRLF before it and the line that follows, and no final CRLF. Throws ParseError.
Response parse_response(std::string_view bytes);

// A "* <n> FETCH ..." response that parse_response refused, read whole off the wire: its message
// number, and its UID when the first line names one ("UID 17"), so the one message can be set
// aside and the rest of the answer read on. Nothing for any other response.
struct UnreadableFetch {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
};
std::optional<UnreadableFetch> unreadable_fetch(std::string_view bytes);

// ---- writing ----

// A command line is made of text pieces and literal pieces; the client sends each literal as
// "{n+}" (LITERAL+) or "{n}" followed by waiting for the server's "+".
struct CommandPiece {
  std::string bytes;
  bool literal = false;
};
using CommandPieces = std::vector<CommandPiece>;

// A quoted string with '"' and '\' escaped. The caller has refused CR, LF and NUL.
std::string quote(std::string_view s);
// True when `s` can go as a quoted string: printable ASCII and space only.
bool quotable(std::string_view s);
// The wire form of a folder name, always quoted: modified UTF-7 of the name, or with `as_listed`
// the name exactly as the server listed it (one that did not decode, which only goes back as it
// came). Throws ImapError BadArgument "refusing a folder name with a line break or NUL character".
std::string folder_argument(std::string_view name, bool as_listed = false);
// "UID SEARCH TEXT ..." for a user's search text: quoted when printable ASCII, else
// CHARSET UTF-8 and a literal. Throws ImapError BadArgument "unsupported search text" for
// CR, LF or NUL.
CommandPieces search_text_command(std::string_view text);
// "UID SEARCH HEADER <field> ..." with the value sent the same way. `field` is a header name
// (letters, digits and "-"); anything else is ImapError BadArgument.
CommandPieces search_header_command(std::string_view field, std::string_view value);
// "UID SEARCH <keys> HEADER <field> <value> ...": every value must match at once. `keys` are the
// desk's own (a date window, or ""); values go quoted or, with CHARSET UTF-8, as literals.
CommandPieces search_headers_command(std::string_view keys,
                                     const std::vector<std::pair<std::string, std::string>>& fields);

// Modified UTF-7 of mailbox names.
std::string encode_mutf7(std::string_view utf8);
// The UTF-8 name, or nothing when `wire` is not valid modified UTF-7.
std::optional<std::string> decode_mutf7(std::string_view wire);
// A name as callers see it: decoded, or as received when it does not decode.
std::string folder_name_from_wire(std::string_view wire);

// UIDs sorted, duplicates dropped, runs written as ranges: {5,1,2,3,3,9,10} -> "1:3,5,9:10".
std::string uid_set(std::vector<std::uint32_t> uids);
// The same set cut into pieces of at most `budget` characters each, in ascending order, so a
// long list goes out as several commands that each fit the server's line limit.
std::vector<std::string> split_uid_set(std::vector<std::uint32_t> uids, std::size_t budget);

}  // namespace taveno::mail::imap
