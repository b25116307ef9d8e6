/*
 * Takes the domain from an address and tells free-mail domains from those that can stand for a
 * company.
 */
#include "leads/mail_domains.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace taveno::leads {

std::string email_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string_view after = at == std::string_view::npos ? address : address.substr(at + 1);
  return core::unicode_lower(core::trim_white_space(after));
}

// The comparison is exact, so pass a lower-cased domain, as email_domain returns it: "Gmail.com"
// would not match.
bool is_consumer_mail_domain(std::string_view domain) noexcept {
  return std::find(consumer_mail_domains.begin(), consumer_mail_domains.end(), domain) !=
         consumer_mail_domains.end();
}

bool is_company_domain(std::string_view domain) noexcept {
  return !domain.empty() && domain.find('.') != std::string_view::npos && !is_consumer_mail_domain(domain);
}

}  // namespace taveno::leads
