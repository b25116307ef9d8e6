/*
 * Sends the requests of the agent commands with a fresh access token and words their failures.
 * Each request function refreshes the session first, outside the wrapper that rewords errors, so a
 * failed refresh keeps its own sentence. Only the request itself runs inside that wrapper.
 */
#include "cloud/agent_calls.hpp"

#include <optional>

#include "cloud/access_tokens.hpp"
#include "cloud/sign_in_records.hpp"
#include "core/app_error.hpp"

namespace taveno::cloud {
namespace {

CloudReply answered_or(std::string_view unreachable, ClientText client_text, auto&& send) {
  try {
    return send();
  } catch (const core::AppError& e) {
    // Only an error of kind Http is reworded. Others pass through untouched, among them what a
    // listing's page callback throws, which already carries its own sentence.
    if (e.kind() != core::ErrorKind::Http) throw;
    const std::string said =
        client_text == ClientText::WithoutLinks ? core::scrub_error_urls(e.detail()) : e.detail();
    throw core::AppError::other(std::string(unreachable) + said);
  }
}

}  // namespace

db::Conn require_agents_sign_in() {
  std::optional<db::Conn> conn = load_taveno_conn("agents");
  if (!conn) throw core::AppError::other(kSignInToAgentsText);
  // The move is spelt out because returning the optional's content would otherwise copy it.
  return std::move(*conn);
}

CloudReply agents_app_request(const db::Conn& conn, CloudCall call, std::string_view unreachable,
                              ClientText client_text) {
  // Replaces whatever bearer the caller set; the call was taken by value, so the caller's own
  // stays as it was.
  call.bearer = taveno_refresh_session(conn);
  return answered_or(unreachable, client_text, [&] { return app_api_request(call); });
}

CloudReply agents_project_read(const db::Conn& conn, std::string path) {
  CloudCall call;
  call.path = std::move(path);
  call.bearer = taveno_refresh_session(conn);
  return answered_or("", ClientText::AsIs, [&] { return project_request(conn, call); });
}

void agents_project_listing(const db::Conn& conn, std::string path,
                            const std::function<std::size_t(const CloudReply&)>& on_page) {
  CloudCall call;
  call.path = std::move(path);
  call.bearer = taveno_refresh_session(conn);
  // The listing delivers its rows through on_page, so the empty reply only satisfies the wrapper
  // and is dropped.
  answered_or("", ClientText::AsIs, [&] {
    project_listing(conn, call, on_page);
    return CloudReply{};
  });
}

std::string refusal_text(std::string_view what, const CloudReply& reply, std::size_t excerpt_chars) {
  return std::string(what) + " (" + status_text(reply.status) + "). " +
         body_excerpt(reply.body, excerpt_chars);
}

}  // namespace taveno::cloud
