/*
 * Tables here tie the JSON keys of a set of plain structs to their members, and a few functions
 * turn some of those structs back into JSON. Each JsonRecord specialization gives a record name
 * and a tuple of fields, each with its key, member pointer and presence mark. The generic code of
 * json_record.hpp works from these tables, so the JSON shape is changed here and not in the
 * writers. The exception is write_widen_info, which spells out its own keys. The tables come
 * before the functions and the macro lines that use them, as C++ needs a specialization declared
 * before its first use.
 */
#include "db/vendor_replies.hpp"

#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "db/json_record.hpp"

namespace taveno::db {

namespace {
// Short names for the presence marks, one of which goes with each field below. The mark belongs to
// the table and not to the struct, so members of the same type can be treated differently.
constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;
constexpr Presence kDef = Presence::Defaulted;
constexpr Presence kLeftOff = Presence::OptionalOrLeftOff;
}  // namespace

// The key string and the member pointer are separate: renaming the member leaves the JSON as it
// is, while editing the string changes the format. A member added to the struct takes no part in
// the JSON until it has an entry here. Fields sit in a tuple because pointers to members of
// different types cannot share an array. Only id is Required.
template <>
struct JsonRecord<AgentRow> {
  static constexpr std::string_view name = "AgentRow";
  static constexpr auto fields =
      std::make_tuple(json_field("id", &AgentRow::id, kReq), json_field("name", &AgentRow::name, kOpt),
                      json_field("status", &AgentRow::status, kOpt),
                      json_field("charter_config", &AgentRow::charter_config, kOpt));
};

// These rows are tied to an agent by agent_id, the one Required field; the table has no id for the
// row itself.
template <>
struct JsonRecord<LeadStatRow> {
  static constexpr std::string_view name = "LeadStatRow";
  static constexpr auto fields = std::make_tuple(
      json_field("agent_id", &LeadStatRow::agent_id, kReq), json_field("status", &LeadStatRow::status, kOpt),
      json_field("pipeline_stage", &LeadStatRow::pipeline_stage, kOpt),
      json_field("public_contact", &LeadStatRow::public_contact, kOpt));
};

// The four counts are marked OptionalOrLeftOff, not Optional as in the row tables above, so keep
// that difference when adding a count.
template <>
struct JsonRecord<AgentCounts> {
  static constexpr std::string_view name = "AgentCounts";
  static constexpr auto fields =
      std::make_tuple(json_field("agent_id", &AgentCounts::agent_id, kReq),
                      json_field("researched", &AgentCounts::researched, kLeftOff),
                      json_field("qualified", &AgentCounts::qualified, kLeftOff),
                      json_field("held_for_next_week", &AgentCounts::held_for_next_week, kLeftOff),
                      json_field("no_published_address", &AgentCounts::no_published_address, kLeftOff));
};

// Everything but id is Optional, agent_id included, so code using a lead cannot count on its agent
// being named.
template <>
struct JsonRecord<AgentLead> {
  static constexpr std::string_view name = "AgentLead";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &AgentLead::id, kReq), json_field("company", &AgentLead::company, kOpt),
      json_field("country", &AgentLead::country, kOpt),
      json_field("buyer_type", &AgentLead::buyer_type, kOpt),
      json_field("public_contact", &AgentLead::public_contact, kOpt),
      json_field("pathway", &AgentLead::pathway, kOpt), json_field("agent_id", &AgentLead::agent_id, kOpt),
      json_field("draft_message", &AgentLead::draft_message, kOpt),
      json_field("fit_reason", &AgentLead::fit_reason, kOpt),
      json_field("qualification", &AgentLead::qualification, kOpt));
};

// Neither field is Required, so the table alone does not insist that an entry names a company or a
// domain.
template <>
struct JsonRecord<Suppression> {
  static constexpr std::string_view name = "Suppression";
  static constexpr auto fields = std::make_tuple(json_field("company", &Suppression::company, kLeftOff),
                                                 json_field("domain", &Suppression::domain, kLeftOff));
};

