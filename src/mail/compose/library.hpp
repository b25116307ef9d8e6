#pragma once
// The person's own material for writing mail: signatures (HTML, per account or for all, per
// language), text templates, and pinned files ("My files", kept whole as Base64 in the store).
// Saves answer the record's id (the given one on an update, also when no row had it); deletes
// answer nothing whether or not a row went; lists by name ignore the case of ASCII letters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_records.hpp"

namespace taveno::mail::compose {

// An account id that names no account fails with the store's foreign-key error.
std::int64_t save_signature(db::Db& db, const db::SaveSignature& input);
std::vector<db::SignatureDto> list_signatures(db::Db& db);
void delete_signature(db::Db& db, std::int64_t id);

// An id above 0 updates (renewing updated_at); none, 0 or below inserts. Texts stored as given.
std::int64_t save_template(db::Db& db, std::optional<std::int64_t> id, const std::string& name,
                           const std::string& subject, const std::string& body);
std::vector<db::TemplateDto> list_templates(db::Db& db);
void delete_template(db::Db& db, std::int64_t id);

// The size listed is the Base64 length times 3 / 4, padding included; the data is stored as
// given, never decoded or checked. Pinning the same file twice makes two rows.
std::int64_t pin_file(db::Db& db, const std::string& filename, const std::string& mime,
                      const std::string& data_b64);
std::vector<db::PinnedFileDto> list_pinned_files(db::Db& db);
// The stored file as an attachment, its Base64 unchanged; AppError Db "Query returned no rows"
// for an unknown id.
db::AttachmentInput get_pinned_file(db::Db& db, std::int64_t id);
void unpin_file(db::Db& db, std::int64_t id);

nlohmann::ordered_json save_signature_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_signatures_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_signature_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json save_template_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_templates_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json delete_template_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json pin_file_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json list_pinned_files_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json get_pinned_file_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json unpin_file_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::mail::compose
