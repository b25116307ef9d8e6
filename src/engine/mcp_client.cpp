/*
 * Speaks JSON-RPC to the engine over HTTP POST and turns what comes back into an EngineOutcome.
 * engine_mcp_session has to come first: its handshake fills in the session id and protocol version
 * that later requests send as headers. call_record_email_sent then makes one tool call per mail on
 * that session. Both go through engine_rpc_post, which sorts a response into a status, a bare
 * acceptance or a JSON answer, and both turn its AppError into a Failed outcome.
 */
#include "engine/mcp_client.hpp"

#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/build_version.hpp"
#include "core/step_probe.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "engine/grant.hpp"
#include "net/http_client.hpp"

namespace taveno::engine {
namespace {

// A tool answer carries a few records; anything larger is not the engine talking.
constexpr std::size_t kMaxMcpReplyBytes = 4 * 1024 * 1024;

// Bounds the engine's own words before they go into an outcome, from where they reach the queue
// row and the log.
std::string cut300(std::string_view text) {
  return std::string(core::cut_chars(text, 300));
}

// Printable ASCII (blank to tilde) and tabs only: anything else in a header is not used.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool answers(const nlohmann::json& value, std::uint64_t id) {
  if (!value.is_object()) return false;
  auto it = value.find("id");
  if (it == value.end() || !it->is_number_integer()) return false;
  // The id has to be a JSON integer; the string "3" does not answer request 3. A negative id is
  // ruled out before the cast, which would otherwise wrap it to a huge unsigned number.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  const std::int64_t got = it->get<std::int64_t>();
  return got >= 0 && static_cast<std::uint64_t>(got) == id;
}

// The last event of the stream whose data is the answer to `id`; the whole body was read first.
std::optional<nlohmann::json> answer_in_event_stream(const std::string& body, std::uint64_t id) {
  std::optional<nlohmann::json> answer;
  std::optional<std::string> data;
  // An event ends at an empty line. Its data is kept only if it parses and carries the wanted id,
  // so notifications and other messages on the stream are passed over.
  auto end_event = [&] {
    if (data) {
      if (std::optional<nlohmann::json> value = db::read_outside_json_or_none(*data);
          value && answers(*value, id))
        answer = *value;
    }
    data.reset();
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t lf = body.find('\n', start);
    std::string_view line(body.data() + start, (lf == std::string::npos ? body.size() : lf) - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Data lines of one event are joined with a line feed, so JSON split over two "data:" lines is
    // parsed as one text. Lines with other fields, such as "event:", are ignored.
    if (line.empty()) {
      end_event();
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (data) {
        data->push_back('\n');
        data->append(rest);
      } else {
        data = std::string(rest);
      }
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // A stream may stop without a closing empty line; this call still takes its last event.
  end_event();
  return answer;
}

}  // namespace

EngineSession new_engine_session(std::string endpoint, std::string access_token) {
  EngineSession session;
  session.endpoint = std::move(endpoint);
  session.access_token = std::move(access_token);
  return session;
}

// For requests only. A notification must carry no id, so the handshake builds that message itself.
nlohmann::json engine_rpc_body(std::uint64_t id, std::string_view method, nlohmann::json params) {
  nlohmann::json body;
  body["id"] = id;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = std::move(params);
  return body;
}

// Without an id the message is a notification and expects no answer. Throws AppError when a
// successful response to a request cannot be read, unless its status is 202.
EngineReply engine_rpc_post(EngineSession& session, std::optional<std::uint64_t> id,
                            const nlohmann::json& message) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = session.endpoint;
  request.headers = {{"Authorization", "Bearer " + session.access_token},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", session.protocol_version}};
  // The first initialize goes out without this header, since the engine hands out the id in a
  // response.
  if (session.session_id) request.headers.emplace_back("Mcp-Session-Id", *session.session_id);
  request.body = db::dump_json(message);
  request.deadline = net::scaled_deadline(kEngineRequestLimit);
  request.max_response_bytes = kMaxMcpReplyBytes;
  // A crash test can stop the desk just before the engine is asked.
  core::reach_step(core::StepKind::Network);
  const net::HttpResponse response = net::http_request(request);

  // The id is sent back as a header of later requests, so a value with control or non-ASCII
  // characters is not stored and the earlier id stays. This happens before the status check, so an
  // error response can set it too.
  if (std::optional<std::string> sid = response.header("mcp-session-id"); sid && is_header_text(*sid))
    session.session_id = *sid;
  std::string content_type = response.header("content-type").value_or("");
  if (!is_header_text(content_type)) content_type.clear();

  EngineReply reply;
  if (response.status < 200 || response.status > 299) {
    reply.kind = EngineReply::Kind::Status;
    reply.status = response.status;
    reply.text = cut300(response.body);
    return reply;
  }
  if (!id) {
    reply.kind = EngineReply::Kind::Accepted;
    return reply;
  }
  std::optional<nlohmann::json> answer;
  // The type is lowercased and searched, so "Text/Event-Stream; charset=utf-8" counts as a stream.
  // A stream can hold several messages and is searched by id; any other body is read as one
  // message.
  if (core::ascii_lower(content_type).find("text/event-stream") != std::string::npos) {
    answer = answer_in_event_stream(response.body, *id);
  } else {
    answer = db::read_outside_json_or_none(response.body);
  }
  if (answer) {
    reply.kind = EngineReply::Kind::Json;
    reply.answer = std::move(*answer);
    return reply;
  }
  if (response.status == 202) {
    reply.kind = EngineReply::Kind::Accepted;
    return reply;
  }
  throw core::AppError::other("TavenoEngine's reply could not be read");
}

EngineOutcome engine_status_outcome(int status, const std::string& text) {
  if (status == 401) return EngineOutcome::of(EngineOutcome::Kind::SignIn, "401 " + text);
  if (status == 403) return EngineOutcome::of(EngineOutcome::Kind::Refused, "403 " + text);
  // Other statuses count as passing trouble: a 503 with the body "busy" becomes "HTTP 503: busy"
  // and the mail is tried again later.
  return EngineOutcome::of(EngineOutcome::Kind::Failed, "HTTP " + std::to_string(status) + ": " + text);
}

bool names_missing_tool(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  // "not found" alone is not enough, because a text like "invoice not found" is about a record and
  // not about the tool.
  return (lower.find("not found") != std::string::npos &&
          lower.find("record_email_sent") != std::string::npos) ||
         lower.find("unknown tool") != std::string::npos;
}

EngineOutcome read_tool_result(const nlohmann::json& answer) {
  using Kind = EngineOutcome::Kind;
  // A protocol error is checked first, then a missing result, then a tool that reports its own
  // failure, and only then the content. The handshake passes its error answers here as well.
  if (answer.is_object() && answer.contains("error")) {
    const nlohmann::json& error = answer["error"];
    std::string message;
    std::int64_t code = 0;
    if (error.is_object()) {
      if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
      // The parser stores numbers from zero up as unsigned, so only negative codes are taken and
      // any other is reported as 0.
      if (auto c = error.find("code"); c != error.end() && c->is_number_integer() && !c->is_number_unsigned())
        code = c->get<std::int64_t>();
    }
    // The code alone does not decide: JSON-RPC also uses -32602 for bad parameters, so the message
    // has to name the missing tool as well.
    if ((code == -32601 || code == -32602) && names_missing_tool(message))
      return EngineOutcome::of(Kind::NoTool);
    return EngineOutcome::of(Kind::Failed,
                             "TavenoEngine error " + std::to_string(code) + ": " + cut300(message));
  }
  const nlohmann::json* result = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("result");
    if (it != answer.end() && !it->is_null()) result = &*it;
  }
  if (!result) return EngineOutcome::of(Kind::Failed, "TavenoEngine sent no result");

  // The first text item serves twice: as the message when the tool reports an error, and as JSON
  // when there is no structured content.
  std::string text;
  if (result->is_object()) {
    auto content = result->find("content");
    if (content != result->end() && content->is_array()) {
      for (const nlohmann::json& item : *content) {
        if (!item.is_object()) continue;
        auto t = item.find("text");
        if (t != item.end() && t->is_string()) {
          text = t->get<std::string>();
          break;
        }
      }
    }
  }
  // contains comes first because reading a missing key of a const JSON object is undefined. Only a
  // real true counts, not the string "true".
  const bool is_error = result->is_object() && result->contains("isError") && (*result)["isError"] == true;
  if (is_error) {
    if (names_missing_tool(text)) return EngineOutcome::of(Kind::NoTool);
    const std::string lower = core::ascii_lower(text);
    // These words mean that access is switched off on the engine's side. Refused makes the worker
    // show its settings hint and stop calling for the rest of the pass; a text without them stays
    // Failed.
    for (const char* word : {"write drafts", "ai access", "read-only", "paused", "disconnected"})
      if (lower.find(word) != std::string::npos) return EngineOutcome::of(Kind::Refused, cut300(text));
    return EngineOutcome::of(Kind::Failed, cut300(text));
  }
  nlohmann::json content;
  if (result->is_object()) {
    auto structured = result->find("structuredContent");
    if (structured != result->end() && structured->is_object()) content = *structured;
  }
  // Text that does not parse leaves null here, which the object check below turns into Failed.
  if (content.is_null()) content = db::read_outside_json_or_none(text).value_or(nullptr);
  if (!content.is_object()) return EngineOutcome::of(Kind::Failed, "TavenoEngine's answer could not be read");
  auto matched = content.find("matched");
  // {"matched":[{"ref":"A1"}]} is Matched. An empty, missing or non-array "matched" is Unmatched,
  // which is an answer and not a failure, so the mail is not sent again.
  const bool any = matched != content.end() && matched->is_array() && !matched->empty();
  return EngineOutcome{any ? Kind::Matched : Kind::Unmatched, std::move(content), {}};
}

EngineOutcome engine_mcp_session(EngineSession& session) {
  using Kind = EngineOutcome::Kind;
  nlohmann::json params;
  params["capabilities"] = nlohmann::json::object();
  params["clientInfo"] = {{"name", "TavenoDesk"}, {"version", std::string(core::kAppVersion)}};
  params["protocolVersion"] = session.protocol_version;
  const std::uint64_t id = session.take_request_id();
  EngineReply reply;
  try {
    reply = engine_rpc_post(session, id, engine_rpc_body(id, "initialize", std::move(params)));
  } catch (const core::AppError& e) {
    return EngineOutcome::of(Kind::Failed, e.text());
  }
  if (reply.kind == EngineReply::Kind::Status) return engine_status_outcome(reply.status, reply.text);
  if (reply.kind == EngineReply::Kind::Json) {
    const nlohmann::json& answer = reply.answer;
    if (answer.is_object()) {
      auto result = answer.find("result");
      if (result != answer.end() && result->is_object()) {
        auto version = result->find("protocolVersion");
        // The engine's choice of version replaces the proposed one before the notification goes
        // out, so that message and all tool calls carry it.
        if (version != result->end() && version->is_string())
          session.protocol_version = version->get<std::string>();
      }
      if (answer.contains("error")) return read_tool_result(answer);
    }
  }
  nlohmann::json notification;
  notification["jsonrpc"] = "2.0";
  notification["method"] = "notifications/initialized";
  try {
    const EngineReply note = engine_rpc_post(session, std::nullopt, notification);
    // Only 401 and 403 stop the session here, since they would meet each following call too.
    if (note.kind == EngineReply::Kind::Status && note.status == 401)
      return EngineOutcome::of(Kind::SignIn, "401 " + note.text);
    if (note.kind == EngineReply::Kind::Status && note.status == 403)
      return EngineOutcome::of(Kind::Refused, "403 " + note.text);
  } catch (const core::AppError&) {
    // The engine may still take requests; the first call tells.
  }
  return EngineOutcome::of(Kind::Ready);
}

EngineOutcome call_record_email_sent(EngineSession& session, const nlohmann::json& arguments) {
  nlohmann::json params;
  params["arguments"] = arguments;
  params["name"] = "record_email_sent";
  const std::uint64_t id = session.take_request_id();
  EngineReply reply;
  try {
    reply = engine_rpc_post(session, id, engine_rpc_body(id, "tools/call", std::move(params)));
  } catch (const core::AppError& e) {
    EngineOutcome failed = EngineOutcome::of(EngineOutcome::Kind::Failed, e.text());
    // Tells the worker that the call ran out its limit, which makes it end the pass after this
    // row.
    failed.timed_out = e.reason() == core::ErrorReason::Timeout;
    return failed;
  }
  switch (reply.kind) {
    case EngineReply::Kind::Status:
      return engine_status_outcome(reply.status, reply.text);
    case EngineReply::Kind::Accepted:
      // Without an answer nobody knows whether the mail was recorded, so the call counts as failed
      // and is repeated later.
      return EngineOutcome::of(EngineOutcome::Kind::Failed,
                               "TavenoEngine accepted the call but sent no answer");
    case EngineReply::Kind::Json:
      break;
  }
  return read_tool_result(reply.answer);
}

}  // namespace taveno::engine
