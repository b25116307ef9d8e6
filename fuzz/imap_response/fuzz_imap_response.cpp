// libFuzzer target for everything the IMAP client reads from a server: response framing with
// its literal and line bounds, the response reader, FETCH envelopes and body structures, header
// text decoding, dates and folder names. The input is a server's byte stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/imap/envelope.hpp"
#include "mail/imap/protocol.hpp"

using namespace taveno::mail::imap;

namespace {

// Cuts the next response off `in` the way the client frames it off a socket: a line, then for
// each "{n}" at its end n bytes and the next line. False when the stream ends or a bound is
// breached (where the client breaks the connection).
bool next_response(std::string_view& in, std::string& out) {
  auto take_line = [&](std::string& dst) {
    std::size_t nl = in.find('\n');
    if (nl == std::string_view::npos || nl > kMaxLine) return false;
    std::size_t end = nl > 0 && in[nl - 1] == '\r' ? nl - 1 : nl;
    dst.append(in.substr(0, end));
    in.remove_prefix(nl + 1);
    return true;
  };
  out.clear();
  if (!take_line(out)) return false;
  for (;;) {
    std::optional<std::uint64_t> size;
    try {
      size = trailing_literal_size(out);
    } catch (const ParseError&) {
      return false;
    }
    if (!size) return true;
    if (*size > kMaxSourceLiteral || *size > in.size()) return false;
    out += "\r\n";
    out.append(in.substr(0, static_cast<std::size_t>(*size)));
    in.remove_prefix(static_cast<std::size_t>(*size));
    std::string rest;
    if (!take_line(rest)) return false;
    out += rest;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  while (next_response(in, bytes)) {
    try {
      Response r = parse_response(bytes);
      if (r.name == "FETCH" && r.number && !r.args.empty()) {
        Envelope e = envelope_from_fetch(*r.number, r.args[0]);
        (void)first_address(e.to);
      }
      if (r.name == "LIST" && r.args.size() >= 3) {
        std::string name = folder_name_from_wire(r.args[2].str());
        (void)encode_mutf7(name);
      }
    } catch (const ParseError&) {
    }
  }
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  (void)decode_header_text(whole);
  (void)parse_header_date(whole);
  (void)parse_internal_date(whole);
  if (auto decoded = decode_mutf7(whole)) (void)encode_mutf7(*decoded);
  return 0;
}
