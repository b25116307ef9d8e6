#pragma once
// Records the page sends inside command arguments: lead import rows, touches, memories, message
// references, language-model conversations, mails, drafts, attachments, signatures, rules, aliases,
// accounts, assistant drafts and the out-of-office settings.
//
// Each is read with read_json<T> (db/json_reader.hpp), as one record, a list of them (std::vector<T>)
// or the optional form of either; the readers are instantiated in input_records.cpp. Members carry
// the keys' names; a defaulted key's default is the member's initialiser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace taveno::db {

// One message of a language-model conversation.
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// One row of a lead import.
struct LeadInput {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> company;
  bool operator==(const LeadInput&) const = default;
};

// One memory handed to the assistant's store.
struct MemoryIn {
  std::string category;
  std::string subject;
  std::string text;
  std::string source;
  bool operator==(const MemoryIn&) const = default;
};

// A stored message: one row of `messages`, unique on (account_id, folder, uid).
struct MsgRef {
  std::int64_t account_id = 0;
  std::string folder;
  std::int64_t uid = 0;
  bool operator==(const MsgRef&) const = default;
};

// One touch of a lead's outreach sequence; no bounds on step or day_offset.
struct TouchInput {
  std::int64_t step = 0;
  std::int64_t day_offset = 0;
  std::string subject;
  std::string body;
  bool operator==(const TouchInput&) const = default;
};

// One step of a pathway's outreach template: the keys of TouchInput under its own name.
struct TouchIn {
  std::int64_t step = 0;
  std::int64_t day_offset = 0;
  std::string subject;
  std::string body;
  bool operator==(const TouchIn&) const = default;
};

// One attached file carried inline; also the element of a stored `attachments_json` list.
struct AttachmentInput {
  std::string filename;
  std::string mime;
  std::string data_b64;
  bool operator==(const AttachmentInput&) const = default;
};

// A mail to send now or later.
struct SendInput {
  std::int64_t account_id = 0;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
  std::vector<AttachmentInput> attachments;
  std::optional<std::string> from_alias;
  bool operator==(const SendInput&) const = default;
};

// A draft to save; an empty object is a valid draft.
struct DraftInput {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> account_id;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
  std::vector<AttachmentInput> attachments;
  bool operator==(const DraftInput&) const = default;
};

struct SaveSignature {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> account_id;
  std::string lang;
  std::string name;
  std::string html;
  bool operator==(const SaveSignature&) const = default;
};

struct RuleInput {
  std::optional<std::int64_t> id;
  std::string name;
  bool enabled = false;
  std::string match_field;
  std::string match_op;
  std::string match_value;
  std::string action;
  std::string action_arg;
  bool operator==(const RuleInput&) const = default;
};

// A sender alias: the input of save_alias and the element of the alias list.
struct AliasDto {
  std::optional<std::int64_t> id;
  std::int64_t account_id = 0;
  std::string email;
  std::string name;
  bool operator==(const AliasDto&) const = default;
};

// A mail account to add or test. Holds the mail password: never log it.
struct NewAccount {
  std::string name;
  std::string email;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string password;
  bool operator==(const NewAccount&) const = default;
};

// New settings of an existing account. May hold passwords: never log it.
struct UpdateAccount {
  std::string name;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::optional<std::string> password;
  std::string caldav_url;
  std::string caldav_user;
  std::optional<std::string> caldav_pass;
  bool operator==(const UpdateAccount&) const = default;
};

// One assistant draft to log.
struct MoxelDraftInput {
  std::optional<std::int64_t> account_id;
  std::string kind;
  std::string provider;
  std::string model;
  std::string prompt;
  std::string thread_text;
  std::string draft_text;
  bool operator==(const MoxelDraftInput&) const = default;
};

// One language-model call as the page sends it.
struct ChatRequest {
  std::string provider;
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> maxTokens;
  std::optional<std::string> feature;
  std::optional<std::string> agentId;
  bool operator==(const ChatRequest&) const = default;
};

// The out-of-office settings; every key has a default, so a partial text still reads.
struct OooConfig {
  bool on = false;
  std::string subject = "Out of the office";
  std::string body;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::int64_t> accounts;
  std::int64_t cooldownDays = 4;
  bool operator==(const OooConfig&) const = default;
};

OooConfig default_ooo_config();

// Reads the stored text of the setting `ooo_config`; keys that are missing take their defaults.
// Throws JsonReadError (with position); its users fall back to default_ooo_config().
OooConfig parse_ooo_config(std::string_view text);

// Written forms, every key in table order, absent values as null.
nlohmann::ordered_json write_json_record(const AttachmentInput& value);
nlohmann::ordered_json write_json_record(const AliasDto& value);
nlohmann::ordered_json write_json_record(const OooConfig& value);
nlohmann::ordered_json write_json_record(const std::vector<AttachmentInput>& value);

// The text stored in `attachments_json`: "[]" when there are none.
std::string write_attachments_json(const std::vector<AttachmentInput>& attachments);
// The text stored in the setting `ooo_config`.
std::string write_ooo_config(const OooConfig& config);
// The same followed by "onSince", the moment replies were switched on, when there is one: mail
// that arrived before it gets no reply.
std::string write_ooo_config(const OooConfig& config, std::optional<std::int64_t> on_since);
// The "onSince" of a stored text; nullopt when the text does not read, the key is missing or its
// value is not an integer.
std::optional<std::int64_t> read_ooo_on_since(std::string_view text);

}  // namespace taveno::db