// Several keys are the same as in AgentLead, but the two tables are independent: a key or mark
// changed in one must be changed in the other if both are to follow.
template <>
struct JsonRecord<AgentBuyer> {
  static constexpr std::string_view name = "AgentBuyer";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &AgentBuyer::id, kReq), json_field("company", &AgentBuyer::company, kOpt),
      json_field("country", &AgentBuyer::country, kOpt),
      json_field("buyer_type", &AgentBuyer::buyer_type, kOpt),
      json_field("fit_reason", &AgentBuyer::fit_reason, kOpt),
      json_field("public_contact", &AgentBuyer::public_contact, kOpt),
      json_field("status", &AgentBuyer::status, kOpt),
      json_field("contact_status", &AgentBuyer::contact_status, kOpt),
      json_field("mailbox", &AgentBuyer::mailbox, kOpt),
      json_field("outreach_ready", &AgentBuyer::outreach_ready, kOpt),
      json_field("released_to_outreach", &AgentBuyer::released_to_outreach, kOpt),
      json_field("pipeline_stage", &AgentBuyer::pipeline_stage, kOpt),
      json_field("created_at", &AgentBuyer::created_at, kOpt));
};

// An option must have its label and field, while rationale and add are Defaulted. This table also
// shapes output: write_json_record uses it for a single option, so a changed key alters what is
// written as well.
template <>
struct JsonRecord<WidenOption> {
  static constexpr std::string_view name = "WidenOption";
  static constexpr auto fields = std::make_tuple(
      json_field("label", &WidenOption::label, kReq), json_field("rationale", &WidenOption::rationale, kDef),
      json_field("field", &WidenOption::field, kReq), json_field("add", &WidenOption::add, kDef),
      json_field("index", &WidenOption::index, kLeftOff));
};

// The keys are in camel case here, such as agentName and noAddress, unlike the snake case that
// write_widen_info gives the same members. No field is Required.
template <>
struct JsonRecord<WidenReply> {
  static constexpr std::string_view name = "WidenReply";
  static constexpr auto fields = std::make_tuple(
      json_field("agentName", &WidenReply::agentName, kDef), json_field("target", &WidenReply::target, kDef),
      json_field("got", &WidenReply::got, kDef), json_field("found", &WidenReply::found, kDef),
      json_field("noAddress", &WidenReply::noAddress, kDef), json_field("reason", &WidenReply::reason, kDef),
      json_field("options", &WidenReply::options, kDef));
};

// Only the id is mapped; a further member needs its own entry before it is carried.
template <>
struct JsonRecord<AuthUser> {
  static constexpr std::string_view name = "AuthUser";
  static constexpr auto fields = std::make_tuple(json_field("id", &AuthUser::id, kReq));
};

template <>
struct JsonRecord<CreatedRow> {
  static constexpr std::string_view name = "CreatedRow";
  static constexpr auto fields = std::make_tuple(json_field("id", &CreatedRow::id, kReq));
};

// org_id is Optional, so a profile without an organisation is a case the caller has to handle.
template <>
struct JsonRecord<ProfileOrg> {
  static constexpr std::string_view name = "ProfileOrg";
  static constexpr auto fields = std::make_tuple(json_field("org_id", &ProfileOrg::org_id, kOpt));
};

// Both tokens are Required, but user is not, so a caller needing the user's id must allow for its
// absence.
template <>
struct JsonRecord<TokenResp> {
  static constexpr std::string_view name = "TokenResp";
  static constexpr auto fields = std::make_tuple(json_field("access_token", &TokenResp::access_token, kReq),
                                                 json_field("refresh_token", &TokenResp::refresh_token, kReq),
                                                 json_field("user", &TokenResp::user, kOpt));
};

// The token is Required, while relay_channel may be missing and has to be checked before use.
template <>
struct JsonRecord<RelayTokenResp> {
  static constexpr std::string_view name = "RelayTokenResp";
  static constexpr auto fields =
      std::make_tuple(json_field("token", &RelayTokenResp::token, kReq),
                      json_field("relay_channel", &RelayTokenResp::relay_channel, kOpt));
};

// Only ok is Required. The numbers port and ms are Defaulted, so a value there does not prove that
// the key was present; reason, greeting and checked_at are Optional.
template <>
struct JsonRecord<MailProbe> {
  static constexpr std::string_view name = "MailProbe";
  static constexpr auto fields =
      std::make_tuple(json_field("ok", &MailProbe::ok, kReq), json_field("port", &MailProbe::port, kDef),
                      json_field("ms", &MailProbe::ms, kDef), json_field("reason", &MailProbe::reason, kOpt),
                      json_field("greeting", &MailProbe::greeting, kOpt),
                      json_field("checked_at", &MailProbe::checked_at, kOpt));
};

// Wraps a probe result with the mailbox and host it belongs to. port is Required at this level
// though it is Defaulted inside MailProbe, and the two are separate values.
template <>
struct JsonRecord<MailboxProbe> {
  static constexpr std::string_view name = "MailboxProbe";
  static constexpr auto fields = std::make_tuple(
      json_field("mailbox", &MailboxProbe::mailbox, kReq), json_field("host", &MailboxProbe::host, kReq),
      json_field("port", &MailboxProbe::port, kReq), json_field("probe", &MailboxProbe::probe, kReq));
};

