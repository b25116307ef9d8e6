#pragma once
// The failure text of an operation, for tests that compare the exact words a user would see.

#include <functional>
#include <string>

#include "core/app_error.hpp"

namespace taveno::testkit {

// The text of the AppError `f` throws, or "(no error)" when it returns normally.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::AppError& e) {
    return e.text();
  }
  return "(no error)";
}

}  // namespace taveno::testkit
