#pragma once
// Short-lived access tokens from a project's token endpoint: a password sign-in, and the refresh
// of a stored sign-in that every cloud operation runs first. Access tokens are never stored; the
// rotated refresh token is. Failures are AppError Other with a sentence for the page.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/vendor_replies.hpp"

namespace taveno::cloud {

struct SignInTokens {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;  // empty when the reply named no user
};

SignInTokens taveno_password_sign_in(const std::string& kind, const std::string& url,
                                     const std::string& anon_key, const std::string& email,
                                     const std::string& password);

// A fresh access token for the sign-in `conn` is a copy of. Refreshes of one kind run one at a
// time, and each starts from the stored record when it is the same sign-in (same url, key and
// email), so a copy read before another refresh rotated the token still works; its result is
// stored. A copy of a sign-in that is no longer stored (signed out, or replaced) is refreshed as
// it is and nothing is stored, so a sign-out stays done.
//
// Every call ends within 30 s of its own start (scaled in tests), its wait for another refresh of
// its kind and a silent re-sign-in included, whatever the server sends; one that runs out fails
// with the refresh's network sentence ("Couldn't reach <label>: " and the client's time-out
// text), so a silent token server never holds the other cloud features for longer.
std::string taveno_refresh_session(const db::Conn& conn);

// While one lives, refreshes on its thread give the access token that the first refresh of the
// same sign-in got there (for at most five minutes), so a cloud sync pass asks each project's
// token server once instead of before every request. One at a time per thread.
class PassTokens {
 public:
  PassTokens();
  ~PassTokens();
  PassTokens(const PassTokens&) = delete;
  PassTokens& operator=(const PassTokens&) = delete;

  struct Token {
    db::Conn sign_in;
    std::string access_token;
    std::chrono::steady_clock::time_point got;
  };
  // The token kept for this sign-in while still fresh, else none.
  std::optional<std::string> find(const db::Conn& sign_in) const;
  void keep(const db::Conn& sign_in, const std::string& access_token);

 private:
  std::vector<Token> tokens_;
};

}  // namespace taveno::cloud
