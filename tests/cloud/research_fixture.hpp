#pragma once
// The research-agent tests: a signed-in desk whose fake cloud holds agents, and the texts the
// HTTP client gives for a call that gets no answer, to compare failures with.
#include <string>

#include "cloud/cloud_fixture.hpp"
#include "cloud/plumbing.hpp"
#include "core/app_error.hpp"

namespace taveno::cloud::test {

inline constexpr const char* kSignInText = "Sign in to your TavenoDesk account first — Settings › Agents.";
inline constexpr const char* kMalformedId = "refusing a malformed agent id";
inline constexpr const char* kDecoding = "error decoding response body";

// Ids the page might send that must never reach a request path.
inline const std::vector<std::string> kMalformedIds = {"", "a b", "a_b", "g1", "a/b", "é", "٣", "ａ", " a1"};

class ResearchTest : public CloudTest {
 protected:
  // Every request the fake cloud has read, on both projects and the vendor site.
  std::size_t requests_sent() const {
    return cloud.agents.request_count() + cloud.engine.request_count() + cloud.vendor.request_count();
  }

  // An agent of the fake with this brief (and row name and status, when given).
  void agent(const std::string& id, nlohmann::json charter = nullptr,
             nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json row = {{"id", id}, {"charter_config", std::move(charter)}};
    row.update(extra);
    cloud.add_agent(std::move(row));
  }

  // The HTTP client's own text for `call` on the vendor site as it is scripted now.
  static std::string vendor_client_text(const CloudCall& call) {
    try {
      app_api_request(call);
    } catch (const core::AppError& e) {
      return e.detail();
    }
    return "(answered)";
  }
  static std::string vendor_client_text(const std::string& method, const std::string& path) {
    CloudCall call;
    call.method = method;
    call.path = path;
    if (method == "POST") call.json_body = "{}";
    return vendor_client_text(call);
  }
  // The client's text when a call to the vendor site ran out of time.
  static std::string timed_out(const std::string& path) {
    return "error sending request for url (" + net::vendor_site_base() + path + "): operation timed out";
  }
};

// A text of `n` characters of which the one at `multi_at` (from 0) is the two-byte "é".
inline std::string long_text(std::size_t n, std::size_t multi_at, char filler = 'x') {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == multi_at ? std::string("é") : std::string(1, filler);
  return text;
}

}  // namespace taveno::cloud::test
