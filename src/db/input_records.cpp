/*
 * Binds JSON keys to struct members through compile-time tables and offers the writers and readers
 * built on them. Each JsonRecord specialisation lists one record's name and its fields, and each
 * field pairs a key with a member pointer and a presence rule. The generic code reached through
 * db/json_record.hpp consumes the tables, and the TAVENO_JSON_RECORD lines at the end name every
 * record that has one. The functions in between deal with stored texts: attachment lists and the
 * out-of-office settings, whose "onSince" key stays outside the table and so has its own writer
 * and reader.
 */
#include "db/input_records.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/trusted_json.hpp"
#include "db/json_record.hpp"

namespace taveno::db {

namespace {
// For keys without which the record does not read, so a member's initialiser cannot pass for a
// value that was sent.
constexpr Presence kReq = Presence::Required;
// In the tables below this goes only with std::optional members, so later code can tell a key left
// out from one sent empty.
constexpr Presence kOpt = Presence::Optional;
// In the tables below this goes only with plain members: a key left out leaves the member's
// initialiser, and later code cannot tell that from the same value being sent.
constexpr Presence kDef = Presence::Defaulted;
}  // namespace

template <>
struct JsonRecord<ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = std::make_tuple(json_field("role", &ChatMessage::role, kReq),
                                                 json_field("content", &ChatMessage::content, kReq));
};

// A row holding just an email reads; name and company then stay nullopt, which differs from an
// empty string.
template <>
struct JsonRecord<LeadInput> {
  static constexpr std::string_view name = "LeadInput";
  static constexpr auto fields = std::make_tuple(json_field("email", &LeadInput::email, kReq),
                                                 json_field("name", &LeadInput::name, kOpt),
                                                 json_field("company", &LeadInput::company, kOpt));
};

template <>
struct JsonRecord<MemoryIn> {
  static constexpr std::string_view name = "MemoryIn";
  static constexpr auto fields = std::make_tuple(
      json_field("category", &MemoryIn::category, kReq), json_field("subject", &MemoryIn::subject, kReq),
      json_field("text", &MemoryIn::text, kReq), json_field("source", &MemoryIn::source, kReq));
};

// All three keys are required because only together do they identify a message; a uid without its
// account and folder would be ambiguous.
template <>
struct JsonRecord<MsgRef> {
  static constexpr std::string_view name = "MsgRef";
  static constexpr auto fields =
      std::make_tuple(json_field("account_id", &MsgRef::account_id, kReq),
                      json_field("folder", &MsgRef::folder, kReq), json_field("uid", &MsgRef::uid, kReq));
};

template <>
struct JsonRecord<TouchInput> {
  static constexpr std::string_view name = "TouchInput";
  static constexpr auto fields = std::make_tuple(
      json_field("step", &TouchInput::step, kReq), json_field("day_offset", &TouchInput::day_offset, kReq),
      json_field("subject", &TouchInput::subject, kReq), json_field("body", &TouchInput::body, kReq));
};

// Same keys as TouchInput, but bound to the members of a separate type, so a key added to one
// table does not appear in the other.
template <>
struct JsonRecord<TouchIn> {
  static constexpr std::string_view name = "TouchIn";
  static constexpr auto fields = std::make_tuple(
      json_field("step", &TouchIn::step, kReq), json_field("day_offset", &TouchIn::day_offset, kReq),
      json_field("subject", &TouchIn::subject, kReq), json_field("body", &TouchIn::body, kReq));
};

// Used in both directions: as the element type of `attachments` in SendInput and DraftInput, and
// by the writers below for stored lists. Renaming a key here therefore also affects texts that are
// already stored.
template <>
struct JsonRecord<AttachmentInput> {
  static constexpr std::string_view name = "AttachmentInput";
  static constexpr auto fields = std::make_tuple(json_field("filename", &AttachmentInput::filename, kReq),
                                                 json_field("mime", &AttachmentInput::mime, kReq),
                                                 json_field("data_b64", &AttachmentInput::data_b64, kReq));
};

// Without `attachments` the list is simply empty, while the keys marked kOpt stay nullopt.
// Account, recipient, subject and body have to be sent, unlike in DraftInput.
template <>
struct JsonRecord<SendInput> {
  static constexpr std::string_view name = "SendInput";
  static constexpr auto fields = std::make_tuple(
      json_field("account_id", &SendInput::account_id, kReq), json_field("to", &SendInput::to, kReq),
      json_field("cc", &SendInput::cc, kOpt), json_field("bcc", &SendInput::bcc, kOpt),
      json_field("subject", &SendInput::subject, kReq), json_field("body", &SendInput::body, kReq),
      json_field("html", &SendInput::html, kOpt), json_field("in_reply_to", &SendInput::in_reply_to, kOpt),
      json_field("attachments", &SendInput::attachments, kDef),
      json_field("from_alias", &SendInput::from_alias, kOpt));
};

