#include "core/command_reply.hpp"

#include "core/app_error.hpp"

namespace taveno::core {
namespace {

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

}  // namespace taveno::core
