#pragma once
// The domain rule of the sales pipeline: which part of an address names the company, and which
// domains belong to free-mail services and so never stand for one. The do-not-contact list, the
// batch sender, reply detection and the outreach engine all decide "same company" with it.
#include <array>
#include <string>
#include <string_view>

namespace taveno::leads {

// Public free-mail and consumer internet services, compared by exact equality with a lower-case
// domain. A subdomain or a country variant not listed here is not one of them.
inline constexpr std::array<std::string_view, 36> consumer_mail_domains = {
    "gmail.com",   "googlemail.com", "aol.com",     "yahoo.com",      "yahoo.co.uk", "yahoo.fr",
    "hotmail.com", "hotmail.co.uk",  "hotmail.fr",  "outlook.com",    "outlook.fr",  "live.com",
    "live.co.uk",  "msn.com",        "icloud.com",  "me.com",         "mac.com",     "gmx.com",
    "gmx.de",      "gmx.net",        "web.de",      "protonmail.com", "proton.me",   "mail.com",
    "yandex.com",  "zoho.com",       "orange.fr",   "wanadoo.fr",     "free.fr",     "laposte.net",
    "sfr.fr",      "libero.it",      "virgilio.it", "t-online.de",    "bluewin.ch",  "btinternet.com",
};

// The text after the last "@" of `address` (the whole text when it has none), trimmed of white
// space and fully lower-cased.
std::string email_domain(std::string_view address);

// True when `domain` is exactly one of consumer_mail_domains.
bool is_consumer_mail_domain(std::string_view domain) noexcept;

// True when `domain` can stand for a company: not empty, holding a dot, and not a free-mail
// domain. An intranet name without a dot never counts.
bool is_company_domain(std::string_view domain) noexcept;

}  // namespace taveno::leads
