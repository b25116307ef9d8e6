#include <stdexcept>

#include "app/entry.hpp"

namespace {

// Stands in for the desktop shell until this build carries one: start-up runs up to the point
// where the shell would take the main thread, then ends as a shell that cannot run.
class NoDesktopShell final : public taveno::app::Shell {
 public:
  void add_service(taveno::app::ShellService) override {}
  void set_window_event_hook(taveno::app::WindowEventHook) override {}
  void set_setup_hook(taveno::app::SetupHook) override {}
  void set_command_hook(taveno::app::CommandHook) override {}
  std::shared_ptr<taveno::core::AppHandle> app_handle() override { return nullptr; }
  void build_context() override {}
  int run() override { throw std::runtime_error("this build has no desktop shell"); }
};

}  // namespace

int main(int argc, char** argv) {
  return taveno::app::main_entry(argc, argv, taveno::app::drain_stdin_bridge, [] {
    NoDesktopShell shell;
    return taveno::app::run(shell, {});
  });
}
