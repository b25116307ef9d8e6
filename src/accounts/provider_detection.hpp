#pragma once
// Which large mail provider handles mail for an address's domain, read from its MX records.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taveno::accounts {

using ProviderTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Provider keys with their mail domains, in the order they are compared: gmail, outlook, yahoo,
// icloud (the domains are build settings).
const ProviderTable& mx_provider_table();

// The key of the first provider one of whose domains an exchange host equals or lies under, the
// exchanges taken by preference (answer order among equals). None when the address has no "@",
// its domain is empty, or the lookup fails: this never fails.
std::optional<std::string> detect_mail_provider(std::string_view address);

}  // namespace taveno::accounts
