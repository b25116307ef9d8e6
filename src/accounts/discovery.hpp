#pragma once
// Finding the IMAP and SMTP servers of an address: the provider's published configuration
// (autoconfig host, well-known location, the public ISP database), then DNS (the mail
// exchanger's domain, a TXT pointer, SRV records).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/autoconfig_reader.hpp"

namespace taveno::accounts {

// A failure of the discovery itself (an address that does not parse); its text follows
// "auto-discovery failed: ".
class DiscoveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws DiscoveryError "cannot parse email ADDRESS: it has no @" (or "the part before @ is
// empty", "the domain is not a valid host name").
MailAddress parse_mail_address(const std::string& address);

// The registrable domain of a host under the public-suffix list, or none for a public suffix
// itself, a single label or the root.
std::optional<std::string> registrable_domain(std::string_view host);

// The whole lookup chain; every step that fails moves on to the next, and the last (SRV) always
// gives a configuration, perhaps without servers.
MailConfiguration discover_configuration(const std::string& address);

struct Discovered {
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
};

// The command's answer: the first IMAP server over implicit TLS and the first SMTP server.
// AppError Auth "auto-discovery failed: …", "no IMAP server found via auto-discovery",
// "auto-discovery found only IMAP servers that need STARTTLS, which TavenoDesk does not
// support", "no SMTP server found via auto-discovery".
Discovered discover_account(const std::string& email);

}  // namespace taveno::accounts
