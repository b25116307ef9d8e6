#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "app/desktop_hooks.hpp"
#include "app/entry.hpp"
#include "app/gtk_desktop.hpp"
#include "app/http_route_flag.hpp"
#include "app/test_clock_flags.hpp"
#include "app/trust_anchor_flag.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "mcp/stdio_bridge.hpp"
#include "platform/processes.hpp"

#ifdef TAVENO_AUTOMATION
#include <string>

#include "accounts/build_settings.hpp"
#include "app/test_google_client.hpp"
#include "calendar/google_client.hpp"
#include "platform/app_context.hpp"
#endif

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

// A journey signs in to the loopback Google with the test kit's client; a build that was given
// its own registration keeps it.
void install_test_google_client([[maybe_unused]] bool automation) {
#ifdef TAVENO_AUTOMATION
  if (automation && !taveno::calendar::google_client_configured())
    taveno::accounts::set_google_client_for_tests(std::string(taveno::app::kTestGoogleClientId),
                                                  std::string(taveno::app::kTestGoogleClientSecret));
#endif
}

// --updater-key=BASE64 of the test build: the key a journey signed its loopback releases with,
// standing for the vendor's, which a copy built from the repository does not hold.
void install_test_updater_key([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef TAVENO_AUTOMATION
  constexpr std::string_view kFlag = "--updater-key=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.substr(0, kFlag.size()) == kFlag)
      taveno::platform::set_updater_key_for_tests(std::string(arg.substr(kFlag.size())));
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto failure = taveno::app::apply_trust_anchor_flags<kTestBuild>(argc, argv)) {
    std::cerr << "tavenodesk: " << *failure << "\n";
    return 2;
  }
  if (const auto failure = taveno::app::apply_http_route_flags<kTestBuild>(argc, argv)) {
    std::cerr << "tavenodesk: " << *failure << "\n";
    return 2;
  }
  // Installed before the store opens, so the store's own 'now' follows it from the first query.
  static std::optional<taveno::core::OffsetClock> start_clock;
  const taveno::app::TestClockSeams clock_seams{
      [](std::int64_t at) {
        start_clock.emplace(taveno::core::OffsetClock::starting_at(at));
        taveno::core::install_clock(&*start_clock);
      },
      [](std::chrono::seconds period) { taveno::app::set_scheduler_period(period); },
      [](std::chrono::seconds pause) { taveno::app::set_send_pause(pause); }};
  if (const auto failure = taveno::app::apply_test_clock_flags<kTestBuild>(argc, argv, clock_seams)) {
    std::cerr << "tavenodesk: " << *failure << "\n";
    return 2;
  }
  install_test_google_client(automation_requested(argc, argv));
  install_test_updater_key(argc, argv);
  const auto bridge = [] {
    // A bridge serves the data folder its environment names: the desk of that folder ends it at
    // quit, restart and update. It creates nothing: where no desk has made the mark there is no
    // desk to end it. A bridge that cannot mark itself still forwards; it writes to no log, whose
    // lines belong to the desk.
    if (const auto data_dir = taveno::core::app_data_dir())
      (void)taveno::platform::hold_existing_copy_mark(*data_dir);
    taveno::mcp::BridgeOptions options;
    options.receive_timeout = taveno::mcp::kBridgeAnswerWait;
    options.send_timeout = std::chrono::seconds(10);
    taveno::mcp::run_mcp_stdio(options);
  };
  return taveno::app::main_entry(argc, argv, bridge, [argc, argv]() -> int {
    const auto shell = taveno::app::make_gtk_desktop(argc, argv, automation_requested(argc, argv));
    const int code = taveno::app::run(*shell, taveno::app::make_desktop_hooks(*shell));
    // The main loop has ended and the clean-exit steps have run, but command-pool tasks and the
    // background threads may still hold the application and use the process's tables. The desk
    // ends here, as a quit does, so those tables are never torn down under them.
    std::fflush(nullptr);
    _exit(code);
  });
}
