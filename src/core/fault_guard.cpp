#include "core/fault_guard.hpp"

#include <unistd.h>

#include "core/debug_log.hpp"

namespace taveno::core {
namespace {

// Paths relative to the source tree read the same on every build machine.
std::string_view short_file(const char* file) {
  std::string_view path(file);
  std::size_t cut = std::string_view::npos;
  for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
    const auto at = path.rfind(root);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at > cut)) cut = at;
  }
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string describe(std::exception_ptr error, const std::source_location& boundary,
                     std::source_location& where) {
  where = boundary;
  try {
    std::rethrow_exception(error);
  } catch (const Fault& f) {
    where = f.where();
    return f.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a fault that is not an exception object";
  }
}

void on_terminate() noexcept {
  if (std::exception_ptr error = std::current_exception()) {
    log_fault(error, std::source_location::current());
  } else {
    log_panic(std::source_location::current(), "terminate called without an active exception");
  }
  _exit(101);
}

}  // namespace

void log_panic(const std::source_location& where, std::string_view message) noexcept {
  try {
    std::string entry = "PANIC: panicked at ";
    entry += short_file(where.file_name());
    entry += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column());
    if (message.empty()) {
      append_debug_log(entry);
    } else {
      // The message goes on a line of its own; a line break inside it is written escaped.
      append_two_line_entry(entry + ':', message);
    }
  } catch (...) {
    // Out of memory while describing a fault: nothing more can be written.
  }
}

void log_fault(std::exception_ptr error, const std::source_location& boundary) noexcept {
  try {
    std::source_location where;
    const std::string message = describe(error, boundary, where);
    log_panic(where, message);
  } catch (...) {
    log_panic(boundary, "");
  }
}

void exit_after_fault() noexcept {
  _exit(101);
}

void fatal(std::string_view message, const std::source_location& where) noexcept {
  log_panic(where, message);
  _exit(101);
}

void install_fault_handler() {
  std::set_terminate(on_terminate);
}

}  // namespace taveno::core
