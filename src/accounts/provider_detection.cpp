/*
 * Names the mail provider behind an address by comparing the MX hosts of its domain with the
 * configured provider domains.
 */
#include "accounts/provider_detection.hpp"

#include <algorithm>

#include "accounts/build_settings.hpp"
#include "core/text.hpp"
#include "net/dns.hpp"

namespace taveno::accounts {

const ProviderTable& mx_provider_table() {
  return build_settings().provider_domains;
}

std::optional<std::string> detect_mail_provider(std::string_view address) {
  // The last "@" is the separator, since a quoted local part may contain one itself.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string domain = core::ascii_lower(core::trim_white_space(address.substr(at + 1)));
  if (domain.empty()) return std::nullopt;
  std::vector<net::MxRecord> records;
  try {
    records = net::lookup_mx(domain);
  } catch (const std::exception&) {
    return std::nullopt;  // no such domain, no network, no records: no provider
  }
  std::stable_sort(records.begin(), records.end(), [](const net::MxRecord& a, const net::MxRecord& b) {
    return a.preference < b.preference;
  });
  // Exchanges form the outer loop, so the most preferred host that matches decides, even if a
  // later one matches an earlier table entry.
  for (const net::MxRecord& record : records) {
    std::string host = core::ascii_lower(record.exchange);
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (const auto& [key, domains] : mx_provider_table()) {
      for (const std::string& d : domains) {
        // The dot check keeps matches on label borders: for "example.com", "mx.example.com"
        // matches but "myexample.com" does not.
        if (host == d ||
            (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
          return key;
      }
    }
  }
  return std::nullopt;
}

}  // namespace taveno::accounts
