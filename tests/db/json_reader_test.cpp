// The strict JSON reader and the records read through it: one table of (record or kind, text) to
// value or exact failure text, then the depth limit, the writers and the argument index.
#include "db/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/input_records.hpp"
#include "db/vendor_replies.hpp"
#include "support/build_paths.hpp"

namespace taveno::db {
namespace {

using Json = nlohmann::ordered_json;
// Leaves the position off, so a failure text ends after its reason.
constexpr auto kBare = ErrorPosition::Omitted;
// Adds " at line N column M" to the failure text. Both count from 1, columns are bytes, and column
// 0 means that nothing was consumed.
constexpr auto kAt = ErrorPosition::Appended;

// A reader returns "ok" when the text reads to the wanted value, "read" when a text expected to
// fail was read, "different value" on a mismatch, or the failure text.
using Reader = std::function<std::string(std::string_view)>;

// Builds a reader for a case that should succeed. The wanted value is copied into the closure
// because the rows outlive the function that builds them, and T needs operator== for the
// comparison.
template <class T>
Reader reads(T want, ErrorPosition where = kBare) {
  return [want, where](std::string_view text) -> std::string {
    try {
      return read_json<T>(text, where) == want ? "ok" : "different value";
    } catch (const JsonReadError& e) {
      return e.what();
    }
  };
}

// Builds a reader for a case that should fail. The value is thrown away, so an unexpected success
// shows up as "read" in place of the failure text.
template <class T>
Reader as(ErrorPosition where = kBare) {
  return [where](std::string_view text) -> std::string {
    try {
      read_json<T>(text, where);
      return "read";
    } catch (const JsonReadError& e) {
      return e.what();
    }
  };
}

// One case of the table. `name` becomes part of the GoogleTest name, so it must be unique and made
// of letters, digits and underscores. `text` owns its bytes, which the reader only views.
struct Row {
  std::string name;
  Reader read;
  std::string text;
  std::string want;
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

// A record with only the members the case sets.
template <class T, class F>
T make(F&& set) {
  // The braces value-initialise the record, so members the case does not set keep their defaults
  // and compare equal to what the reader fills in for absent ones.
  T value{};
  set(value);
  return value;
}

// Wanted values come from the JSON library's own parser, so they do not depend on the reader under
// test. The ordered type keeps members as written, and its comparison takes that order into
// account.
Json J(const char* text) {
  return Json::parse(text);
}

// Sets the two members a WidenOption cannot be read without; the rest stay at their defaults.
WidenOption option(std::string label, std::string field) {
  WidenOption o;
  o.label = std::move(label);
  o.field = std::move(field);
  return o;
}

// Builds the whole table. Each row pairs a reader with a text and the exact answer wanted: "ok"
// for a successful read, otherwise the failure text. Rows ending their text with a line and column
// use kAt and thereby pin where the reader stood when it gave up.
std::vector<Row> rows() {
  std::vector<Row> r;
  // Leads, touches, memories, message references, conversations.
  r.push_back({"lead_only_email", reads(LeadInput{"a@b", {}, {}}), R"({"email":"a@b"})", "ok"});
  // For an optional member null means the same as absence, so this wants the same value as the row
  // before it.
  r.push_back({"lead_name_null", reads(LeadInput{"a@b", {}, {}}), R"({"email":"a@b","name":null})", "ok"});
  r.push_back(
      {"lead_email_null", as<LeadInput>(), R"({"email":null})", "invalid type: null, expected a string"});
  // Names match by exact case. "Email" is an unknown member, which is skipped, and so the
  // complaint is about the missing `email`.
  r.push_back({"lead_key_case", as<LeadInput>(), R"({"Email":"a@b"})", "missing field `email`"});
  // An unknown member is skipped together with everything nested in it, and members may come in
  // any order.
  r.push_back({"lead_extra_key", reads(LeadInput{"a@b", {}, "Co"}),
               R"({"phone":{"x":[1,{"y":null}]},"company":"Co","email":"a@b"})", "ok"});
  r.push_back({"lead_escaped_key", reads(LeadInput{"a@b", {}, {}}), R"({"em\u0061il":"a@b"})", "ok"});
  r.push_back({"lead_escaped_key_twice", as<LeadInput>(), R"({"email":"a@b","\u0065mail":"c@d"})",
               "duplicate field `email`"});
  // A record may also be written as an array of its members in order. For this record the array
  // must be complete: the company may be left out of an object but not off the end of the array.
  r.push_back({"lead_array_optional_left_off", as<LeadInput>(), R"(["a@b", null])",
               "invalid length 2, expected struct LeadInput with 3 elements"});
  r.push_back({"lead_array_form", reads(LeadInput{"a@b", {}, "Co"}), R"(["a@b", null, "Co"])", "ok"});
  r.push_back({"lead_array_short", as<LeadInput>(), R"(["a@b"])",
               "invalid length 1, expected struct LeadInput with 3 elements"});
  r.push_back({"lead_array_long", as<LeadInput>(), R"(["a@b",null,"Co",1])",
               "invalid length 4, expected fewer elements in array"});
  r.push_back({"lead_scalar", as<LeadInput>(), R"("a@b")",
               "invalid type: string \"a@b\", expected struct LeadInput"});
  // Members are matched by name, so the text's order (text, source, category, subject) need not
  // follow the record's order.
  r.push_back({"memory_list", reads(std::vector<MemoryIn>{{"fact", "Ann", "likes tea", "manual"}}),
               R"([{"text":"likes tea","source":"manual","category":"fact","subject":"Ann"}])", "ok"});
  r.push_back(
      {"msgref_uid", reads(MsgRef{1, "INBOX", 42}), R"({"account_id":1,"folder":"INBOX","uid":42})", "ok"});
  // The spelling decides the kind: a number with a fraction is floating point even when its value
  // is whole, and it is not converted to an integer.
  r.push_back({"msgref_uid_float", as<MsgRef>(), R"({"account_id":1,"folder":"INBOX","uid":42.0})",
               "invalid type: floating point `42.0`, expected i64"});
  // An exponent also makes a number floating point. The message shows the value, 100.0, and not
  // the spelling 1e2.
  r.push_back({"msgref_uid_exponent", as<MsgRef>(), R"({"account_id":1,"folder":"INBOX","uid":1e2})",
               "invalid type: floating point `100.0`, expected i64"});
  r.push_back({"msgref_uid_string", as<MsgRef>(), R"({"account_id":1,"folder":"INBOX","uid":"42"})",
               "invalid type: string \"42\", expected i64"});
  // The string is decoded and then escaped again for the message, so the quote, backslash, newline
  // and control character come out in JSON form. The bad value is reported at once, before the
  // missing account_id and folder are noticed.
  r.push_back({"msgref_uid_escaped_string", as<MsgRef>(), R"({"uid":"a\"b\\c\n\u0001"})",
               R"(invalid type: string "a\"b\\c\n\u0001", expected i64)"});
  r.push_back(
      {"msgref_uid_bool", as<MsgRef>(), R"({"uid":true})", "invalid type: boolean `true`, expected i64"});
  // This is 2^63, one above the largest i64. It still fits an unsigned 64-bit integer, so the kind
  // is right and only the value is refused.
  r.push_back({"msgref_uid_too_big", as<MsgRef>(),
               R"({"account_id":1,"folder":"INBOX","uid":9223372036854775808})",
               "invalid value: integer `9223372036854775808`, expected i64"});
  // The smallest i64 has a magnitude one larger than the largest positive value, so it cannot be
  // read as a positive i64 and then negated.
  r.push_back({"msgref_uid_i64_min", reads(MsgRef{1, "I", std::numeric_limits<std::int64_t>::min()}),
               R"({"account_id":1,"folder":"I","uid":-9223372036854775808})", "ok"});
  r.push_back({"refs_object", as<std::vector<MsgRef>>(), R"({"account_id":1})",
               "invalid type: map, expected a sequence"});
  r.push_back({"refs_null", as<std::vector<MsgRef>>(), "null", "invalid type: null, expected a sequence"});
  r.push_back({"refs_empty", reads(std::vector<MsgRef>{}), " [ ] ", "ok"});
  // One bad element fails the whole list; the good first element is not returned.
  r.push_back({"refs_second_fails", as<std::vector<MsgRef>>(),
               R"([{"account_id":1,"folder":"INBOX","uid":1},{"account_id":1,"folder":"INBOX"}])",
               "missing field `uid`"});
  r.push_back({"touch_negative_offset", reads(TouchInput{2, -3, "s", "b"}),
               R"({"step":2,"day_offset":-3,"subject":"s","body":"b"})", "ok"});
  r.push_back({"touchin_name", as<TouchIn>(), "5", "invalid type: integer `5`, expected struct TouchIn"});
  r.push_back(
      {"chat_extra_key", reads(ChatMessage{"user", "hi"}), R"({"role":"user","content":"hi","ts":1})", "ok"});
  r.push_back({"chat_no_content", as<ChatMessage>(), R"({"role":"user"})", "missing field `content`"});
  r.push_back({"attachment_array_form", reads(AttachmentInput{"a.txt", "text/plain", "eA=="}),
               R"(["a.txt","text/plain","eA=="])", "ok"});
  r.push_back({"attachment_two_strings", as<std::vector<AttachmentInput>>(), R"([["a.txt","text/plain"]])",
               "invalid length 2, expected struct AttachmentInput with 3 elements"});
  r.push_back({"attachment_filename_twice", as<std::vector<AttachmentInput>>(),
               R"([{"filename":"a","mime":"m","data_b64":"","filename":"b"}])",
               "duplicate field `filename`"});