// No entry may become kReq, or a half-written draft would stop reading. From `{}` the record gets
// empty to, subject, body and attachments, and nullopt for the rest.
template <>
struct JsonRecord<DraftInput> {
  static constexpr std::string_view name = "DraftInput";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &DraftInput::id, kOpt), json_field("account_id", &DraftInput::account_id, kOpt),
      json_field("to", &DraftInput::to, kDef), json_field("cc", &DraftInput::cc, kOpt),
      json_field("bcc", &DraftInput::bcc, kOpt), json_field("subject", &DraftInput::subject, kDef),
      json_field("body", &DraftInput::body, kDef), json_field("html", &DraftInput::html, kOpt),
      json_field("in_reply_to", &DraftInput::in_reply_to, kOpt),
      json_field("attachments", &DraftInput::attachments, kDef));
};

template <>
struct JsonRecord<SaveSignature> {
  static constexpr std::string_view name = "SaveSignature";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &SaveSignature::id, kOpt), json_field("account_id", &SaveSignature::account_id, kOpt),
      json_field("lang", &SaveSignature::lang, kReq), json_field("name", &SaveSignature::name, kReq),
      json_field("html", &SaveSignature::html, kReq));
};

// `enabled` is required although its member starts as false, so a rule sent without it is refused
// and not silently read as switched off. A missing `action_arg` reads as an empty string.
template <>
struct JsonRecord<RuleInput> {
  static constexpr std::string_view name = "RuleInput";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &RuleInput::id, kOpt), json_field("name", &RuleInput::name, kReq),
      json_field("enabled", &RuleInput::enabled, kReq),
      json_field("match_field", &RuleInput::match_field, kReq),
      json_field("match_op", &RuleInput::match_op, kReq),
      json_field("match_value", &RuleInput::match_value, kReq),
      json_field("action", &RuleInput::action, kReq), json_field("action_arg", &RuleInput::action_arg, kDef));
};

// Read as input and also written back, so `id` has to stay optional: an alias that has none yet
// can be read, and it is written with a null id.
template <>
struct JsonRecord<AliasDto> {
  static constexpr std::string_view name = "AliasDto";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &AliasDto::id, kOpt), json_field("account_id", &AliasDto::account_id, kReq),
      json_field("email", &AliasDto::email, kReq), json_field("name", &AliasDto::name, kDef));
};

template <>
struct JsonRecord<NewAccount> {
  static constexpr std::string_view name = "NewAccount";
  static constexpr auto fields = std::make_tuple(json_field("name", &NewAccount::name, kReq),
                                                 json_field("email", &NewAccount::email, kReq),
                                                 json_field("imap_host", &NewAccount::imap_host, kReq),
                                                 json_field("imap_port", &NewAccount::imap_port, kReq),
                                                 json_field("smtp_host", &NewAccount::smtp_host, kReq),
                                                 json_field("smtp_port", &NewAccount::smtp_port, kReq),
                                                 json_field("password", &NewAccount::password, kReq));
};

// The two passwords are optional, so the code that applies the record can tell "not sent" from
// "sent empty". `caldav_url` and `caldav_user` have no such difference: left out, they read as
// empty strings. There is no email key, so the address cannot be changed through this record.
template <>
struct JsonRecord<UpdateAccount> {
  static constexpr std::string_view name = "UpdateAccount";
  static constexpr auto fields =
      std::make_tuple(json_field("name", &UpdateAccount::name, kReq),
                      json_field("imap_host", &UpdateAccount::imap_host, kReq),
                      json_field("imap_port", &UpdateAccount::imap_port, kReq),
                      json_field("smtp_host", &UpdateAccount::smtp_host, kReq),
                      json_field("smtp_port", &UpdateAccount::smtp_port, kReq),
                      json_field("password", &UpdateAccount::password, kOpt),
                      json_field("caldav_url", &UpdateAccount::caldav_url, kDef),
                      json_field("caldav_user", &UpdateAccount::caldav_user, kDef),
                      json_field("caldav_pass", &UpdateAccount::caldav_pass, kOpt));
};

template <>
struct JsonRecord<MoxelDraftInput> {
  static constexpr std::string_view name = "MoxelDraftInput";
  static constexpr auto fields =
      std::make_tuple(json_field("account_id", &MoxelDraftInput::account_id, kOpt),
                      json_field("kind", &MoxelDraftInput::kind, kReq),
                      json_field("provider", &MoxelDraftInput::provider, kReq),
                      json_field("model", &MoxelDraftInput::model, kReq),
                      json_field("prompt", &MoxelDraftInput::prompt, kReq),
                      json_field("thread_text", &MoxelDraftInput::thread_text, kReq),
                      json_field("draft_text", &MoxelDraftInput::draft_text, kReq));
};

