#pragma once
// The tools an outside AI client can call, as a table in the order the tool frame compares their
// names, and what a tool hands back. Each tool's handler lives with its subsystem; a row whose
// handler has not landed yet answers that this part of the desk is not available.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_error.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::db {
class Db;
}

namespace taveno::mcp {

// What a tool produced. An answer is reported with isError false; a refusal (a sentence
// addressed to the AI) and a failure (a store, mail-server or network error) with isError true.
class ToolOutcome {
 public:
  enum class Kind { Answer, Refusal, Failure };

  static ToolOutcome answer(std::string text) { return {Kind::Answer, std::move(text), std::nullopt}; }
  static ToolOutcome refusal(std::string text) { return {Kind::Refusal, std::move(text), std::nullopt}; }
  static ToolOutcome failure(core::AppError error) {
    std::string text = error.text();
    return {Kind::Failure, std::move(text), std::move(error)};
  }

  Kind kind() const { return kind_; }
  // The answer or refusal; for a failure the error's display text.
  const std::string& text() const { return text_; }
  const std::optional<core::AppError>& error() const { return error_; }

 private:
  ToolOutcome(Kind kind, std::string text, std::optional<core::AppError> error)
      : kind_(kind), text_(std::move(text)), error_(std::move(error)) {}
  Kind kind_;
  std::string text_;
  std::optional<core::AppError> error_;
};

// What a handler receives: the application handle, the shared store (already fetched) and the
// call's `arguments` exactly as sent (any JSON value; one that is not an object has no members).
struct ToolCall {
  core::AppHandle& app;
  db::Db& db;
  std::string_view name;
  const nlohmann::json& arguments;
};

// May throw core::AppError, which the frame reports as the tool's failure.
using ToolHandler = ToolOutcome (*)(const ToolCall& call);

struct ToolRow {
  std::string_view name;
  ToolHandler handler = nullptr;  // none yet: "This part of TavenoDesk isn't available yet (name)."
};

using ToolTable = std::vector<ToolRow>;

// The desk's 23 tools, in the order the frame compares names (the catalogue's own order differs).
const ToolTable& tool_table();

// The member `key` of `arguments` when it is an object holding it, else null.
const nlohmann::json* argument(const nlohmann::json& arguments, std::string_view key);

// A JSON value as a whole number: only a JSON integer that fits a signed 64-bit value counts.
std::optional<std::int64_t> int_value(const nlohmann::json& value);

// The member `key` as a whole number: only a JSON integer that fits a signed 64-bit value counts;
// 7.0, "7", 2^63 and every other kind read as absent.
std::optional<std::int64_t> int_argument(const nlohmann::json& arguments, std::string_view key);

}  // namespace taveno::mcp
