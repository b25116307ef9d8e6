# The shell's start-up pieces: the setup hook and the window, tray, second-launch and
# notification callbacks. Included from this folder's CMakeLists.txt.
taveno_library(app_shell
  setup_hook.cpp
  shell_callbacks.cpp
)
target_link_libraries(taveno_app_shell PUBLIC taveno_core taveno_db taveno_platform taveno_services taveno_calendar)
