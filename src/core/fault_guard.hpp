#pragma once
// Faults: failures that no caller planned for (a broken invariant, an exception that is not an
// AppError). Each is written to the debug log as one "PANIC: " entry; nothing goes to standard
// error. A fault on a pool task or worker thread ends only that piece of work; a fault on the
// main thread ends the process with exit code 101, since the window and its loop cannot be
// trusted afterwards. No exception may leave a guarded boundary, because several of them are
// called from C code (GLib callbacks).
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace taveno::core {

// Our own fault type: carries where it was thrown.
class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Writes "PANIC: panicked at FILE:LINE:COL" and, when `message` is not empty, ":", a line feed
// and the message, as one debug-log entry. Only logs; never throws.
void log_panic(const std::source_location& where, std::string_view message) noexcept;

// Logs the fault `error` caught at `boundary`: a Fault reports its own place, anything else the
// boundary that caught it, with its what() text.
void log_fault(std::exception_ptr error, const std::source_location& boundary) noexcept;

// Logs `message` as a fault at `where` and ends the process with exit code 101.
[[noreturn]] void fatal(std::string_view message,
                        const std::source_location& where = std::source_location::current()) noexcept;

// Makes an exception escaping to std::terminate a logged fault ending the process with 101.
void install_fault_handler();

// Runs f on a pool task or worker thread; a fault is logged and swallowed. Returns false after a fault.
template <class F>
bool run_guarded(F&& f, std::source_location boundary = std::source_location::current()) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    log_fault(std::current_exception(), boundary);
    return false;
  }
}

// Ends the process with exit code 101 after a fault has been logged.
[[noreturn]] void exit_after_fault() noexcept;

// Runs f on the main thread (a GLib callback, the setup hook); a fault is logged and ends the
// process with exit code 101.
template <class F>
void run_on_main_guarded(F&& f, std::source_location boundary = std::source_location::current()) noexcept {
  if (!run_guarded(std::forward<F>(f), boundary)) exit_after_fault();
}

}  // namespace taveno::core
