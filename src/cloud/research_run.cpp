/*
 * Starts a research run for one agent and reduces the cloud's reply to three values.
 * taveno_discover() checks the sign-in and the agent id, posts the request and throws on a
 * refusal; a successful reply goes to read_discover_reply(), a strict reader that gives either the
 * values of the whole object or plain defaults, not a mixture.
 */
#include "cloud/research_run.hpp"

#include <array>
#include <chrono>

#include "cloud/agent_calls.hpp"
#include "cloud/plumbing.hpp"
#include "core/app_error.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

using namespace std::chrono_literals;

// Each value is one slot of the `seen` array, and kMembers, which must stay last, is its size. Two
// spellings that share a value count as the same member, while kAlreadyRan and kAlready are
// separate and may both appear.
enum Member { kAlreadyRan, kAlready, kFound, kPending, kMembers };

int member_of(std::string_view key) {
  if (key == "already_ran") return kAlreadyRan;
  if (key == "already" || key == "alreadyRan") return kAlready;
  if (key == "found") return kFound;
  if (key == "research_pending" || key == "researchPending") return kPending;
  return -1;
}

}  // namespace

nlohmann::ordered_json write_discover_result(const DiscoverResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["already_ran"] = result.already_ran;
  out["found"] = result.found;
  out["research_pending"] = result.research_pending;
  return out;
}

DiscoverResult read_discover_reply(std::string_view body) {
  DiscoverResult result;
  bool already_ran = false;
  bool already = false;
  try {
    db::JsonCursor cursor(body);
    if (cursor.peek() != db::JsonCursor::Next::Object) return {};
    cursor.begin_object();
    std::array<bool, kMembers> seen{};
    bool first = true;
    while (cursor.next_key(first)) {
      const int member = member_of(cursor.key());
      cursor.expect_colon();
      if (member < 0) {
        cursor.skip_value();
        continue;
      }
      // {"already":true,"alreadyRan":true} lands twice in the kAlready slot, so the whole reply
      // reads as defaults.
      if (seen[member]) return {};
      seen[member] = true;
      // A null leaves the default in place but has already been marked as seen, so
      // {"found":null,"found":3} is still a duplicate.
      if (cursor.peek() == db::JsonCursor::Next::Null) {
        cursor.read_null();
        continue;
      }
      switch (member) {
        case kAlreadyRan:
          already_ran = cursor.read_bool_value();
          break;
        case kAlready:
          already = cursor.read_bool_value();
          break;
        case kFound:
          result.found = cursor.read_i64_value();
          break;
        case kPending:
          result.research_pending = cursor.read_bool_value();
          break;
      }
    }
    // Text after the closing brace throws here, which discards the values already read.
    cursor.expect_end();
  } catch (const db::JsonReadError&) {
    return {};
  }
  // Either member is enough: {"already_ran":false,"already":true} gives true.
  result.already_ran = already_ran || already;
  return result;
}

DiscoverResult taveno_discover(const std::string& agent_id) {
  const db::Conn conn = require_agents_sign_in();
  // The id is joined into the path below without encoding, so this check has to come before it.
  check_agent_id(agent_id);
  CloudCall call;
  call.method = "POST";
  call.path = "/api/agents/" + agent_id + "/discover";
  call.json_body = "{}";
  call.limit = 330s;
  // Lets a reply whose body broke off come back with `cut_short` set. The status is still tested
  // first, so a refusal that was cut short throws like any other.
  call.cut_short_is_answer = true;
  const CloudReply reply = agents_app_request(conn, call, "The research run didn't finish: ");
  if (!reply.success())
    throw core::AppError::other(refusal_text("Couldn't start the research run", reply, 200));
  // A body that broke off is one that cannot be read: the run answers as if every key were
  // missing, whatever its first bytes said.
  if (reply.cut_short) return {};
  return read_discover_reply(reply.body);
}

nlohmann::ordered_json taveno_discover_command(const core::Args& args, core::Ctx&) {
  return write_discover_result(taveno_discover(args.text("agentId")));
}

}  // namespace taveno::cloud