  // Vendor replies, first group: whole reply texts, positions appended.
  r.push_back(
      {"agentrow_only_id", reads(std::vector<AgentRow>{{"a1", {}, {}, {}}}, kAt), R"([{"id":"a1"}])", "ok"});
  // charter_config takes any JSON value and keeps the order of an object's members. A null reads
  // the same as a missing one, as the last element shows.
  r.push_back({"agentrow_charter_kept",
               reads(std::vector<AgentRow>{{"a", {}, {}, Json("brief")},
                                           {"b", {}, {}, Json(7)},
                                           {"c", "N", "active", J(R"({"z":1,"a":[null,{"k":"v"}]})")},
                                           {"d", {}, {}, {}}},
                     kAt),
               R"([{"id":"a","charter_config":"brief"},{"id":"b","charter_config":7},
                   {"id":"c","name":"N","status":"active","charter_config":{"z":1,"a":[null,{"k":"v"}]}},
                   {"id":"d","charter_config":null}])",
               "ok"});
  r.push_back({"agentcounts_only_id", reads(std::vector<AgentCounts>{{"a", {}, {}, {}, {}}}, kAt),
               R"([{"agent_id":"a"}])", "ok"});
  r.push_back(
      {"agentcounts_nulls", reads(std::vector<AgentCounts>{{"a", {}, {}, {}, 4}}, kAt),
       R"([{"agent_id":"a","researched":null,"qualified":null,"held_for_next_week":null,"no_published_address":4}])",
       "ok"});
  // Unlike LeadInput, this record accepts a short array: the members after the second get their
  // defaults.
  r.push_back({"agentcounts_array_defaults", reads(std::vector<AgentCounts>{{"a", 5, {}, {}, {}}}, kAt),
               R"([["a",5]])", "ok"});
  // A scalar is reported at its last character. The number 3.0 fills columns 31 to 33, hence
  // column 33.
  r.push_back({"agentcounts_float", as<std::vector<AgentCounts>>(kAt),
               R"([{"agent_id":"a","researched":3.0}])",
               "invalid type: floating point `3.0`, expected i64 at line 1 column 33"});
  r.push_back({"agentcounts_negative", reads(std::vector<AgentCounts>{{"a", -2, {}, {}, {}}}, kAt),
               R"([{"agent_id":"a","researched":-2}])", "ok"});
  r.push_back({"agentlead_country_number", as<std::vector<AgentLead>>(kAt),
               "[\n  {\"id\":\"a\"},\n  {\"id\":\"b\",\"country\":7}\n]",
               "invalid type: integer `7`, expected a string at line 3 column 23"});
  // Objects and arrays may be mixed in one list, since the form is chosen for each element.
  r.push_back(
      {"suppression_empty", reads(std::vector<Suppression>{{}, {"Co", {}}}, kAt), R"([{},["Co"]])", "ok"});
  r.push_back({"buyer_ready_null",
               reads(std::vector<AgentBuyer>{make<AgentBuyer>([](auto& b) { b.id = "b"; })}, kAt),
               R"([{"id":"b","outreach_ready":null}])", "ok"});
  r.push_back({"buyer_ready_string", as<std::vector<AgentBuyer>>(kAt),
               R"([{"id":"b","outreach_ready":"true"}])",
               "invalid type: string \"true\", expected a boolean at line 1 column 34"});
  r.push_back({"widen_defaults",
               reads(make<WidenReply>([](auto& w) { w.options = {option("L", "country")}; }), kAt),
               R"({"options":[{"label":"L","field":"country"}]})", "ok"});
  // A missing member is known only when the object ends, so the position is that of the option's
  // closing brace, column 47, and not the end of the text.
  r.push_back({"widen_no_label", as<WidenReply>(kAt), R"({"agentName":"A","options":[{"field":"country"}]})",
               "missing field `label` at line 1 column 47"});
  // The first three members have to be present in the array form, and here the third is not. The
  // message counts the 2 elements found against the 5 the record has.
  r.push_back({"widen_array_form_short", as<std::vector<WidenOption>>(kAt), R"([["l",""]])",
               "invalid length 2, expected struct WidenOption with 5 elements at line 1 column 9"});
  // With three elements the required ones are there, and `add` and `index` take their defaults.
  r.push_back({"widen_array_form_defaults", reads(std::vector<WidenOption>{option("l", "f")}, kAt),
               R"([["l","","f"]])", "ok"});
  // A negative whole number is still an integer, so it is refused for its value and not for its
  // kind.
  r.push_back({"widen_index_negative", as<WidenOption>(), R"({"label":"l","field":"f","index":-1})",
               "invalid value: integer `-1`, expected u64"});
  r.push_back({"raw_all_absent", reads(WidenReply{}, kAt), "{}", "ok"});
  r.push_back({"raw_array_defaults",
               reads(make<WidenReply>([](auto& w) {
                       w.agentName = "A";
                       w.target = 3;
                     }),
                     kAt),
               R"(["A",3])", "ok"});
  // The repeat is reported at the end of the second name, column 14, before its value is read.
  r.push_back({"raw_repeated_key", as<WidenReply>(kAt), R"({"got":1,"got":2})",
               "duplicate field `got` at line 1 column 14"});
  r.push_back({"tokenresp_user_null", reads(TokenResp{"t", "r", {}}, kAt),
               R"({"access_token":"t","refresh_token":"r","user":null})", "ok"});
  r.push_back({"tokenresp_user_absent", reads(TokenResp{"t", "r", {}}, kAt),
               R"({"access_token":"t","token_type":"bearer","expires_in":3600,"refresh_token":"r"})", "ok"});
  r.push_back({"tokenresp_user", reads(TokenResp{"t", "r", AuthUser{"u1"}}, kAt),
               R"({"access_token":"t","refresh_token":"r","user":{"id":"u1","email":"x@y"}})", "ok"});
  // Null or absence means no user, but an empty object is a user without its required `id` and
  // fails at that object's closing brace.
  r.push_back({"tokenresp_user_empty", as<TokenResp>(kAt),
               R"({"access_token":"t","refresh_token":"r","user":{}})",
               "missing field `id` at line 1 column 49"});
  r.push_back({"tokenresp_no_refresh", as<TokenResp>(kAt), R"({"access_token":"t"})",
               "missing field `refresh_token` at line 1 column 20"});
  r.push_back({"r_extra_keys", reads(std::vector<CreatedRow>{{"c1"}}, kAt),
               R"([{"id":"c1","name":"x","n":[1]}])", "ok"});
  r.push_back({"r_numeric_id", as<CreatedRow>(kAt), R"({"id":5})",
               "invalid type: integer `5`, expected a string at line 1 column 7"});
  // A container of the wrong kind is reported at its opening character, column 7, because nothing
  // inside it is read.
  r.push_back({"r_map_id", as<CreatedRow>(kAt), R"({"id":{}})",
               "invalid type: map, expected a string at line 1 column 7"});
  r.push_back({"r_array_long", as<CreatedRow>(kAt), R"(["a","b"])",
               "invalid length 2, expected fewer elements in array at line 1 column 9"});
  r.push_back({"p_org", reads(std::vector<ProfileOrg>{{"o1"}, {}}, kAt), R"([{"org_id":"o1"},{}])", "ok"});
  r.push_back({"reply_not_list", as<std::vector<ProfileOrg>>(kAt), R"({"org_id":"o1"})",
               "invalid type: map, expected a sequence at line 1 column 1"});
  r.push_back({"reply_missing_in_second_row", as<std::vector<AgentCounts>>(kAt),
               "[{\"agent_id\":\"a\"},\n {\"researched\":1}]",
               "missing field `agent_id` at line 2 column 17"});
  // Reading is a single pass that stops at the first problem. The integer in column 14 comes
  // before the broken `{)`, so the syntax error is never reached.
  r.push_back({"reply_kind_before_syntax", as<std::vector<AgentCounts>>(kAt), R"([{"agent_id":1}, {)",
               "invalid type: integer `1`, expected a string at line 1 column 14"});

