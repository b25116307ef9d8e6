#pragma once
// Attachments brought to the person: a stored message's attachments fetched with their data,
// the newest messages that have attachments, and one attachment saved into the Downloads
// folder (opened afterwards only for kinds that cannot run code).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/rows_messages.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::platform {
class Opener;
}

namespace taveno::mail::message {

// What a refused open answers; the page shows it as a note, not as an error.
inline constexpr const char* kSavedNotOpenedText =
    "Saved to your Downloads folder. TavenoDesk will not open this kind of file for you, because it "
    "can run programs on your computer. Open it yourself only if you were expecting it from someone "
    "you know.";

inline constexpr std::int64_t kDocumentsDefaultLimit = 300;

nlohmann::ordered_json to_json(const parse::FetchedAttachment& attachment);

// Messages with attachments, every account and folder, newest first; a negative limit gives all.
std::vector<db::MessageDto> documents(db::Db& db, std::int64_t limit);

// Writes the decoded attachment directly into `downloads` (created when missing) under its
// cleaned name, numbered " (1)", " (2)" before the extension while the name is taken by
// anything, a dangling link included; never replaces, follows or leaves half a file. Marks it
// as downloaded from the internet, and with `open` hands it to `opener` when its kind is inert.
// Answers the full path. Throws AppError Other: "decode: …", "no downloads dir: …" (no
// `downloads`), "write: …", and kSavedNotOpenedText for a kind refused with `open` (the file
// stays saved). Takes no lock.
std::string save_attachment(std::string_view filename, std::string_view data_b64, bool open,
                            const std::optional<std::filesystem::path>& downloads, platform::Opener& opener);

nlohmann::ordered_json message_attachments_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json documents_command(const core::Args& args, core::Ctx& ctx);
// The Downloads folder of the desktop and the opener published in the state registry (else the
// system's).
nlohmann::ordered_json save_attachment_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::message