// Each element of `messages` is read by the ChatMessage table. `temperature` and `maxTokens` stay
// nullopt when left out, which is not the same as 0. The camelCase keys are spelled as they are
// sent, and the members follow them.
template <>
struct JsonRecord<ChatRequest> {
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("provider", &ChatRequest::provider, kReq), json_field("model", &ChatRequest::model, kReq),
      json_field("messages", &ChatRequest::messages, kReq),
      json_field("temperature", &ChatRequest::temperature, kOpt),
      json_field("maxTokens", &ChatRequest::maxTokens, kOpt),
      json_field("feature", &ChatRequest::feature, kOpt), json_field("agentId", &ChatRequest::agentId, kOpt));
};

// Every key defaulted: a stored text written by an older version, or a partial `config` argument,
// keeps the defaults for what it leaves out.
template <>
struct JsonRecord<OooConfig> {
  static constexpr std::string_view name = "OooConfig";
  // For example, `{"on":true}` gives on = true, the subject "Out of the office", an empty body and
  // accounts list, start and end 0, and cooldownDays 4. "onSince" is not a field here; it is added
  // to the text and read from it separately.
  static constexpr auto fields = std::make_tuple(
      json_field("on", &OooConfig::on, kDef), json_field("subject", &OooConfig::subject, kDef),
      json_field("body", &OooConfig::body, kDef), json_field("start", &OooConfig::start, kDef),
      json_field("end", &OooConfig::end, kDef), json_field("accounts", &OooConfig::accounts, kDef),
      json_field("cooldownDays", &OooConfig::cooldownDays, kDef));
};

// Takes its values from the member initialisers, the same source the kDef entries use, so a
// default changed in the struct changes in both places.
OooConfig default_ooo_config() {
  return OooConfig{};
}

// Strict about the text, unlike read_ooo_on_since, which answers nullopt for a text it cannot
// read.
OooConfig parse_ooo_config(std::string_view text) {
  return read_json<OooConfig>(text, ErrorPosition::Appended);
}

nlohmann::ordered_json write_json_record(const AttachmentInput& value) {
  return json_detail::write_value(value);
}
nlohmann::ordered_json write_json_record(const AliasDto& value) {
  return json_detail::write_value(value);
}
nlohmann::ordered_json write_json_record(const OooConfig& value) {
  return json_detail::write_value(value);
}
// Gives an array with one object per attachment in the vector's order, and an empty array, not
// null, for an empty vector.
nlohmann::ordered_json write_json_record(const std::vector<AttachmentInput>& value) {
  return json_detail::write_value(value);
}

std::string write_attachments_json(const std::vector<AttachmentInput>& attachments) {
  return dump_json(write_json_record(attachments));
}

// This form writes no "onSince". Saving with it over a text that had one drops the moment, and
// read_ooo_on_since then returns nullopt.
std::string write_ooo_config(const OooConfig& config) {
  return dump_json(write_json_record(config));
}

std::string write_ooo_config(const OooConfig& config, std::optional<std::int64_t> on_since) {
  nlohmann::ordered_json out = write_json_record(config);
  // The key is added after the table's fields, and ordered_json keeps insertion order, so it comes
  // last. Without a moment the key is left out altogether, not written as null.
  if (on_since) out["onSince"] = *on_since;
  return dump_json(out);
}

// Looks up the single key that the OooConfig table does not carry, without building the whole
// configuration.
std::optional<std::int64_t> read_ooo_on_since(std::string_view text) {
  // The configuration text write_ooo_config wrote.
  const std::optional<nlohmann::json> doc = core::read_trusted_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("onSince");
  // nlohmann counts both signed and unsigned integers as integers, but not 1.0 or "5", so those
  // give nullopt.
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above the signed range is not a moment this desk wrote.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  // The check above leaves only values that fit: 9223372036854775807 is returned, while
  // 9223372036854775808 has already been turned away and cannot wrap to a negative moment.
  return it->get<std::int64_t>();
}

}  // namespace taveno::db

// These lines stand outside the namespace and so use fully qualified names. A new record needs
// both its table above and a line here.
TAVENO_JSON_RECORD(taveno::db::ChatMessage);
TAVENO_JSON_RECORD(taveno::db::LeadInput);
TAVENO_JSON_RECORD(taveno::db::MemoryIn);
TAVENO_JSON_RECORD(taveno::db::MsgRef);
TAVENO_JSON_RECORD(taveno::db::TouchInput);
TAVENO_JSON_RECORD(taveno::db::TouchIn);
TAVENO_JSON_RECORD(taveno::db::AttachmentInput);
TAVENO_JSON_RECORD(taveno::db::SendInput);
TAVENO_JSON_RECORD(taveno::db::DraftInput);
TAVENO_JSON_RECORD(taveno::db::SaveSignature);
TAVENO_JSON_RECORD(taveno::db::RuleInput);
TAVENO_JSON_RECORD(taveno::db::AliasDto);
TAVENO_JSON_RECORD(taveno::db::NewAccount);
TAVENO_JSON_RECORD(taveno::db::UpdateAccount);
TAVENO_JSON_RECORD(taveno::db::MoxelDraftInput);
TAVENO_JSON_RECORD(taveno::db::ChatRequest);
TAVENO_JSON_RECORD(taveno::db::OooConfig);
