// The mail autoconfiguration reader over arbitrary bytes: it must give a configuration or none,
// never crash, hang or read outside its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accounts/autoconfig_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const taveno::accounts::MailAddress address{"ann", "example.test"};
  if (auto config = taveno::accounts::parse_autoconfig(xml, address)) {
    for (const auto& server : config->incoming) (void)server.hostname.value_or("").size();
  }
  return 0;
}
