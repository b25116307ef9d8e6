// libFuzzer target for reading mail: the input is a message's raw source as a server sends it.
// It runs the parse (the body-structure walk, recipients, charsets, inline images, unsubscribe,
// invites), the attachment listing with and without data, both fixed body conversions, the
// snippet and the file-name cleaning, and checks that nothing crashes and every text that comes
// out is valid UTF-8 and keeps its stated bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "mail/parse/parsed_body.hpp"

using namespace taveno::mail::parse;
using taveno::core::is_valid_utf8;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void require_utf8(std::string_view text) { require(is_valid_utf8(text)); }

void check_snippet(const std::optional<std::string>& text, const std::optional<std::string>& html) {
  const std::string snippet = body_html_to_text(text, html);
  require_utf8(snippet);
  require(taveno::core::count_chars(snippet) <= 200);
}

void check_file_name(std::string_view name) {
  require_utf8(name);
  require(!name.empty());
  require(name.front() != '.' && name.back() != '.');
  for (const char c : name) {
    require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    require(std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos);
  }
}

void check_parse(std::string_view raw) {
  try {
    const ParsedBody parsed = parse_message_source(raw);
    require_utf8(parsed.to_addrs);
    require_utf8(parsed.cc);
    require_utf8(parsed.unsubscribe);
    if (parsed.body_text) require_utf8(*parsed.body_text);
    if (parsed.body_html) require_utf8(*parsed.body_html);
    require(parsed.has_attach == !parsed.attachments.empty());
    for (const auto& meta : parsed.attachments) {
      check_file_name(meta.filename);
      require_utf8(meta.mime);
      require(meta.size > 0);
    }
    check_snippet(parsed.body_text, parsed.body_html);
    require_utf8(serialize_attachment_meta(parsed.attachments));

    const auto fetched = message_attachments(raw);
    require(fetched.size() == parsed.attachments.size());
    for (std::size_t i = 0; i < fetched.size(); ++i) {
      require(fetched[i].filename == parsed.attachments[i].filename);
      require(fetched[i].size == parsed.attachments[i].size);
      require(fetched[i].data_b64.size() == (fetched[i].size + 2) / 3 * 4);
    }
  } catch (const taveno::core::AppError& error) {
    require(error.text() == "imap error: cannot parse email message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_mime_parser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_parse(in);

  // The same bytes as a body and as a header value.
  const std::string html = text_to_html(in);
  require_utf8(html);
  require_utf8(html_to_text(in));
  require_utf8(html_to_text(html));
  check_snippet(std::string(in), std::nullopt);
  check_snippet(std::nullopt, std::string(in));
  require_utf8(choose_unsubscribe(in));
  check_file_name(clean_attachment_filename(in));
  return 0;
}
