#pragma once
// Turning the outcome of a command body into the one reply the page receives: a JSON value on
// success, the error text of command_error_reply on an AppError. The reply functions never log;
// a body that wants its failure in the debug log writes it itself before it fails.
//
// This header carries the full JSON type because a reply holds a JSON value; only the command
// bridge and command bodies include it, and they build JSON anyway.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

namespace taveno::core {

struct CommandReply {
  bool ok = true;
  nlohmann::ordered_json value;  // the success value, or the error text as a JSON string when !ok
};

// Each runs `body`; an AppError leaving it becomes {false, command_error_reply(error)}. Any other
// exception is a fault and propagates to the caller.
// Success without a value: JSON null.
CommandReply finish_unit_command_result(const std::function<void()>& body);
// Success with a count or a row id: that number.
CommandReply finish_command_result(const std::function<std::int64_t()>& body);
// Success with a true/false: that value (false stays false, never an empty success).
CommandReply finish_bool_command_result(const std::function<bool()>& body);
// Success with a list or a text (or any JSON value): that value.
CommandReply finish_value_command_result(const std::function<nlohmann::ordered_json()>& body);

// A success value the command wrote as JSON text itself, for numbers in a form the JSON library
// does not choose (the shortest text of a 32-bit float); the reply carries the text as it
// stands. `text` must be one valid JSON value.
nlohmann::ordered_json json_text_value(const std::string& text);
// The text of such a value; null for every other value.
const nlohmann::ordered_json::binary_t* json_text_of(const nlohmann::ordered_json& value);

}  // namespace taveno::core
