/*
 * Wraps a command body so that its outcome becomes a CommandReply, and lets a body pass ready-made
 * JSON text through a JSON value. The four public wrappers differ only in how they turn the body's
 * result into JSON; finish does the catching for them all.
 */
#include "core/command_reply.hpp"

#include "core/app_error.hpp"

namespace taveno::core {
namespace {

// Only AppError is caught, and produce runs inside the try, so a failure while building the value
// is covered too.
template <class F>
CommandReply finish(F&& produce) {
  try {
    return {true, produce()};
  } catch (const AppError& error) {
    return {false, command_error_reply(error)};
  }
}

}  // namespace

CommandReply finish_unit_command_result(const std::function<void()>& body) {
  return finish([&] {
    body();
    return nlohmann::ordered_json(nullptr);
  });
}

CommandReply finish_command_result(const std::function<std::int64_t()>& body) {
  return finish([&] { return nlohmann::ordered_json(body()); });
}

CommandReply finish_bool_command_result(const std::function<bool()>& body) {
  return finish([&] { return nlohmann::ordered_json(body()); });
}

CommandReply finish_value_command_result(const std::function<nlohmann::ordered_json()>& body) {
  return finish([&] { return body(); });
}

namespace {
// Marks the binary value that carries a reply's own JSON text.
constexpr std::uint8_t kJsonTextSubtype = 0x7a;
}  // namespace

nlohmann::ordered_json json_text_value(const std::string& text) {
  // Held as a binary value, the text stays byte for byte as written; a JSON string would be quoted
  // and escaped when serialized.
  return nlohmann::ordered_json::binary(
      nlohmann::ordered_json::binary_t::container_type(text.begin(), text.end()), kJsonTextSubtype);
}

const nlohmann::ordered_json::binary_t* json_text_of(const nlohmann::ordered_json& value) {
  // The pointer returned points into `value` and is good only while that value lives unchanged.
  if (!value.is_binary()) return nullptr;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kJsonTextSubtype ? &bytes : nullptr;
}

}  // namespace taveno::core