// password is the one field not Required; a connection without its refresh_token does not meet
// this table. Both are in the table that write_json_record uses, so its output can hold
// credentials.
template <>
struct JsonRecord<Conn> {
  static constexpr std::string_view name = "Conn";
  static constexpr auto fields = std::make_tuple(
      json_field("kind", &Conn::kind, kReq), json_field("url", &Conn::url, kReq),
      json_field("anon_key", &Conn::anon_key, kReq), json_field("refresh_token", &Conn::refresh_token, kReq),
      json_field("user_id", &Conn::user_id, kReq), json_field("org_id", &Conn::org_id, kReq),
      json_field("email", &Conn::email, kReq), json_field("password", &Conn::password, kOpt));
};

// All four fields are Required, so a state lacking any one of them, the secret for instance, does
// not meet the table. A new Required field would likewise rule out states written before it was
// added.
template <>
struct JsonRecord<ServerState> {
  static constexpr std::string_view name = "ServerState";
  static constexpr auto fields = std::make_tuple(
      json_field("port", &ServerState::port, kReq), json_field("secret", &ServerState::secret, kReq),
      json_field("pid", &ServerState::pid, kReq), json_field("started_at", &ServerState::started_at, kReq));
};

// A plain overload over the table-driven writer, so the keys and marks of the WidenOption table
// decide the result.
nlohmann::ordered_json write_json_record(const WidenOption& value) {
  return json_detail::write_value(value);
}

// Builds the snake-case form by hand: agentName goes out as "agent_name" and noAddress as
// "no_address". The presence marks of the WidenReply table play no part for these keys, so all
// seven are set every time. ordered_json keeps insertion order, so the order of these lines is the
// order in the output. A member added to WidenReply must be added here too.
nlohmann::ordered_json write_widen_info(const WidenReply& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["agent_name"] = value.agentName;
  out["target"] = value.target;
  out["got"] = value.got;
  out["found"] = value.found;
  out["no_address"] = value.noAddress;
  out["reason"] = value.reason;
  // The options go through the generic writer, since their own keys and marks come from a table
  // and not from this function.
  out["options"] = json_detail::write_value(value.options);
  return out;
}

nlohmann::ordered_json write_json_record(const MailProbe& value) {
  return json_detail::write_value(value);
}
nlohmann::ordered_json write_json_record(const MailboxProbe& value) {
  return json_detail::write_value(value);
}
// Uses the same table as reading, so a key renamed there changes both sides at once, and
// connections saved under the old key no longer fit.
nlohmann::ordered_json write_json_record(const Conn& value) {
  return json_detail::write_value(value);
}
nlohmann::ordered_json write_json_record(const ServerState& value) {
  return json_detail::write_value(value);
}

// When string_member yields nothing the result is "", the same as for a blank string, so callers
// cannot tell the two apart. A value of "  Ann " comes back as "Ann".
std::string contact_text(const nlohmann::ordered_json& contact, std::string_view key) {
  return core::trimmed(string_member(contact, key).value_or(""));
}

}  // namespace taveno::db

// One line for each of the seventeen tables above; a new record needs its line here as well. The
// names are fully qualified because these lines stand outside the namespace.
TAVENO_JSON_RECORD(taveno::db::AgentRow);
TAVENO_JSON_RECORD(taveno::db::LeadStatRow);
TAVENO_JSON_RECORD(taveno::db::AgentCounts);
TAVENO_JSON_RECORD(taveno::db::AgentLead);
TAVENO_JSON_RECORD(taveno::db::Suppression);
TAVENO_JSON_RECORD(taveno::db::AgentBuyer);
TAVENO_JSON_RECORD(taveno::db::WidenOption);
TAVENO_JSON_RECORD(taveno::db::WidenReply);
TAVENO_JSON_RECORD(taveno::db::AuthUser);
TAVENO_JSON_RECORD(taveno::db::CreatedRow);
TAVENO_JSON_RECORD(taveno::db::ProfileOrg);
TAVENO_JSON_RECORD(taveno::db::TokenResp);
TAVENO_JSON_RECORD(taveno::db::RelayTokenResp);
TAVENO_JSON_RECORD(taveno::db::MailProbe);
TAVENO_JSON_RECORD(taveno::db::MailboxProbe);
TAVENO_JSON_RECORD(taveno::db::Conn);
TAVENO_JSON_RECORD(taveno::db::ServerState);