  // Command inputs of accounts, mail and settings.
  r.push_back({"send_no_attachments", reads(make<SendInput>([](auto& s) {
                 s.account_id = 1;
                 s.to = "t";
                 s.subject = "s";
                 s.body = "b";
               })),
               R"({"account_id":1,"to":"t","subject":"s","body":"b"})", "ok"});
  // The list may be left out but not set to null: a member with a default is not the same as an
  // optional one.
  r.push_back({"send_attachments_null", as<SendInput>(),
               R"({"account_id":1,"to":"t","subject":"s","body":"b","attachments":null})",
               "invalid type: null, expected a sequence"});
  r.push_back(
      {"send_no_to", as<SendInput>(), R"({"account_id":1,"subject":"s","body":"b"})", "missing field `to`"});
  r.push_back({"send_array_short", as<SendInput>(), R"([1,"t",null,null,"s"])",
               "invalid length 5, expected struct SendInput with 10 elements"});
  r.push_back({"draft_empty", reads(DraftInput{}), "{}", "ok"});
  r.push_back(
      {"account_port", reads(NewAccount{"n", "e", "i", 993, "s", 587, "p"}),
       R"({"name":"n","email":"e","imap_host":"i","imap_port":993,"smtp_host":"s","smtp_port":587,"password":"p"})",
       "ok"});
  // Ports are u16 with a largest value of 65535. The bad port is reported although every other
  // member is missing too.
  r.push_back({"account_port_70000", as<NewAccount>(), R"({"imap_port":70000})",
               "invalid value: integer `70000`, expected u16"});
  r.push_back({"account_port_negative", as<NewAccount>(), R"({"imap_port":-1})",
               "invalid value: integer `-1`, expected u16"});
  r.push_back({"update_defaults", reads(UpdateAccount{"n", "i", 993, "s", 465, {}, "", "", {}}),
               R"({"name":"n","imap_host":"i","imap_port":993,"smtp_host":"s","smtp_port":465})", "ok"});
  r.push_back(
      {"alias_no_name", reads(AliasDto{{}, 2, "a@b", ""}), R"({"account_id":2,"email":"a@b"})", "ok"});
  r.push_back(
      {"alias_no_account", as<AliasDto>(), R"({"email":"a@b","name":"A"})", "missing field `account_id`"});
  r.push_back({"rule_enabled_number", as<RuleInput>(), R"({"enabled":1})",
               "invalid type: integer `1`, expected a boolean"});
  r.push_back(
      {"chat_temperature_null", reads(ChatRequest{"p", "m", {{"user", "hi"}}, {}, {}, {}, {}}),
       R"({"provider":"p","model":"m","messages":[{"role":"user","content":"hi"}],"temperature":null})",
       "ok"});
  // A whole number is accepted where a float is wanted, though never the reverse. 4294967295 is
  // 2^32 - 1, the largest u32, and a later row adds one to it and fails.
  r.push_back(
      {"chat_temperature_int", reads(ChatRequest{"p", "m", {}, 1.0f, 4294967295u, "f", "a"}),
       R"({"provider":"p","model":"m","messages":[],"temperature":1,"maxTokens":4294967295,"feature":"f","agentId":"a"})",
       "ok"});
  // The wanted kind in the message is u32: the optional wrapper around the member does not appear
  // in it.
  r.push_back({"chat_max_tokens_fraction", as<ChatRequest>(), R"({"maxTokens":1.5})",
               "invalid type: floating point `1.5`, expected u32"});
  r.push_back({"chat_max_tokens_too_big", as<ChatRequest>(), R"({"maxTokens":4294967296})",
               "invalid value: integer `4294967296`, expected u32"});
  r.push_back({"chat_message_bad", as<ChatRequest>(),
               R"({"messages":[{"role":"user","content":"a"},{"role":1}]})",
               "invalid type: integer `1`, expected a string"});
  r.push_back({"chat_temperature_string", as<ChatRequest>(), R"({"temperature":"0.7"})",
               "invalid type: string \"0.7\", expected f32"});
  r.push_back(
      {"ooo_only_on", reads(make<OooConfig>([](auto& o) { o.on = true; }), kAt), R"({"on":true})", "ok"});
  // Records refuse a repeated member instead of keeping either value, even where both are valid.
  r.push_back({"ooo_cooldown_twice", as<OooConfig>(kAt), R"({"cooldownDays":1,"cooldownDays":2})",
               "duplicate field `cooldownDays` at line 1 column 32"});
  r.push_back({"ooo_extra_key",
               reads(make<OooConfig>([](auto& o) {
                       o.accounts = {3, 4};
                     }),
                     kAt),
               R"({"accounts":[3,4],"theme":"dark"})", "ok"});
  // `on` may be absent but not null, in contrast to the buyer's outreach_ready, where null is
  // accepted.
  r.push_back({"ooo_on_null", as<OooConfig>(kAt), R"({"on":null})",
               "invalid type: null, expected a boolean at line 1 column 10"});

