/*
 * Turns the JSON argument text the page sends into typed values for one command, following the
 * parameters its row declares. read_command_arguments indexes the text once, then handles the
 * keyed parameters in order: it rejects a repeated key, looks up the value text, and has read_kind
 * parse it into the C++ type of its kind. The first failure ends the walk with a message for the
 * page, and success returns nothing.
 */
#include "app/command_arguments.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "db/json_record.hpp"

namespace taveno::app {
namespace {

using core::ArgKind;

template <class T>
T read_value(std::string_view text) {
  // The page's own arguments: attachments ride in them, so no reply's size bound applies.
  return db::read_json<T>(text, db::ErrorPosition::Omitted, db::kUnboundedBytes);
}

// A JSON null read by an optional kind, as text: nothing else needs parsing.
template <class T>
std::optional<T> read_optional(std::optional<std::string_view> text) {
  // An absent key yields an empty std::optional<T>, not an empty std::any, so the handler finds
  // the same type whether the key came or not.
  if (!text) return std::nullopt;
  return read_value<std::optional<T>>(*text);
}

// Kinds outside is_optional dereference text unchecked, so the caller must have ruled out a
// missing key first. Keep the two switches in step when adding a kind.
std::any read_kind(const ParamSpec& p, std::optional<std::string_view> text) {
  switch (p.kind) {
    case ArgKind::Text:
      return read_value<std::string>(*text);
    case ArgKind::OptText:
      return read_optional<std::string>(text);
    case ArgKind::Int:
      return read_value<std::int64_t>(*text);
    case ArgKind::OptInt:
      return read_optional<std::int64_t>(text);
    case ArgKind::U64:
      return read_value<std::uint64_t>(*text);
    case ArgKind::OptU64:
      return read_optional<std::uint64_t>(text);
    case ArgKind::OptU32:
      return read_optional<std::uint32_t>(text);
    case ArgKind::OptU16:
      return read_optional<std::uint16_t>(text);
    case ArgKind::Bool:
      return read_value<bool>(*text);
    case ArgKind::OptBool:
      return read_optional<bool>(text);
    case ArgKind::Texts:
      return read_value<std::vector<std::string>>(*text);
    case ArgKind::Ints:
      return read_value<std::vector<std::int64_t>>(*text);
    case ArgKind::U64s:
      return read_value<std::vector<std::uint64_t>>(*text);
    case ArgKind::F32s:
      return read_value<std::vector<float>>(*text);
    case ArgKind::Bytes: {
      // The bytes come as a JSON array of numbers and are kept as a std::string: [72,105] becomes
      // "Hi".
      const auto values = read_value<std::vector<std::uint8_t>>(*text);
      return std::string(values.begin(), values.end());
    }
    case ArgKind::Record:
      return read_record_argument(p.record, false, *text);
    case ArgKind::Records:
      return read_record_argument(p.record, true, *text);
  }
  return {};
}

bool is_optional(ArgKind kind) {
  switch (kind) {
    case ArgKind::OptText:
    case ArgKind::OptInt:
    case ArgKind::OptU64:
    case ArgKind::OptU32:
    case ArgKind::OptU16:
    case ArgKind::OptBool:
      return true;
    // A kind not listed above counts as required.
    default:
      return false;
  }
}

}  // namespace

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::string unmanaged_state_reason(std::string_view state, std::string_view command) {
  std::string text = "state not managed for field `";
  text.append(state).append("` on command `").append(command).append("`");
  return text;
}

std::string argument_error_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::optional<std::string> read_command_arguments(const CommandSpec& def, std::string_view args_json,
                                                  core::Args& out) {
  // Declared outside the try because the loop below still needs it.
  db::JsonArguments index;
  try {
    index = db::index_json_arguments(args_json);
  } catch (const db::JsonReadError& e) {
    return "invalid args for command `" + std::string(def.name) + "`: " + e.reason();
  }
  for (const ParamSpec& p : def.params) {
    // Db and App parameters do not come from the page.
    if (p.sort != ParamSort::Keyed) continue;
    // Checked for declared keys alone; a repeated key the row does not name is ignored.
    const bool repeated = std::find(index.duplicate_keys.begin(), index.duplicate_keys.end(), p.key) !=
                          index.duplicate_keys.end();
    if (repeated) return argument_error_text(p.key, def.name, "duplicate field `" + std::string(p.key) + "`");
    const std::optional<std::string_view> text = index.is_object ? index.find(p.key) : std::nullopt;
    // A required key sent as null is present, so it passes here and is left to the reader.
    if (!text && !is_optional(p.kind)) {
      return argument_error_text(p.key, def.name, missing_key_reason(def.name, p.key));
    }
    // Caught per parameter so that the message can name the key. Values put earlier stay in out.
    try {
      out.put(p.key, p.kind, read_kind(p, text));
    } catch (const db::JsonReadError& e) {
      return argument_error_text(p.key, def.name, e.reason());
    }
  }
  return std::nullopt;
}

}  // namespace taveno::app
