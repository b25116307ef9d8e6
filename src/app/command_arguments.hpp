#pragma once
// Reading a command's keyed arguments out of the page's argument text, by the kinds its row
// declares, with the reasons the page is shown when one cannot be read.
#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "core/command_args.hpp"

namespace taveno::app {

// Fills `out` with the row's keyed parameters in declaration order. Returns the argument error
// for the first one that cannot be read (the later ones are not read), or nothing when all were.
// An argument text that is not an object makes every key missing.
std::optional<std::string> read_command_arguments(const CommandSpec& def, std::string_view args_json,
                                                  core::Args& out);

// "invalid args `KEY` for command `NAME`: REASON"
std::string argument_error_text(std::string_view key, std::string_view command, std::string_view reason);
// The reason of a required key the page left out: "command NAME missing required key KEY".
std::string missing_key_reason(std::string_view command, std::string_view key);
// The reason of a shared state not registered yet: "state not managed for field `db` on command `NAME`".
std::string unmanaged_state_reason(std::string_view state, std::string_view command);

// Reads one record (or list of records) of `type` from its JSON value text; throws
// db::JsonReadError with the reader's reason.
std::any read_record_argument(RecordType type, bool list, std::string_view value_text);

}  // namespace taveno::app