  // Vendor replies, second group, and the desk's own stored texts.
  r.push_back({"probe_only_ok", reads(MailProbe{false, 0, 0, {}, {}, {}}, kAt), R"({"ok":false})", "ok"});
  // The failure stands at the last letter of null, column 20, as for other scalars.
  r.push_back({"probe_ms_null", as<MailProbe>(kAt), R"({"ok":true,"ms":null})",
               "invalid type: null, expected i64 at line 1 column 20"});
  r.push_back(
      {"conn_no_password", reads(Conn{"agents", "u", "k", "r", "id", "o", "e", {}}, kAt),
       R"({"kind":"agents","url":"u","anon_key":"k","refresh_token":"r","user_id":"id","org_id":"o","email":"e"})",
       "ok"});
  // The password may be left out, as the row before shows, but org_id may not, and the gap is
  // found at the closing brace in column 89.
  r.push_back({"conn_no_org", as<Conn>(kAt),
               R"({"kind":"agents","url":"u","anon_key":"k","refresh_token":"r","user_id":"id","email":"e"})",
               "missing field `org_id` at line 1 column 89"});
  // The pid is above the largest signed 32-bit value, 2147483647, so it has to be kept unsigned.
  r.push_back({"state_port_max", reads(ServerState{65535, "s", 4000000000u, 9}, kAt),
               R"({"port":65535,"secret":"s","pid":4000000000,"started_at":9})", "ok"});
  r.push_back({"state_port_over", as<ServerState>(kAt),
               R"({"port":65536,"secret":"s","pid":2,"started_at":3})",
               "invalid value: integer `65536`, expected u16 at line 1 column 13"});
  r.push_back({"state_port_fraction", as<ServerState>(kAt), R"({"port":80.5})",
               "invalid type: floating point `80.5`, expected u16 at line 1 column 12"});
  // After the record is complete the rest of the text must be whitespace. The space in column 47
  // passes and the x in column 48 does not.
  r.push_back({"state_trailing", as<ServerState>(kAt), R"({"port":1,"secret":"s","pid":2,"started_at":3} x)",
               "trailing characters at line 1 column 48"});
  // The four JSON whitespace characters may all follow the value.
  r.push_back({"state_trailing_space", reads(ServerState{1, "s", 2, 3}, kAt),
               "{\"port\":1,\"secret\":\"s\",\"pid\":2,\"started_at\":3}\r\n\t ", "ok"});

