#pragma once
// The fixed outside addresses of the accounts side, chosen when the desk is built (CMake cache
// variables) and compiled into one record. Nothing at run time changes them: no setting, no
// environment variable, no argument.
#include <string>
#include <utility>
#include <vector>

namespace taveno::accounts {

struct BuildSettings {
  // The desk's registration with the Microsoft identity platform as a public client (no secret).
  std::string microsoft_client_id;
  std::string microsoft_authorize_url;
  std::string microsoft_token_url;
  // The resource the IMAP and SMTP scopes are named under ("https://outlook.office.com").
  std::string outlook_resource;
  std::string microsoft_imap_host;
  std::string microsoft_smtp_host;
  // Named in the text that asks the user to sign out there when no refresh token came back.
  std::string microsoft_account_host;
  // The public ISP database, ending in "/"; the domain is appended.
  std::string isp_database_url;
  // Provider key and its mail domains, in the order provider detection compares them.
  std::vector<std::pair<std::string, std::vector<std::string>>> provider_domains;
  // The desk's Google registration as an installed application, shared by every user of a
  // build; both empty in a build that was given none.
  std::string google_client_id;
  std::string google_client_secret;
  std::string google_authorize_url;
  std::string google_token_url;
  // Google Calendar API v3, without a trailing "/", and the one scope the sign-in asks for.
  std::string google_calendar_api;
  std::string google_calendar_scope;
};

const BuildSettings& build_settings();

// The test kit's way to give a build without a Google registration one, before any sign-in or
// Google request runs; an empty pair stands for a build given none. Throws
// std::invalid_argument for a pair not in Google's form, the form configure demands too.
void set_google_client_for_tests(const std::string& client_id, const std::string& client_secret);

}  // namespace taveno::accounts
