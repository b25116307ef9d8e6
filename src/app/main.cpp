#include <chrono>
#include <iostream>
#include <string_view>

#include "app/desktop_hooks.hpp"
#include "app/entry.hpp"
#include "app/gtk_desktop.hpp"
#include "app/trust_anchor_flag.hpp"
#include "mcp/stdio_bridge.hpp"

namespace {

#ifdef TAVENO_AUTOMATION
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

// The test build (tavenodesk-automation) lets WebDriver drive the window when started with
// --automation; the desk that users run never honours the flag.
bool automation_requested([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef TAVENO_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
#endif
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto failure = taveno::app::apply_trust_anchor_flags<kTestBuild>(argc, argv)) {
    std::cerr << "tavenodesk: " << *failure << "\n";
    return 2;
  }
  const auto bridge = [] {
    taveno::mcp::BridgeOptions options;
    options.receive_timeout = std::chrono::seconds(60);
    options.send_timeout = std::chrono::seconds(10);
    taveno::mcp::run_mcp_stdio(options);
  };
  return taveno::app::main_entry(argc, argv, bridge, [argc, argv] {
    const auto shell = taveno::app::make_gtk_desktop(argc, argv, automation_requested(argc, argv));
    return taveno::app::run(*shell, taveno::app::make_desktop_hooks(*shell));
  });
}