  // Argument kinds read on their own.
  r.push_back({"bytes", reads(std::vector<std::uint8_t>{0, 255, 7}), "[0,255,7]", "ok"});
  r.push_back(
      {"bytes_256", as<std::vector<std::uint8_t>>(), "[0,256]", "invalid value: integer `256`, expected u8"});
  // 0.1 has no exact binary form, so this also checks that it becomes the same f32 as the
  // compiler's 0.1f.
  r.push_back({"floats", reads(std::vector<float>{1.0f, 2.5f, 0.1f}), "[1,2.5,0.1]", "ok"});
  // 16777217 is 2^24 + 1, halfway between two neighbouring f32 values; the tie goes to the even
  // one, 16777216.
  r.push_back({"f32_rounded_once", reads(16777216.0f), "16777217", "ok"});
  // The largest f32 is about 3.4e38. A number past it that still fits a double becomes infinity
  // and does not fail.
  r.push_back({"f32_beyond_range", reads(std::numeric_limits<float>::infinity()), "1e39", "ok"});
  // Far below the smallest f32 magnitude, about 1.4e-45, so the number becomes zero and does not
  // fail.
  r.push_back({"f32_below_range", reads(-0.0f), "-1e-60", "ok"});
  r.push_back({"u64_max", reads(std::uint64_t{18446744073709551615u}), "18446744073709551615", "ok"});
  // This is 2^64, one above the largest u64. No integer kind holds it, so it is treated as
  // floating point and refused for its type, unlike 2^63 where an i64 was wanted.
  r.push_back({"u64_beyond", as<std::uint64_t>(), "18446744073709551616",
               "invalid type: floating point `18446744073709551616.0`, expected u64"});
  r.push_back({"optional_u16_null", reads(std::optional<std::uint16_t>{}), "null", "ok"});
  r.push_back({"optional_text_number", as<std::optional<std::string>>(), "1",
               "invalid type: integer `1`, expected a string"});
  r.push_back({"texts_list", reads(std::vector<std::string>{"a", "é", "\xF0\x9F\x98\x80"}),
               R"(["a","\u00e9","\ud83d\ude00"])", "ok"});
  // A free-form value, unlike a record, accepts a repeated member. The last value wins but stays
  // in the first one's place, so `a` still comes before `b`.
  r.push_back(
      {"any_repeated_member_keeps_last", reads(Json(J(R"({"a":2,"b":1})"))), R"({"a":1,"b":1,"a":2})", "ok"});
  r.push_back({"bool_string", as<bool>(), "\"true\"", "invalid type: string \"true\", expected a boolean"});

