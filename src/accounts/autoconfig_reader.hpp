#pragma once
// The mail autoconfiguration document (clientConfig, emailProvider, incomingServer,
// outgoingServer), read without network access, DTDs or entity expansion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::accounts {

struct ServerEntry {
  std::string type;  // lower-case: "imap", "pop3", "smtp", …
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  std::string socket_type;  // as written, trimmed ("SSL", "STARTTLS", "plain"), "" when absent
};

struct MailConfiguration {
  std::vector<ServerEntry> incoming;
  std::vector<ServerEntry> outgoing;
};

// An address split at its last "@", the domain in its A-label form.
struct MailAddress {
  std::string local;
  std::string domain;
  std::string text() const { return local + "@" + domain; }
};

// Reads an autoconfiguration document: the servers of its first emailProvider in document
// order, placeholders in host names filled from `address`. None for a document that is not
// well-formed or whose root is not clientConfig.
std::optional<MailConfiguration> parse_autoconfig(std::string_view xml, const MailAddress& address);

}  // namespace taveno::accounts
