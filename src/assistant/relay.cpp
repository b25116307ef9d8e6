/*
 * Sends chat and embedding requests to the relay over HTTP and turns its replies into results or
 * typed errors. A command enters through the collection wrapper, which runs the chat or embedding
 * call; that call loads the credential, builds its body and request, and hands them to the common
 * reply reader. The error kind chosen there steers the wrapper: a RelayAuth error leads to a new
 * collection and one repeat, while other kinds go straight to the caller. The credential is the
 * state these steps share, and it is loaded inside the repeated call, so the second attempt picks
 * up what was just collected.
 */
#include "assistant/relay.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "assistant/ai_credentials.hpp"
#include "core/app_error.hpp"
#include "core/command_reply.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "net/vendor_site.hpp"

namespace taveno::assistant {
namespace {

// The relay answers with the whole reply at once; embeddings of a large batch run to megabytes,
// but never past what the reader takes from outside: reading more would only be thrown away.
constexpr std::size_t kRelayReplyCap = db::kOutsideJsonBytes;
// The relay sends nothing until the whole answer is ready; a long answer or a large batch of
// embeddings is ready well within this, and a relay that went silent ends the call by then.
constexpr std::chrono::seconds kRelayCallLimit{180};
// A failure body quoted in the error text: enough for a server's own sentence, never the page.
constexpr std::size_t kFailureExcerptChars = 300;
constexpr float kDefaultTemperature = 0.4f;
constexpr std::uint32_t kDefaultMaxTokens = 1024;

using nlohmann::json;

// Compact JSON on one line. Invalid UTF-8 in a prompt or text becomes the replacement character;
// with the library's default handler the dump would throw instead.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool holds_text(const json& value) {
  return value.is_string() && !core::trim_white_space(value.get_ref<const std::string&>()).empty();
}

// A non-negative JSON integer, kept as the relay wrote it; anything else is no count.
std::optional<json> token_count(const json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and
  // one above the signed 64-bit maximum would turn negative in the next test and be dropped.
  if (it->is_number_unsigned()) return *it;
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return *it;
  return std::nullopt;
}

// The collector's text goes into one log line of our own: no line break of it may start another.
void log_collection_failure(const char* line, const core::AppError& error) {
  core::append_debug_log(line + core::escape_for_log(error.text()));
}

// A failed collection is logged and swallowed, so the call that follows still runs and its own
// outcome is what the user sees.
void collect_or_log(const char* line) {
  try {
    collect_relay_credential();
  } catch (const core::AppError& e) {
    log_collection_failure(line, e);
  }
}

// One relay call, collecting the credential first when none is stored, and once more after the
// relay refused it (when `retry_refused`), then repeating the call once.
template <class Call>
auto call_with_collection(bool collect, bool retry_refused, const char* missing_line,
                          const char* refused_line, Call&& call) -> decltype(call()) {
  if (collect && !has_ai_key(kRelayProvider)) collect_or_log(missing_line);
  try {
    return call();
  } catch (const core::AppError& refusal) {
    // Repeating helps only against a refused credential; a time-out, a bad reply or any other
    // failure leaves here unchanged after one attempt.
    if (refusal.kind() != core::ErrorKind::RelayAuth || !retry_refused) throw;
    try {
      collect_relay_credential();
    } catch (const core::AppError& e) {
      log_collection_failure(refused_line, e);
      // Thrown by name: a bare throw at this point would pass on the collector's error, while the
      // user should get the relay's own refusal.
      throw refusal;
    }
  }
  // Outside the try block, so a second refusal reaches the caller and the call runs at most twice.
  return call();
}

// Anything but an array gives an empty vector, which embed_texts takes as the sign of an
// incomplete batch.
std::vector<float> read_vector(const json& entry) {
  std::vector<float> out;
  if (!entry.is_array()) return out;
  out.reserve(entry.size());
  for (const json& v : entry) {
    // Each kind narrowed straight to float, so a large integer is rounded once.
    if (v.is_number_unsigned()) {
      out.push_back(static_cast<float>(v.get<std::uint64_t>()));
    } else if (v.is_number_integer()) {
      out.push_back(static_cast<float>(v.get<std::int64_t>()));
    } else if (v.is_number_float()) {
      out.push_back(static_cast<float>(v.get<double>()));
    }
  }
  return out;
}

}  // namespace