  // Malformed texts.
  r.push_back({"empty", as<MsgRef>(kAt), "", "EOF while parsing a value at line 1 column 0"});
  r.push_back({"blank", as<Json>(kAt), " \n ", "EOF while parsing a value at line 2 column 1"});
  // Columns count bytes: the quote is in column 7, the a in column 8 and the bad byte in column 9.
  r.push_back({"invalid_utf8", as<CreatedRow>(kAt), "{\"id\":\"a\xFF\"}",
               "invalid UTF-8 in string at line 1 column 9"});
  // C0 AF is a two-byte spelling of the slash, which UTF-8 allows in its one-byte form only. The
  // next row spells a surrogate, U+D800, in three bytes, which UTF-8 forbids as well.
  r.push_back({"overlong_utf8", as<CreatedRow>(), "{\"id\":\"\xC0\xAF\"}", "invalid UTF-8 in string"});
  r.push_back(
      {"utf8_surrogate_bytes", as<CreatedRow>(), "{\"id\":\"\xED\xA0\x80\"}", "invalid UTF-8 in string"});
  // A high surrogate must be followed directly by an escaped low one, and as the next row shows, a
  // low one cannot come first.
  r.push_back({"lone_high_surrogate", as<CreatedRow>(), R"({"id":"\ud800"})", "invalid unicode code point"});
  r.push_back({"lone_low_surrogate", as<CreatedRow>(), R"({"id":"\udc00x"})", "invalid unicode code point"});
  // This is not a raw literal, so \n puts a real newline byte inside the JSON string, where only
  // its escaped form is allowed.
  r.push_back({"raw_control_character", as<CreatedRow>(), "{\"id\":\"a\nb\"}",
               "control character (\\u0000-\\u001F) found while parsing a string"});
  r.push_back({"bad_escape", as<CreatedRow>(), R"({"id":"\x"})", "invalid escape"});
  // Members that are skipped still have to be valid JSON.
  r.push_back({"unknown_member_bad_escape", as<CreatedRow>(), R"({"id":"a","z":["\q"]})", "invalid escape"});
  // About 1e400, past the largest double of about 1.8e308. The number fails on its own before it
  // is compared with the wanted i64.
  r.push_back({"number_400_digits", as<std::int64_t>(), std::string(400, '9'), "number out of range"});
  r.push_back({"number_leading_zero", as<std::int64_t>(), "012", "invalid number"});
  // A text that ends where a digit must follow is reported as ended, while a wrong character in
  // that place, as in the next row, makes the number invalid.
  r.push_back({"number_bare_minus", as<Json>(), "-", "EOF while parsing a value"});
  r.push_back({"number_no_fraction", as<Json>(), "1.e5", "invalid number"});
  r.push_back({"unterminated_object", as<CreatedRow>(kAt), R"({"id":"a")",
               "EOF while parsing an object at line 1 column 9"});
  r.push_back({"unterminated_list", as<std::vector<CreatedRow>>(), "[", "EOF while parsing a list"});
  r.push_back({"unterminated_string", as<CreatedRow>(), R"({"id":"a)", "EOF while parsing a string"});
  r.push_back({"trailing_comma", as<std::vector<std::string>>(), R"(["a",])", "trailing comma"});
  r.push_back({"key_not_string", as<CreatedRow>(), "{id:1}", "key must be a string"});
  r.push_back({"missing_colon", as<CreatedRow>(), R"({"id" "a"})", "expected `:`"});
  r.push_back({"missing_comma", as<std::vector<std::int64_t>>(), "[1 2]", "expected `,` or `]`"});
  // Every letter so far fits null and then the text ends; in the next row a wrong letter appears
  // inside true and gets a different message.
  r.push_back({"bad_literal", as<Json>(), "nul", "EOF while parsing a value"});
  r.push_back({"bad_literal_letter", as<Json>(), "tru e", "expected ident"});
  r.push_back({"not_json", as<Json>(kAt), "<html>", "expected value at line 1 column 1"});
  return r;
}

class JsonReaderTable : public testing::TestWithParam<Row> {};

TEST_P(JsonReaderTable, ReadsOrFailsWithExactText) {
  const Row& row = GetParam();
  // The text is added to the message, since `row.want` alone does not show which input went wrong.
  EXPECT_EQ(row.read(row.text), row.want) << row.text;
}

// The table is built when the tests are registered, and the lambda names each test after its row,
// so one case can be run by itself.
INSTANTIATE_TEST_SUITE_P(Records, JsonReaderTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// Texts millions of brackets deep would overflow the stack of a reader that recursed without a
// bound. They are left unclosed, so the failure must come from the depth and not from the end of
// the text.
TEST(JsonReader, NestingLimitFailsCleanly) {
  // 5 << 20 is 5242880 opening brackets.
  const std::string five_mib(5u << 20, '[');
  // The columns follow from a limit of 128 open containers. Bare brackets fail at the 129th.
  // Inside a record the outer list and object count too, so the 127th bracket after the prefix is
  // one too many: 28 + 127 gives column 155 and 16 + 127 gives 143.
  struct Deep {
    std::string name;
    Reader read;
    std::string text;
    std::string want;
  } cases[] = {
      {"any_value", as<Json>(kAt), five_mib, "recursion limit exceeded at line 1 column 129"},
      {"inside_any_member", as<std::vector<AgentRow>>(kAt), R"([{"id":"a","charter_config":)" + five_mib,
       "recursion limit exceeded at line 1 column 155"},
      {"inside_skipped_member", as<std::vector<AgentRow>>(kAt), R"([{"id":"a","zz":)" + five_mib,
       "recursion limit exceeded at line 1 column 143"},
      {"argument_index",
       [](std::string_view t) -> std::string {
         // The argument index is not called through read_json, so this wrapper gives it the same
         // "read" or failure text as the other readers. Its failures carry no position.
         try {
           index_json_arguments(t);
           return "read";
         } catch (const JsonReadError& e) {
           return e.what();
         }
       },
       "{\"a\":" + five_mib, "recursion limit exceeded"},
  };
  // Nested objects take a separate path from arrays, so they are tried both as a whole value and
  // inside a skipped member.
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"k\":";
  for (auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.name;
  EXPECT_EQ(as<Json>()(objects), "recursion limit exceeded");
  EXPECT_EQ(as<CreatedRow>()("{\"z\":" + objects), "recursion limit exceeded");

  // The limit itself is allowed.
  std::string at_limit = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
  // Exactly the limit is read; one more level is what fails in the cases above.
  EXPECT_EQ(as<Json>()(at_limit), "read");
  // The record's own object uses up one level, which leaves the limit less one for the skipped
  // member.
  EXPECT_EQ(as<CreatedRow>()("{\"id\":\"a\",\"z\":" + std::string(kJsonDepthLimit - 1, '[') +
                             std::string(kJsonDepthLimit - 1, ']') + "}"),
            "read");
}

// The outside reader: whole values within the depth and size bounds, members by name.
TEST(OutsideJson, ReadsWithinTheBoundsOrFailsWithTheReadersText) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_objects;
  // Each level is the five characters {"k":, so the 129th brace stands at column 128 * 5 + 1 =
  // 641.
  for (int i = 0; i < 100'000; ++i) deep_objects += "{\"k\":";
  std::string at_size_limit = "[1]";
  // Trailing spaces are valid JSON, so padding makes a text of exactly the allowed size that still
  // reads as [1]. One space more is refused at column 0, before any of the text is read.
  at_size_limit.resize(kOutsideJsonBytes, ' ');
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the value written compactly, or the failure
  } cases[] = {
      {"members by name", R"( {"b":[1,{"c":null}],"a":"x","a":"y"} )", R"({"a":"y","b":[1,{"c":null}]})"},
      {"at the depth limit", std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']'),
       std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']')},
      {"arrays past it", deep, "recursion limit exceeded at line 1 column 129"},
      {"objects past it", deep_objects, "recursion limit exceeded at line 1 column 641"},
      {"at the size limit", at_size_limit, "[1]"},
      {"past it", at_size_limit + " ", "JSON text longer than 16777216 bytes at line 1 column 0"},
      {"a comment", "// note\n{}", "expected value at line 1 column 1"},
      {"after the value", "{} x", "trailing characters at line 1 column 4"},
      {"nothing", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Returns nothing on failure and puts the reason into `error`. The value type here sorts its
    // members by name, so the first case is written with `a` before `b`, with the later of the two
    // `a` values.
    const std::optional<nlohmann::json> value = read_outside_json_or_none(c.text, &error);
    EXPECT_EQ(value ? value->dump() : error, c.want) << c.name;
  }
}

// Rows of a listing: each element's extent, found without reading it, so one that does not read
// fails on its own.
TEST(OutsideJson, ArrayElementsAreFoundWithoutBeingRead) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    std::string name;
    std::string text;
    // Extents as written, without the whitespace around them. Brackets and commas inside strings
    // must not end an element, which is why one of the strings contains both kinds of bracket.
    std::vector<std::string> elements;
    std::string error;
  } cases[] = {
      {"empty", " [ ] ", {}, ""},
      {"scalars, strings and containers",
       R"( [ 1 , "a]\"[" ,{"k":["}"]} ,null,-2.5e3, [[]] ] )",
       {"1", R"("a]\"[")", R"({"k":["}"]})", "null", "-2.5e3", "[[]]"},
       ""},
      {"one nested past the bound", "[" + deep + R"(,{"id":"b2"}])", {deep, R"({"id":"b2"})"}, ""},
      {"no array", R"({"a":1})", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {"trailing comma", "[1,]", {}, "trailing comma at line 1 column 4"},
      {"unclosed element", R"([{"a":[1])", {}, "EOF while parsing a list at line 1 column 9"},
      {"unclosed string", R"(["abc)", {}, "EOF while parsing a string at line 1 column 5"},
      {"missing comma", "[1 2]", {}, "expected `,` or `]` at line 1 column 4"},
      {"after the array", "[1] x", {}, "trailing characters at line 1 column 5"},
  };
  for (const Case& c : cases) {
    try {
      // The views point into c.text, so they are copied into strings for the comparison.
      const std::vector<std::string_view> got = outside_array_elements(c.text);
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.elements) << c.name;
      // Catches a text that was expected to fail but did not: its wanted error is not empty.
      EXPECT_EQ(c.error, "") << c.name;
    } catch (const JsonReadError& e) {
      // text() includes the position whatever the caller asked for, while reason(), used further
      // down, leaves it out.
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
  }
  // The element past the bound fails alone; the one after it reads.
  const std::string listing = "[" + deep + R"(,{"id":"b2"}])";
  // `listing` is a named variable because these views point into it and must not outlive it.
  const std::vector<std::string_view> rows = outside_array_elements(listing);
  std::string error;
  EXPECT_FALSE(read_outside_json_or_none(rows.at(0), &error));
  // The column counts from the start of the element. In the whole listing the same bracket would
  // stand one column later.
  EXPECT_EQ(error, "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(read_json<CreatedRow>(rows.at(1), kAt), CreatedRow{"b2"});
}

