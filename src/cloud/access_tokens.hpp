#pragma once
// Short-lived access tokens from a project's token endpoint: a password sign-in, and the refresh
// of a stored sign-in that every cloud operation runs first. Access tokens are never stored; the
// rotated refresh token is. Failures are AppError Other with a sentence for the page.
#include <string>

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
std::string taveno_refresh_session(const db::Conn& conn);

}  // namespace taveno::cloud
