#include "app/entry.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <vector>

#include "assistant/ai_credentials.hpp"
#include "cloud/relay_credential.hpp"
#include "core/debug_log.hpp"
#include "core/fault_guard.hpp"
#include "core/process_start.hpp"
#include "docs/office_xml.hpp"
#include "leads/reply_sweep.hpp"
#include "mail/parse/parsed_body.hpp"
#include "outreach/reply_detection.hpp"

namespace taveno::app {
namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

struct ContextJob {
  Shell* shell;
  std::exception_ptr error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->shell->build_context();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

// The context can be deep to build (the embedded page's tables); it gets a large stack of its own,
// and the main thread waits for it.
void build_context_on_large_stack(Shell& shell) {
  ContextJob job{&shell, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) core::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.error) {
    core::log_fault(job.error, std::source_location::current());
    core::exit_after_fault();
  }
}

}  // namespace

bool wants_mcp_stdio(std::span<const std::string_view> args_after_program) {
  for (std::string_view arg : args_after_program) {
    if (arg == "--mcp-stdio") return true;
  }
  return false;
}

void install_outreach_rules() {
  leads::install_reply_sweep(
      [](db::Db& db, std::int64_t now) { outreach::mark_replied_leads(db, now); });
}

void install_relay_credential_collector() {
  assistant::install_relay_credential_collector(cloud::relay_credential);
}

int run(Shell& shell, DesktopHooks hooks) {
  core::install_fault_handler();
  core::record_process_start();
  core::append_debug_log("=== run() start ===");
  // The XML library's global set-up is not thread-safe; do it before any command can read a file.
  docs::init_xml_readers();
  // The MIME library's global set-up is not thread-safe either; do it before any command can
  // parse mail on the pool.
  mail::parse::init_mime_parser();
  install_outreach_rules();
  install_relay_credential_collector();

  for (ShellService service :
       {ShellService::SingleInstance, ShellService::Opener, ShellService::Notifications,
        ShellService::Updater, ShellService::Process, ShellService::Dialogs, ShellService::Autostart}) {
    shell.add_service(service);
  }

  // Every hook runs on the main thread, called from GLib's C code: a fault there ends the process.
  shell.set_window_event_hook(
      [hook = std::move(hooks.hide_main_on_close)](std::string_view label, WindowEvent ev) {
        bool cancelled = false;
        if (hook) core::run_on_main_guarded([&] { cancelled = hook(label, ev); });
        return cancelled;
      });
  shell.set_setup_hook([hook = std::move(hooks.setup_app)]() -> std::optional<std::string> {
    std::optional<std::string> error;
    if (hook) core::run_on_main_guarded([&] { error = hook(); });
    if (error) core::fatal("Failed to setup app: " + *error);
    return std::nullopt;
  });
  shell.set_command_hook([&shell](std::string cmd, std::string args_json, platform::ReplyFn reply) {
    bool handled = false;
    core::run_on_main_guarded([&] {
      std::string command = cmd;
      handled = dispatch_command(CommandCall{std::move(cmd), std::move(args_json),
                                             ReplyChannel(std::move(command), std::move(reply)),
                                             shell.app_handle()});
    });
    return handled;
  });

  build_context_on_large_stack(shell);

  int code = 0;
  try {
    code = shell.run();
  } catch (const std::exception& e) {
    core::fatal(std::string("error while running TavenoMail: ") + e.what());
  } catch (...) {
    core::fatal("error while running TavenoMail: a fault that is not an exception object");
  }
  return code;
}

int main_entry(int argc, char** argv, const StdioBridge& bridge, const std::function<int()>& desktop) {
  bool bridge_mode = false;
  {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    bridge_mode = wants_mcp_stdio(args);
  }
  if (bridge_mode) {
    bridge();
    return 0;
  }
  return desktop();
}

}  // namespace taveno::app