// The bounded reader is the only way into the sources' JSON: the JSON library's own parser, whose
// nesting has no bound and whose values recurse when destroyed, is called only by the reader of
// the desk's own trusted text.
TEST(OutsideJson, NoOtherParserIsCalledInTheSources) {
  // The pattern is not anchored in front, so it also finds ordered_json::parse and names qualified
  // with nlohmann. It works on plain text, so a call written inside a comment counts too.
  const std::regex parser_call(
      R"((json|basic_json<[^>]*>)\s*::\s*(parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|)"
      R"(from_bjdata|from_bson)\s*\()");
  const std::filesystem::path root(TAVENO_SOURCE_DIR);
  std::set<std::string> calling;
  // Only src is walked, which leaves out the parser calls that the tests themselves make.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "src")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::regex_search(text, parser_call))
      calling.insert(std::filesystem::relative(e.path(), root).generic_string());
  }
  // The set must match exactly, so the test fails both when another file calls a parser and when
  // the one expected file stops doing so.
  EXPECT_EQ(calling, (std::set<std::string>{"src/core/trusted_json.cpp"}));
}

// Checks each writer in two ways: the exact bytes, which fix member names, their order and how
// empty members are written, and then a read of those bytes that must give back an equal record.
TEST(JsonReader, WritersGiveGoldenBytesThatReadBack) {
  // Without an index the member is still written, as null, so the output has the same members for
  // every option.
  WidenOption bare = option("Widen", "country");
  WidenOption full{"More", "why", "buyer_type", {"importer", "agent"}, 2};
  EXPECT_EQ(dump_json(write_json_record(bare)),
            R"({"label":"Widen","rationale":"","field":"country","add":[],"index":null})");
  EXPECT_EQ(read_json<WidenOption>(dump_json(write_json_record(full)), kAt), full);

  WidenReply raw{"Agent", 10, 4, 6, 2, "few", {bare, full}};
  // The info uses other names than the reply it is made from, such as agent_name for agentName, so
  // only its options are read back as records below.
  Json info = write_widen_info(raw);
  EXPECT_EQ(
      dump_json(info),
      R"({"agent_name":"Agent","target":10,"got":4,"found":6,"no_address":2,"reason":"few","options":[)"
      R"({"label":"Widen","rationale":"","field":"country","add":[],"index":null},)"
      R"({"label":"More","rationale":"why","field":"buyer_type","add":["importer","agent"],"index":2}]})");
  EXPECT_EQ(read_json<std::vector<WidenOption>>(dump_json(info["options"]), kAt), raw.options);

  std::vector<AttachmentInput> files{{"a.pdf", "application/pdf", "JVBE"}, {"b", "text/plain", ""}};
  // No attachments are written as an empty list and not as an empty text, so the result can be
  // read like any other.
  EXPECT_EQ(write_attachments_json({}), "[]");
  std::string stored = write_attachments_json(files);
  EXPECT_EQ(stored, R"([{"filename":"a.pdf","mime":"application/pdf","data_b64":"JVBE"},)"
                    R"({"filename":"b","mime":"text/plain","data_b64":""}])");
  EXPECT_EQ(read_json<std::vector<AttachmentInput>>(stored, kAt), files);
  EXPECT_EQ(dump_json(write_json_record(files[1])), R"({"filename":"b","mime":"text/plain","data_b64":""})");
  // Mail text with broken UTF-8 is written with replacement characters instead of throwing.
  EXPECT_EQ(write_attachments_json({{"bad\xFF", "m", ""}}),
            "[{\"filename\":\"bad\xEF\xBF\xBD\",\"mime\":\"m\",\"data_b64\":\"\"}]");

  AliasDto alias{{}, 3, "a@b", "Ann"};
  EXPECT_EQ(dump_json(write_json_record(alias)), R"({"id":null,"account_id":3,"email":"a@b","name":"Ann"})");
  // The first write had no id and gave null; with one set, the record must survive a round trip.
  alias.id = 9;
  EXPECT_EQ(read_json<AliasDto>(dump_json(write_json_record(alias)), kBare), alias);

  EXPECT_EQ(
      write_ooo_config(default_ooo_config()),
      R"({"on":false,"subject":"Out of the office","body":"","start":0,"end":0,"accounts":[],"cooldownDays":4})");
  // Every member differs from its default, so a member lost in writing or reading would show in
  // the comparison.
  OooConfig ooo{true, "Away", "Back soon", 100, 200, {1, 2}, 7};
  EXPECT_EQ(parse_ooo_config(write_ooo_config(ooo)), ooo);

  // The inner probe is a record of its own and is written as a nested object, with its unset
  // reason as null.
  MailboxProbe probe{"me@x.org", "mx.x.org", 25, {true, 25, 31, {}, "220 hi", "2026-01-01"}};
  std::string probe_text = dump_json(write_json_record(probe));
  EXPECT_EQ(probe_text,
            R"({"mailbox":"me@x.org","host":"mx.x.org","port":25,"probe":{"ok":true,"port":25,"ms":31,)"
            R"("reason":null,"greeting":"220 hi","checked_at":"2026-01-01"}})");
  EXPECT_EQ(read_json<MailboxProbe>(probe_text, kAt), probe);

  Conn conn{"engine", "https://p.example", "anon", "rt", "u", "o", "e@x", {}};
  std::string conn_text = dump_json(write_json_record(conn));
  EXPECT_EQ(
      conn_text,
      R"({"kind":"engine","url":"https://p.example","anon_key":"anon","refresh_token":"rt","user_id":"u",)"
      R"("org_id":"o","email":"e@x","password":null})");
  EXPECT_EQ(read_json<Conn>(conn_text, kAt), conn);
  // The optional password is tried both ways: unset, it was written as null and read back as
  // unset, and now it must come back with its value.
  conn.password = "pw";
  EXPECT_EQ(read_json<Conn>(dump_json(write_json_record(conn)), kAt), conn);

  ServerState state{8123, "s3cr3t", 4242, 1700000000};
  std::string state_text = dump_json(write_json_record(state));
  EXPECT_EQ(state_text, R"({"port":8123,"secret":"s3cr3t","pid":4242,"started_at":1700000000})");
  EXPECT_EQ(read_json<ServerState>(state_text, kAt), state);
}

