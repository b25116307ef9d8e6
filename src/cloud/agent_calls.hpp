#pragma once
// What the research-agent commands share: the stored "agents" sign-in they all act for, their
// requests (each after its own session refresh, each a new request) and the wording of a
// refusal. Never call these under the store lock.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "cloud/plumbing.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {

inline constexpr const char* kSignInToAgentsText =
    "Sign in to your TavenoDesk account first — Settings › Agents.";

// The stored "agents" sign-in, or AppError Other asking the user to sign in first.
db::Conn require_agents_sign_in();

// How the HTTP client's own text of a call that got no answer is passed on.
enum class ClientText { AsIs, WithoutLinks };

// `call` to the vendor's app API with a fresh access token of `conn` as bearer. A refresh that
// fails is passed on unchanged; a call that gets no answer is AppError Other `unreachable`
// followed by the client's text.
CloudReply agents_app_request(const db::Conn& conn, CloudCall call, std::string_view unreachable,
                              ClientText client_text = ClientText::AsIs);

// GET `path` of the agents project with a fresh access token of `conn`. A refresh that fails is
// passed on unchanged; a call that gets no answer is AppError Other with the client's text.
CloudReply agents_project_read(const db::Conn& conn, std::string path);
// The same for a listing read in pages (project_listing), all pages with one fresh access token.
void agents_project_listing(const db::Conn& conn, std::string path,
                            const std::function<std::size_t(const CloudReply&)>& on_page);

// "<what> (404 Not Found). " and at most `excerpt_chars` characters of the reply's body.
std::string refusal_text(std::string_view what, const CloudReply& reply, std::size_t excerpt_chars);

}  // namespace taveno::cloud
