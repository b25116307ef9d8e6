/*
 * Converts a folder record to JSON: to_json hands it to the shared record writer, and the
 * JsonRecord table pairs its members with their keys.
 */
#include "db/rows_folders.hpp"

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
}  // namespace

template <>
struct JsonRecord<FolderInfoDto> {
  static constexpr std::string_view name = "FolderInfoDto";
  // Only kind is Optional, matching the one std::optional member; a new member also needs an entry
  // here.
  static constexpr auto fields = std::make_tuple(json_field("name", &FolderInfoDto::name, kReq),
                                                 json_field("kind", &FolderInfoDto::kind, Presence::Optional),
                                                 json_field("total", &FolderInfoDto::total, kReq),
                                                 json_field("unread", &FolderInfoDto::unread, kReq));
};

nlohmann::ordered_json to_json(const FolderInfoDto& folder) {
  return json_detail::write_record(folder);
}

}  // namespace taveno::db