TEST(JsonReader, OooConfigFromStoredText) {
  // Stored text may hold only some of the settings; the others take the record's defaults.
  EXPECT_EQ(parse_ooo_config(R"({"on":true})"), make<OooConfig>([](auto& o) { o.on = true; }));
  try {
    parse_ooo_config(R"({"start":"soon"})");
    FAIL() << "read";
  } catch (const JsonReadError& e) {
    // The exception keeps its parts separately: reason() has no position, and line() and column()
    // give it as numbers. Column 15 is the closing quote of "soon".
    EXPECT_EQ(e.reason(), "invalid type: string \"soon\", expected i64");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 15u);
  }
}

// The index splits an argument object into named pieces of raw text without giving them a type; a
// piece is read later, once the wanted type is known.
TEST(JsonReader, IndexesArgumentMembers) {
  JsonArguments args = index_json_arguments(
      R"( {"accountId": 5, "input": {"a": [1, "]"]}, "db": null, "accountId": 6, "q": "x"} )");
  ASSERT_TRUE(args.is_object);
  // Both accountId entries are kept, which makes five members from four names.
  ASSERT_EQ(args.members.size(), 5u);
  // The piece keeps its inner spacing, and the bracket inside the string does not end the array.
  EXPECT_EQ(args.find("input"), R"({"a": [1, "]"]})");
  // For a repeated name the last piece is found, and duplicate_keys lists the name once.
  EXPECT_EQ(args.find("accountId"), "6");
  EXPECT_EQ(args.find("db"), "null");
  EXPECT_EQ(args.find("AccountId"), std::nullopt);
  EXPECT_EQ(args.duplicate_keys, std::vector<std::string>{"accountId"});
  EXPECT_EQ(read_json<SendInput>(R"({"account_id":1,"to":"t","subject":"s","body":"b"})", kBare).to, "t");
  // The second half of the path: the raw piece "6" goes through the typed reader.
  EXPECT_EQ(read_json<std::int64_t>(*args.find("accountId"), kBare), 6);

  // A text that is valid but not an object is no failure. It gives an index without members, even
  // when an object sits inside the array.
  for (const char* not_object : {"[1,{\"a\":2}]", "\"text\"", "null", "7"}) {
    JsonArguments other = index_json_arguments(not_object);
    EXPECT_FALSE(other.is_object) << not_object;
    EXPECT_TRUE(other.members.empty()) << not_object;
  }
  // Malformed text does fail here, although pieces are kept raw: values, string escapes and
  // whatever follows the object are all checked while indexing.
  for (auto [text, want] :
       {std::pair{R"({"a":})", "expected value"}, std::pair{R"({"a":1} {})", "trailing characters"},
        std::pair{R"({"a":"\ud800"})", "invalid unicode code point"}}) {
    try {
      index_json_arguments(text);
      ADD_FAILURE() << text;
    } catch (const JsonReadError& e) {
      EXPECT_STREQ(e.what(), want) << text;
    }
  }
}

}  // namespace
}  // namespace taveno::db
