#include "app/desktop_hooks.hpp"
#include "app/entry.hpp"
#include "app/gtk_desktop.hpp"

int main(int argc, char** argv) {
  return taveno::app::main_entry(argc, argv, taveno::app::drain_stdin_bridge, [argc, argv] {
    const auto shell = taveno::app::make_gtk_desktop(argc, argv);
    return taveno::app::run(*shell, taveno::app::make_desktop_hooks(*shell));
  });
}
