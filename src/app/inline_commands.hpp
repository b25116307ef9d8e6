#pragma once
// The two commands the bridge answers itself: the liveness probe and the reading of a file the
// user picked for a lead import.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/command_args.hpp"

namespace taveno::app {

// The largest import file read; one byte more is refused before anything is decoded.
inline constexpr std::size_t kImportFileLimit = 8388608;

// "TavenoMail backend alive". Touches nothing, never fails.
nlohmann::ordered_json ping(const core::Args& args, core::Ctx& ctx);

// (`name`, `bytes`) → the file's text as a JSON string, or AppError Other with the sentence that
// tells the user what to do instead. The kind comes from the name's extension alone.
nlohmann::ordered_json read_import_file(const core::Args& args, core::Ctx& ctx);

// The same on plain values: the reading itself, for the command and its tests.
std::string import_file_text(std::string_view name, std::string_view bytes);

// The lower-cased extension of the name's last path component ("/" and "\" both separate), or
// "" when it has none (no dot, only a leading dot, or "..").
std::string import_extension(std::string_view name);

}  // namespace taveno::app