ProviderDescriptor resolve_ai_provider(const std::string& name) {
  if (name != kRelayProvider) {
    core::append_debug_log("llm: provider '" + core::escape_for_log(name) +
                           "' is no longer offered \u2014 using TavenoDesk's own AI instead");
  }
  return {net::relay_base(), true};
}

net::HttpRequest relay_request(const std::string& base, const std::string& path,
                               const std::string& credential, std::string body) {
  if (core::holds_line_break_or_nul(credential)) {
    throw core::AppError::llm("the stored relay credential holds a line break; set it again");
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + path;
  request.headers = {{"authorization", "Bearer " + credential}, {"content-type", "application/json"}};
  request.body = std::move(body);
  request.deadline = net::scaled_deadline(kRelayCallLimit);
  // The connection carries no data while the relay prepares its answer; the probes keep such an
  // idle connection from being taken for dead along the way.
  request.tcp_keepalive = true;
  request.max_response_bytes = kRelayReplyCap;
  request.refuse_declared_over_limit = true;
  return request;
}

json read_relay_error(const net::HttpRequest& request) {
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const core::AppError& e) {
    // Transport failures alone are recast as Llm; other kinds pass through with their kind intact.
    if (e.kind() != core::ErrorKind::Http) throw;
    throw core::AppError::llm(e.detail());
  }
  if (response.status >= 200 && response.status <= 299) {
    try {
      return db::read_outside_json(response.body);
    } catch (const db::JsonReadError& e) {
      throw core::AppError::llm(std::string("bad response: ") + e.text());
    }
  }

  // A failure body may be HTML or empty, so an unreadable one must not throw here: the status
  // still has to be reported, with the raw body as its detail.
  const std::optional<json> body = db::read_outside_json_or_none(response.body);
  const bool object = body && body->is_object();
  if (object) {
    auto message = body->find("message");
    if (message != body->end() && holds_text(*message)) {
      std::string text = message->get<std::string>();
      auto link = body->find("action_url");
      if (link != body->end() && holds_text(*link)) text += "\n\n" + link->get<std::string>();
      auto code = body->find("error");
      const bool refused =
          code != body->end() && code->is_string() && (*code == "bad_token" || *code == "no_auth");
      // RelayAuth is what makes call_with_collection collect again. The choice rests on the error
      // code and not on the HTTP status: a 401 whose message comes with another code is Other and
      // is not repeated.
      throw refused ? core::AppError::relay_auth(std::move(text)) : core::AppError::other(std::move(text));
    }
  }
  std::string detail = response.body;
  if (object && body->contains("error")) {
    // The contains check above is required: operator[] on a const JSON object has undefined
    // behaviour for a missing key.
    const json& error = (*body)["error"];
    if (error.is_object() && error.contains("message")) {
      detail = error["message"].dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      // The dump keeps the JSON form, so {"error":"overloaded"} is quoted with its quotation marks
      // as "overloaded", and an error object without a message appears whole.
      detail = error.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  throw core::AppError::llm(net::http_status_text(response.status) + ": " +
                            std::string(core::cut_chars(detail, kFailureExcerptChars)));
}

std::string f32_json_text(float value) {
  // JSON has no NaN or infinity, and to_chars would write them as bare words that break the
  // document.
  if (!std::isfinite(value)) return "null";
  char buf[32];
  // The shortest text of any float fits well within 32 bytes, so the result's error code needs no
  // check. 0.4f gives 0.4, where widening to double first would give 0.4000000059604645.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

nlohmann::ordered_json to_json(const ChatResponse& response) {
  nlohmann::ordered_json out;
  out["text"] = response.text;
  out["model"] = response.model;
  out["inputTokens"] = response.input_tokens ? nlohmann::ordered_json(*response.input_tokens) : nullptr;
  out["outputTokens"] = response.output_tokens ? nlohmann::ordered_json(*response.output_tokens) : nullptr;
  return out;
}

std::string chat_request_body(const db::ChatRequest& request) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const db::ChatMessage& m : request.messages) {
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  // Written by hand: the temperature goes as the float's own shortest text.
  std::string body = "{\"messages\":" + dump(messages);
  body += ",\"temperature\":" + f32_json_text(request.temperature.value_or(kDefaultTemperature));
  body += ",\"maxTokens\":" + std::to_string(request.maxTokens.value_or(kDefaultMaxTokens));
  body += ",\"feature\":" + dump(request.feature.value_or("chat"));
  // A blank id counts as absent, but one with content is sent as given, surrounding spaces
  // included.
  if (request.agentId && !core::trim_white_space(*request.agentId).empty()) {
    body += ",\"agentId\":" + dump(*request.agentId);
  }
  return body + "}";
}

ChatResponse run_ai_chat(const db::ChatRequest& request) {
  const ProviderDescriptor provider = resolve_ai_provider(request.provider);
  const std::string credential = load_ai_credential(kRelayProvider);
  const json reply =
      read_relay_error(relay_request(provider.base, "/chat", credential, chat_request_body(request)));
  std::string text;
  if (reply.is_object()) {
    auto it = reply.find("text");
    if (it != reply.end() && it->is_string()) text = it->get<std::string>();
  }
  // Covers a reply that is no object, a missing or non-string text and an empty one alike. Text
  // made of white space alone passes.
  if (text.empty()) throw core::AppError::llm("the model returned an empty response");
  // The model is the one the request named, not something read from the reply.
  return {std::move(text), request.model, token_count(reply, "inputTokens"),
          token_count(reply, "outputTokens")};
}

std::vector<std::vector<float>> embed_texts(const std::string& provider_name,
                                            const std::vector<std::string>& texts) {
  const ProviderDescriptor provider = resolve_ai_provider(provider_name);
  const std::string credential = load_ai_credential(kRelayProvider);
  if (texts.empty()) return {};
  nlohmann::ordered_json body;
  body["texts"] = texts;
  body["feature"] = "embed";
  const json reply = read_relay_error(relay_request(provider.base, "/embed", credential, dump(body)));
  // Points into reply, which therefore has to outlive the loop below.
  const json* embeddings = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("embeddings");
    if (it != reply.end() && it->is_array()) embeddings = &*it;
  }
  if (!embeddings) throw core::AppError::llm("no embeddings in the relay response");
  std::vector<std::vector<float>> out;
  out.reserve(embeddings->size());
  for (const json& entry : *embeddings) {
    out.push_back(read_vector(entry));
    // Stopping at the first empty vector means an empty one can only be the last in out, which is
    // all the check below looks at. With three texts and an empty second vector, out ends with two
    // entries and the sizes differ; with an empty third, the sizes match and the last entry gives
    // it away.
    if (out.back().empty()) break;
  }
  if (out.size() != texts.size() || (!out.empty() && out.back().empty())) {
    throw core::AppError::llm("provider returned an incomplete embedding batch");
  }
  return out;
}

nlohmann::ordered_json ai_chat_command(const core::Args& args, core::Ctx&) {
  const auto& request = args.record<db::ChatRequest>("req");
  // Another provider name is still served by the relay, but without collecting a credential before
  // the call or after a refusal.
  const bool relay = request.provider == kRelayProvider;
  return to_json(call_with_collection(relay, relay, "llm: no relay credential and could not collect one. ",
                                      "llm: relay refused our token and re-collecting it failed. ",
                                      [&] { return run_ai_chat(request); }));
}

nlohmann::ordered_json ai_embed_command(const core::Args& args, core::Ctx&) {
  const std::string& provider = args.text("provider");
  const auto& texts = args.texts("texts");
  const auto vectors =
      call_with_collection(true, true, "llm: no relay credential for embedding. ",
                           "llm: relay refused our token while embedding and re-collecting it failed. ",
                           [&] { return embed_texts(provider, texts); });
  // Written as text so each float keeps its shortest form: the vectors {0.5, 1} and {2} become
  // [[0.5,1],[2]], and no vectors become [].
  std::string text = "[";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    text += i ? ",[" : "[";
    for (std::size_t j = 0; j < vectors[i].size(); ++j) {
      if (j) text += ',';
      text += f32_json_text(vectors[i][j]);
    }
    text += ']';
  }
  return core::json_text_value(text + "]");
}

}  // namespace taveno::assistant
