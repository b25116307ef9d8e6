// Feeds arbitrary texts to the bounded reader as the relay's traffic arrives: realtime frames
// (joins, heartbeat replies, broadcasts carrying a relayed request), the rows of requests fetched
// after a join, and the language-model relay's failure replies. Each is read as the relay reads it
// and then handled as its code does with what it read: members looked up, a request's params
// copied into its answer task and written back out, a failure's error written as its detail. The
// first byte picks the shape; the rest is the text. Nothing may crash, overflow or throw past the
// reader's own JsonReadError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/json_reader.hpp"
#include "picked_reader.hpp"

namespace {

using namespace taveno::db;
using nlohmann::json;

const json* member(const json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

std::string written(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What an answer task holds of a relayed request, and the answer that echoes its params.
void relayed_request(const json& row) {
  const json* id = member(&row, "id");
  if (id == nullptr || !id->is_string()) return;
  const json* params = member(&row, "params");
  const json held = params ? *params : json::object();
  (void)written(json{{"id", *id}, {"params", held}});
}

void frame(std::string_view text) {
  const std::optional<json> message = read_outside_json_or_none(text);
  if (!message) return;
  const json* payload = member(&*message, "payload");
  if (const json* inner = member(payload, "payload")) relayed_request(*inner);
  if (const json* response = member(payload, "response")) (void)written(*response);
}

void fetched_rows(std::string_view text) {
  for (std::string_view row : outside_array_elements(text)) {
    if (const std::optional<json> value = read_outside_json_or_none(row)) relayed_request(*value);
  }
}

void failure_reply(std::string_view text) {
  const std::optional<json> body = read_outside_json_or_none(text);
  const json* error = body ? member(&*body, "error") : nullptr;
  if (error == nullptr) return;
  const json* message = member(error, "message");
  (void)written(message ? *message : *error);
}

using taveno::fuzz::Reader;
const Reader kReaders[] = {frame, fetched_rows, failure_reply};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return taveno::fuzz::run_picked_reader(kReaders, data, size);
}
