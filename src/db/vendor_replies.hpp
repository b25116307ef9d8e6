#pragma once
// Records read from the vendor's services and from the desk's own stored texts: research agents and
// their figures, buyers, do-not-contact entries, the widening reply, token replies, the relay token
// reply, mail-server probes, stored cloud sign-ins (Conn) and the MCP server's state file
// (ServerState).
//
// Replies are read with read_json<T>(text, ErrorPosition::Appended), one record or a list
// (std::vector<T>); a reply fails as a whole. Ids in these records are taken as sent: whoever puts
// one into a URL validates it first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace taveno::db {

// One of the user's research agents.
struct AgentRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<nlohmann::ordered_json> charter_config;
  bool operator==(const AgentRow&) const = default;
};

// One buyer found by an agent, as far as the agents overview needs it.
struct LeadStatRow {
  std::string agent_id;
  std::optional<std::string> status;
  std::optional<std::string> pipeline_stage;
  std::optional<nlohmann::ordered_json> public_contact;
  bool operator==(const LeadStatRow&) const = default;
};

// The research figures of one agent; a count that is missing or null is none, which the agent
// card shows as 0.
struct AgentCounts {
  std::string agent_id;
  std::optional<std::int64_t> researched;
  std::optional<std::int64_t> qualified;
  std::optional<std::int64_t> held_for_next_week;
  std::optional<std::int64_t> no_published_address;
  bool operator==(const AgentCounts&) const = default;
};

// One buyer released to outreach.
struct AgentLead {
  std::string id;
  std::optional<std::string> company;
  std::optional<std::string> country;
  std::optional<std::string> buyer_type;
  std::optional<nlohmann::ordered_json> public_contact;
  std::optional<std::string> pathway;
  std::optional<std::string> agent_id;
  std::optional<std::string> draft_message;
  std::optional<std::string> fit_reason;
  std::optional<nlohmann::ordered_json> qualification;
  bool operator==(const AgentLead&) const = default;
};

// One entry of the cloud's do-not-contact list.
struct Suppression {
  std::optional<std::string> company;
  std::optional<std::string> domain;
  bool operator==(const Suppression&) const = default;
};

// One buyer of one agent, as the agent's buyer list shows it.
struct AgentBuyer {
  std::string id;
  std::optional<std::string> company;
  std::optional<std::string> country;
  std::optional<std::string> buyer_type;
  std::optional<std::string> fit_reason;
  std::optional<nlohmann::ordered_json> public_contact;
  std::optional<std::string> status;
  std::optional<std::string> contact_status;
  std::optional<std::string> mailbox;
  std::optional<bool> outreach_ready;
  std::optional<bool> released_to_outreach;
  std::optional<std::string> pipeline_stage;
  std::optional<std::string> created_at;
  bool operator==(const AgentBuyer&) const = default;
};

// The trimmed text of member `key` of a buyer's public_contact (or of an object inside it); empty
// when `contact` is no object or the member is missing or no string.
std::string contact_text(const nlohmann::ordered_json& contact, std::string_view key);

// One way an agent's brief could be widened.
struct WidenOption {
  std::string label;
  std::string rationale;
  std::string field;
  std::vector<std::string> add;
  std::optional<std::uint64_t> index;
  bool operator==(const WidenOption&) const = default;
};

// The widening reply for one agent; every key has a default. Written to the page as WidenInfo.
struct WidenReply {
  std::string agentName;
  std::int64_t target = 0;
  std::int64_t got = 0;
  std::int64_t found = 0;
  std::int64_t noAddress = 0;
  std::string reason;
  std::vector<WidenOption> options;
  bool operator==(const WidenReply&) const = default;
};

// The signed-in user inside a token reply.
struct AuthUser {
  std::string id;
  bool operator==(const AuthUser&) const = default;
};

// The id of a row the cloud has just created.
struct CreatedRow {
  std::string id;
  bool operator==(const CreatedRow&) const = default;
};

// The organisation of a user profile.
struct ProfileOrg {
  std::optional<std::string> org_id;
  bool operator==(const ProfileOrg&) const = default;
};

// The token endpoint's reply. Holds tokens: never log it or its text.
struct TokenResp {
  std::string access_token;
  std::string refresh_token;
  std::optional<AuthUser> user;
  bool operator==(const TokenResp&) const = default;
};

// The relay token reply. Holds the relay credential: never log it or its text.
struct RelayTokenResp {
  std::string token;
  std::optional<std::string> relay_channel;
  bool operator==(const RelayTokenResp&) const = default;
};

// The relay's verdict on one mail server.
struct MailProbe {
  bool ok = false;
  std::int64_t port = 0;
  std::int64_t ms = 0;
  std::optional<std::string> reason;
  std::optional<std::string> greeting;
  std::optional<std::string> checked_at;
  bool operator==(const MailProbe&) const = default;
};

// What probe_mailbox_server answers the page.
struct MailboxProbe {
  std::string mailbox;
  std::string host;
  std::uint16_t port = 0;
  MailProbe probe;
  bool operator==(const MailboxProbe&) const = default;
};

// One stored sign-in to a backend project. Carries the refresh token and possibly the password; it
// lives only in the credential store and is never logged or shown, nor is its JSON text.
struct Conn {
  std::string kind;
  std::string url;
  std::string anon_key;
  std::string refresh_token;
  std::string user_id;
  std::string org_id;
  std::string email;
  std::optional<std::string> password;
  bool operator==(const Conn&) const = default;
};

// The running MCP server's state file. Carries the bearer secret: never log it or its text.
struct ServerState {
  std::uint16_t port = 0;
  std::string secret;
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;
  bool operator==(const ServerState&) const = default;
};

// Written forms, every key in table order, absent values as null.
nlohmann::ordered_json write_json_record(const WidenOption& value);
// WidenReply as the page receives it (WidenInfo): agent_name, target, got, found, no_address, reason,
// options.
nlohmann::ordered_json write_widen_info(const WidenReply& value);
nlohmann::ordered_json write_json_record(const MailProbe& value);
nlohmann::ordered_json write_json_record(const MailboxProbe& value);
nlohmann::ordered_json write_json_record(const Conn& value);
nlohmann::ordered_json write_json_record(const ServerState& value);

}  // namespace taveno::db
