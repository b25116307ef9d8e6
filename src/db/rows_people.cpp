/*
 * Writes a person record as JSON by passing it to json_detail::write_record, with a table of four
 * fields, each Required because no member of PersonDto is optional.
 */
#include "db/rows_people.hpp"

#include "db/json_record.hpp"

namespace taveno::db {

namespace {
constexpr Presence kReq = Presence::Required;
}  // namespace

template <>
struct JsonRecord<PersonDto> {
  static constexpr std::string_view name = "PersonDto";
  static constexpr auto fields = std::make_tuple(
      json_field("name", &PersonDto::name, kReq), json_field("email", &PersonDto::email, kReq),
      json_field("count", &PersonDto::count, kReq), json_field("last_ts", &PersonDto::last_ts, kReq));
};

nlohmann::ordered_json to_json(const PersonDto& person) {
  return json_detail::write_record(person);
}

}  // namespace taveno::db
