#pragma once
// The vendor's language-model relay: the chat call, the embeddings call and the reading of every
// relay reply. The page writes every prompt; the desk forwards it and hands back the answer.
//
// Each call makes one request with a client of its own and ends within 180 s (scaled in tests):
// the relay sends nothing until the whole answer is ready, and one that stays silent longer is
// the client's time-out. Nothing here takes the store lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "db/input_records.hpp"
#include "net/http_client.hpp"

namespace taveno::assistant {

// Where a provider name is served: always the relay, always with a credential.
struct ProviderDescriptor {
  std::string base;
  bool needs_credential = true;
};

// Any name other than exactly "relay" is logged as no longer offered and served by the relay.
ProviderDescriptor resolve_ai_provider(const std::string& name);

// A POST of a JSON body to the relay base + `path` under the bearer credential, with the relay
// call's transport settings. A credential holding CR, LF or NUL is refused (Llm), since it would
// end the header line.
net::HttpRequest relay_request(const std::string& base, const std::string& path,
                               const std::string& credential, std::string body);

// Sends the request and reads the reply: the JSON value of a 2xx answer, whatever its shape, or
// the failure. A transport failure is Llm with the client's text; a 2xx body that is not JSON is
// Llm "bad response: " + the reader's text; another status with a usable `message` is RelayAuth
// (error "bad_token" or "no_auth") or Other with that message (and "\n\n" + action_url);
// without one it is Llm "<status line>: " + the error's detail or the raw body, cut to its first
// 300 characters.
nlohmann::json read_relay_error(const net::HttpRequest& request);

struct ChatResponse {
  std::string text;
  std::string model;
  std::optional<nlohmann::json> input_tokens;  // a JSON integer >= 0, as the relay gave it
  std::optional<nlohmann::json> output_tokens;
};
// Keys text, model, inputTokens, outputTokens; an absent count is null.
nlohmann::ordered_json to_json(const ChatResponse& response);

// The request body: messages, temperature (0.4), maxTokens (1024), feature ("chat"), and agentId
// when it holds more than white space. Neither provider nor model is sent.
std::string chat_request_body(const db::ChatRequest& request);

// One chat call to the relay under the "relay" credential, never repeated.
ChatResponse run_ai_chat(const db::ChatRequest& request);

// One embeddings call: a vector per text, in order, or the whole batch fails. The credential is
// read first, so an empty list still needs one; an empty list sends nothing.
std::vector<std::vector<float>> embed_texts(const std::string& provider,
                                            const std::vector<std::string>& texts);

// A 32-bit float as JSON text: the shortest decimal that reads back as the same float
// (std::to_chars on the float), "null" when it is not finite.
std::string f32_json_text(float value);

// The commands: a missing relay credential is collected first, and a refused one is collected
// again and the call repeated once (the chat only for the provider "relay").
nlohmann::ordered_json ai_chat_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json ai_embed_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
