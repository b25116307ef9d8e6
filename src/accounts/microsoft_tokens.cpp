/*
 * Keeps Microsoft refresh tokens in the credential store and trades codes or refresh tokens at the
 * token endpoint. Both kinds of request go through exchange_microsoft_code, which encodes the
 * form, posts it and parses the reply, leaving the check of its members to the caller.
 * microsoft_access_token joins the two halves: it loads the stored token, exchanges it, and saves
 * a replacement if one came back.
 */
#include "accounts/microsoft_tokens.hpp"

#include "accounts/build_settings.hpp"
#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "db/json_record.hpp"
#include "net/http_client.hpp"

namespace taveno::accounts {
namespace {

// Upper bound for a token reply, 1,048,576 bytes, handed to the HTTP client with each request.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

std::string form_encode_value(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a negative char, a byte from 0x80 up would index outside the
  // digit table. "/" (0x2F) gives "%2F", and the two UTF-8 bytes of "é" give "%C3%A9".
  for (unsigned char c : value) {
    if (form_safe(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string microsoft_token_user(std::string_view address) {
  return "refresh:" + core::ascii_lower(core::trim_white_space(address));
}

std::optional<std::string> load_microsoft_refresh_token(std::string_view address) {
  try {
    return credential_store().get(kMicrosoftSecretService, microsoft_token_user(address));
  } catch (const std::exception&) {
    // An unreadable entry means the same to every caller as a missing one: sign in again.
    return std::nullopt;
  }
}

void store_microsoft_refresh_token(std::string_view address, const std::string& token) {
  credential_store().set(kMicrosoftSecretService, microsoft_token_user(address), token);
}

void delete_microsoft_refresh_token(std::string_view address) {
  credential_store().remove(kMicrosoftSecretService, microsoft_token_user(address));
}

std::string microsoft_scope_list() {
  // "offline_access" asks for a refresh token and takes no resource prefix, unlike the two mail
  // scopes.
  const std::string& resource = build_settings().outlook_resource;
  return resource + "/IMAP.AccessAsUser.All " + resource + "/SMTP.Send offline_access";
}

std::string form_urlencode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every pair adds at least "=", so the output is empty only before the first pair and no
    // leading "&" appears.
    if (!out.empty()) out += '&';
    out += form_encode_value(name);
    out += '=';
    out += form_encode_value(value);
  }
  return out;
}

nlohmann::ordered_json exchange_microsoft_code(const FormFields& form,
                                               std::optional<net::SteadyTime> deadline) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = build_settings().microsoft_token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_urlencode(form);
  request.deadline = deadline;
  request.max_response_bytes = kMaxReplyBytes;
  const net::HttpResponse response = net::http_request(request);
  // The status is judged before parsing, so an error body reaches the user as raw text even when
  // it is not JSON.
  if (response.status < 200 || response.status > 299) {
    // Microsoft's error bodies name the error and a trace id, never the code or a token.
    throw core::AppError::auth("Microsoft refused the sign-in (" + net::http_status_text(response.status) +
                               "): " + response.body);
  }
  try {
    return db::read_json<nlohmann::ordered_json>(response.body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError& e) {
    throw core::AppError::auth(std::string("could not read Microsoft's reply: ") + e.what());
  }
}

std::string microsoft_access_token(const std::string& address, std::optional<net::SteadyTime> deadline) {
  // A credential store that cannot be read also arrives here as no token, and so leads to the same
  // request to sign in again.
  const std::optional<std::string> refresh = load_microsoft_refresh_token(address);
  if (!refresh) {
    throw core::AppError::auth(
        address + " isn't signed in with Microsoft. Open Settings, then Inboxes, and sign in again.");
  }
  const nlohmann::ordered_json reply =
      exchange_microsoft_code({{"client_id", build_settings().microsoft_client_id},
                               {"grant_type", "refresh_token"},
                               {"refresh_token", *refresh},
                               {"scope", microsoft_scope_list()}},
                              deadline);
  // A reply without a new refresh token leaves the stored one in place. Saving comes before the
  // access token check, so a rotated token is kept even if that check throws.
  if (std::optional<std::string> rotated = db::string_member(reply, "refresh_token")) {
    try {
      store_microsoft_refresh_token(address, *rotated);
    } catch (const std::exception&) {
      // The old token still works until Microsoft retires it; the next refresh tries again.
    }
  }
  std::optional<std::string> access = db::string_member(reply, "access_token");
  if (!access) throw core::AppError::auth("Microsoft didn't return an access token.");
  return *access;
}

}  // namespace taveno::accounts
