// libFuzzer target for the assistant's document text: the first input byte picks the kind the
// rest is read as (PDF, Word, workbook, HTML, plain text, or the kind its type and name give),
// and the HTML conversion also runs over the raw rest. Checks that nothing crashes and every text
// that comes out is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "docs/attachment_text.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Kind {
  const char* name;
  const char* mime;
};

constexpr Kind kKinds[] = {
    {"file.pdf", "application/pdf"},
    {"file.docx", ""},
    {"file.xlsx", ""},
    {"file.html", ""},
    {"file.txt", "text/plain"},
    {"file.bin", ""},
    {"file.json", "text/html"},
    {"file.xlsm", "text/plain"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Kind& kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (const auto text = taveno::docs::attachment_text(kind.name, kind.mime, bytes)) {
    require(taveno::core::is_valid_utf8(*text));
  }
  const std::string html = taveno::docs::html_to_text(bytes);
  require(html.size() <= bytes.size());
  return 0;
}
