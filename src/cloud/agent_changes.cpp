/*
 * Creates agents and changes their news by posting JSON to the app API as the stored "agents"
 * sign-in. Both changes build an ordered body, send it through agents_app_request and turn a
 * refusal into an AppError with a sentence for the page. Setting the news has two layers: the
 * outer one loads the sign-in and tidies the texts, the inner one checks the id and sends, so it
 * can also be called with a sign-in already at hand.
 */
#include "cloud/agent_changes.hpp"

#include <chrono>

#include "cloud/agent_calls.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"

namespace taveno::cloud {
namespace {

using namespace std::chrono_literals;

// The cloud's own words for a refused news change: the text member `message` of an object body.
std::optional<std::string> refusal_message(const std::string& body) {
  nlohmann::ordered_json parsed;
  try {
    parsed = db::read_json<nlohmann::ordered_json>(body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError&) {
    // A body that is not JSON is no error of its own here; the caller then falls back to the
    // general refusal text.
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("message");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string taveno_create_agent(const NewAgent& agent) {
  const db::Conn conn = require_agents_sign_in();
  nlohmann::ordered_json charter = nlohmann::ordered_json::object();
  charter["agent_name"] = agent.agent_name;
  // A braced list of pairs that each start with a text becomes a JSON object, not an array of
  // arrays; keep that shape when adding members.
  charter["company"] = {{"name", agent.company}, {"products", agent.products}};
  charter["icp"] = {{"markets", agent.markets}, {"buyer_types", agent.buyer_types}};
  charter["notifications"] = {{"email", conn.email}};
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = agent.agent_name;
  body["charter_config"] = std::move(charter);

  CloudCall call;
  call.method = "POST";
  call.path = "/api/agents";
  call.json_body = db::dump_json(body);
  const CloudReply reply =
      agents_app_request(conn, call, "Couldn't reach TavenoDesk. ", ClientText::WithoutLinks);
  if (!reply.success()) throw core::AppError::other(refusal_text("Couldn't create the agent", reply, 200));
  try {
    // Only the id is taken from the reply. A success without a readable one is still reported as a
    // failure, as there is no id to return.
    return db::read_json<db::CreatedRow>(reply.body, db::ErrorPosition::Appended).id;
  } catch (const db::JsonReadError&) {
    throw core::AppError::other(kDecodingErrorText);
  }
}

void post_agent_news(const db::Conn& conn, const std::string& agent_id,
                     const std::optional<AgentNews>& news) {
  // The id becomes part of the request path below, so it has to pass before the path is built.
  check_agent_id(agent_id);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (news) {
    body["text"] = news->text;
    body["until"] = news->until;
  } else {
    // Clearing is sent as an explicit flag, not as an empty text.
    body["clear"] = true;
  }
  CloudCall call;
  call.method = "POST";
  call.path = "/api/agents/" + agent_id + "/news";
  call.json_body = db::dump_json(body);
  call.limit = 30s;
  const CloudReply reply = agents_app_request(conn, call, "Couldn't save the news: ");
  if (reply.success()) return;
  // The service's own sentence is preferred and shown alone: a refusal with the body
  // {"message":"Too long"} gives just "Too long". Without such a text the status and at most 200
  // characters of the body are shown.
  if (std::optional<std::string> message = refusal_message(reply.body)) throw core::AppError::other(*message);
  throw core::AppError::other(refusal_text("The news wasn't saved", reply, 200));
}

void taveno_set_news(const std::string& agent_id, const std::string& text, const std::string& until) {
  const db::Conn conn = require_agents_sign_in();
  const std::string_view trimmed = core::trim_white_space(text);
  std::optional<AgentNews> news;
  // The day is only trimmed here, not checked, so judging it is left to the service.
  if (!trimmed.empty()) news = AgentNews{std::string(trimmed), std::string(core::trim_white_space(until))};
  post_agent_news(conn, agent_id, news);
}

nlohmann::ordered_json taveno_create_agent_command(const core::Args& args, core::Ctx&) {
  return taveno_create_agent(NewAgent{args.text("agentName"), args.text("company"), args.text("products"),
                                      args.texts("markets"), args.texts("buyerTypes")});
}

nlohmann::ordered_json taveno_set_news_command(const core::Args& args, core::Ctx&) {
  taveno_set_news(args.text("agentId"), args.text("text"), args.text("until"));
  return nullptr;
}

}  // namespace taveno::cloud
