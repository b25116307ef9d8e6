/*
 * Fetches the changes proposed for an agent's brief and sends the user's answer back to the same
 * path: the read sets no method, an answer is a POST carrying option numbers. Approving and
 * declining share one routine and differ in an Answer record, which holds the JSON key and the
 * error texts. The command functions unpack the page's arguments and turn the outcome into JSON.
 */
#include "cloud/widenings.hpp"

#include <chrono>

#include "cloud/agent_calls.hpp"
#include "core/app_error.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

using namespace std::chrono_literals;

constexpr auto kWidenLimit = 60s;

// The id goes into the path as it stands, so callers run check_agent_id first.
std::string widen_path(const std::string& agent_id) {
  return "/api/agents/" + agent_id + "/widen";
}

// The words of one of the two answers to the proposals.
struct Answer {
  const char* body_key;
  const char* empty;
  const char* unreachable;
  const char* refused;
};

constexpr Answer kApply{"indexes", "Tick at least one change first.",
                        "Couldn't save the change: ", "The change wasn't saved"};
constexpr Answer kDecline{"decline", "Nothing to decline.", "Couldn't record that: ", "That wasn't recorded"};

void answer_widenings(const Answer& answer, const std::string& agent_id,
                      const std::vector<std::uint64_t>& indexes) {
  const db::Conn conn = require_agents_sign_in();
  check_agent_id(agent_id);
  // An empty list stops here, before a request is built, with the text of the chosen answer.
  if (indexes.empty()) throw core::AppError::other(answer.empty);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Indexes 0 and 2 become {"indexes":[0,2]} when approving and {"decline":[0,2]} when declining;
  // order and duplicates go out as given.
  body[answer.body_key] = indexes;
  CloudCall call;
  call.method = "POST";
  call.path = widen_path(agent_id);
  call.json_body = db::dump_json(body);
  call.limit = kWidenLimit;
  const CloudReply reply = agents_app_request(conn, call, answer.unreachable);
  if (!reply.success()) throw core::AppError::other(refusal_text(answer.refused, reply, 200));
}

}  // namespace

db::WidenReply taveno_agent_widenings(const std::string& agent_id) {
  const db::Conn conn = require_agents_sign_in();
  check_agent_id(agent_id);
  CloudCall call;
  call.path = widen_path(agent_id);
  call.limit = kWidenLimit;
  const CloudReply reply = agents_app_request(conn, call, "Couldn't ask what the brief could add: ");
  if (!reply.success())
    throw core::AppError::other("Couldn't read the widening options (" + status_text(reply.status) + ").");
  try {
    return db::read_json<db::WidenReply>(reply.body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    // The reader's own message is replaced by a fixed text; exceptions of other types pass through
    // unchanged.
    throw core::AppError::other(std::string("The widening options came back unreadable: ") +
                                kDecodingErrorText);
  }
}

void taveno_apply_widening(const std::string& agent_id, const std::vector<std::uint64_t>& indexes) {
  answer_widenings(kApply, agent_id, indexes);
}

void taveno_decline_widening(const std::string& agent_id, const std::vector<std::uint64_t>& indexes) {
  answer_widenings(kDecline, agent_id, indexes);
}

nlohmann::ordered_json taveno_agent_widenings_command(const core::Args& args, core::Ctx&) {
  return db::write_widen_info(taveno_agent_widenings(args.text("agentId")));
}

nlohmann::ordered_json taveno_apply_widening_command(const core::Args& args, core::Ctx&) {
  taveno_apply_widening(args.text("agentId"), args.u64s("indexes"));
  // Null stands for success, since a failure has already left as an exception.
  return nullptr;
}

nlohmann::ordered_json taveno_decline_widening_command(const core::Args& args, core::Ctx&) {
  taveno_decline_widening(args.text("agentId"), args.u64s("indexes"));
  return nullptr;
}

}  // namespace taveno::cloud
