#pragma once
// Opening an attachment the page already holds with the user's own program, and the readable
// text of a message's attachments for the assistant. Only document, image, audio, video, mail,
// calendar and contact kinds are ever opened, so an attachment can never start a program.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_args.hpp"
#include "mail/parse/parsed_body.hpp"

namespace taveno::core {
class AppHandle;
}
namespace taveno::platform {
class Opener;
}

namespace taveno::mail::message {

inline constexpr const char* kNotOpenableText =
    "TavenoDesk will not open this kind of file, because it can run programs on your computer.";

// The folder under the temporary folder that holds one time-named folder per preview.
inline constexpr const char* kPreviewFolderName = "TavenoDesk-preview";

// The assistant's share of a message's attachments: attachments stop being added once the text
// has passed this many bytes, and the answer is cut to this many characters.
inline constexpr std::size_t kAttachmentTextLimit = 40000;

// The opener published in the state registry (tests record there), else the system's. `holder`
// keeps the published one alive while it is used.
platform::Opener& published_opener(core::AppHandle& app, std::shared_ptr<platform::Opener>& holder);

// The name to use for `bytes`: unchanged unless the content is a PDF, PNG or JPEG that the
// name's extension does not already say; then the kind's extension is added (after an extension
// of 1 to 5 letters or digits, which stays visible, as in invoice.exe.pdf) or replaces it.
std::string sniff_attachment_kind(std::string_view name, std::string_view bytes);

// True when the extension of the name's last component, lower-cased (ASCII), is one of the
// kinds the desk opens; false without an extension.
bool is_openable_file_kind(std::string_view name_or_path);

// Writes the attachment into a fresh folder under `temp_dir`/TavenoDesk-preview, marks it as
// downloaded from the internet and hands it to `opener`. Returns the file's full path. The
// preview folder is used only when it is a real folder of this user that nobody else can
// enter; the file is created new, 0600, never through a symbolic link. Names over 255 bytes are
// shortened in the stem for writing. Throws AppError Other: "decode: …", the refusal sentence
// for kinds that are not opened (nothing written), "preview folder: …", "write: …", "open: …"
// (the file stays written). Takes no lock; may block while the opener starts the program.
std::string preview_attachment(std::string_view filename, std::string_view data_b64,
                               const std::filesystem::path& temp_dir, platform::Opener& opener);

// The attachments' texts in order, each non-blank one after "\n\n[Attachment: name]\n", until
// the text has passed kAttachmentTextLimit bytes; at most kAttachmentTextLimit characters.
std::string attachments_text(const std::vector<parse::FetchedAttachment>& attachments);

// Command `preview_attachment`: `filename`, `dataB64`, the application handle (its published
// platform::Opener, else the system's). Answers the path.
nlohmann::ordered_json preview_attachment_command(const core::Args& args, core::Ctx& ctx);

// Command `read_attachment_text`: `accountId`, `folder`, `uid`, the store. Answers the text of
// the message's attachments, fetched from the server.
nlohmann::ordered_json read_attachment_text_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::message
