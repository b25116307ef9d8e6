#pragma once
// The connection to Joplin desktop's Web Clipper service on 127.0.0.1: its token and port live
// only in the credential store, under "TavenoMail-Joplin".
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace taveno::joplin {

inline constexpr const char* kJoplinSecretService = "TavenoMail-Joplin";
inline constexpr std::uint16_t kDefaultPort = 41184;  // Joplin's own default for the service

inline constexpr const char* kNotConnectedText = "Joplin isn't connected";
inline constexpr const char* kRejectedTokenText =
    "Joplin rejected that token — copy it again from Tools → Options → Web Clipper.";

// The entry's secret; none when it is missing or the store fails in any way.
std::optional<std::string> read_joplin_entry(const std::string& user);
// Throws the store's AppError Keyring.
void store_joplin_entry(const std::string& user, const std::string& secret);
// Every failure, a missing entry included, is ignored.
void delete_joplin_entry(const std::string& user);

// The stored token, or AppError Other kNotConnectedText.
std::string joplin_token();
// "http://127.0.0.1:" + the stored port, or 41184 when none is stored or it is no 16-bit number.
std::string joplin_base_url();

// Checks that Joplin answers on the port and accepts the token, then stores both.
void joplin_connect(const std::string& token, std::optional<std::uint16_t> port);
bool joplin_connected();
void joplin_disconnect();

// One request to the service with the client's own limits and no redirects. Throws the client's
// AppError Http when it cannot be sent.
net::HttpResponse joplin_request(const std::string& method, const std::string& url, std::string body = {});

}  // namespace taveno::joplin
