// The address test, the address form the store keeps, the domain rule shared with the outreach
// engine, and the keys and labels of pathways.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "leads/addresses.hpp"
#include "leads/mail_domains.hpp"
#include "leads/pathway_commands.hpp"

namespace taveno::leads {
namespace {

TEST(LooksLikeEmail, AcceptsOnlyWhatTheStoreCanUse) {
  const std::string local64(64, 'l');
  // 254 bytes: a@ then a domain of 252 bytes with a dot in it.
  const std::string domain252 = std::string(248, 'd') + ".com";
  struct Case {
    std::string address;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a@b.c", true},
      {"x@y.z.", true},  // a trailing dot after a second label
      {"a@" + domain252, true},
      {"ab@" + domain252, false},  // 255 bytes
      {local64 + "@x.test", true},
      {local64 + "l@x.test", false},
      {"x@y", false},
      {"x@.y", false},
      {"x@y..z", false},
      {"x@y.", false},
      {"a b@c.d", false},
      {"a\u00a0b@c.d", false},
      {"a@b@c.d", false},
      {"@b.c", false},
      {"", false},
      {"   ", false},
      {" a@b.c\t", true},  // white space at the ends is not part of the address
      {"ü@b.c", true},     // any character but white space and "@"
  };
  ASSERT_EQ(("a@" + domain252).size(), 254u);
  for (const Case& c : cases) EXPECT_EQ(looks_like_email(c.address), c.accepted) << c.address;
}

TEST(LooksLikeEmail, LengthsCountBytesNotCharacters) {
  // 32 two-byte letters make a 64-byte local part; one more is 66 bytes.
  std::string local;
  for (int i = 0; i < 32; ++i) local += "é";
  EXPECT_TRUE(looks_like_email(local + "@x.test"));
  EXPECT_FALSE(looks_like_email(local + "é@x.test"));
}

TEST(NormaliseAddress, TrimsAndLowerCasesFully) {
  EXPECT_EQ(normalise_address(" Ann@X.Test "), "ann@x.test");
  EXPECT_EQ(normalise_address("\u00a0ÉLODIE@Café.Test\u2003"), "élodie@café.test");
}

TEST(MailDomains, DomainIsAfterTheLastAt) {
  EXPECT_EQ(email_domain(" Ann@Shop.Example "), "shop.example");
  EXPECT_EQ(email_domain("ann@ Shop.Example\t"), "shop.example");
  EXPECT_EQ(email_domain("a@b@Second.Example"), "second.example");
  EXPECT_EQ(email_domain(" No-At.Example "), "no-at.example");
  EXPECT_EQ(email_domain("ann@"), "");
}

TEST(MailDomains, ConsumerDomainsAreThirtySixExactNames) {
  const std::set<std::string_view> distinct(consumer_mail_domains.begin(), consumer_mail_domains.end());
  EXPECT_EQ(distinct.size(), 36u);
  for (const std::string_view domain : consumer_mail_domains) {
    EXPECT_TRUE(is_consumer_mail_domain(domain)) << domain;
    EXPECT_FALSE(is_company_domain(domain)) << domain;
    EXPECT_EQ(email_domain(domain), domain) << "stored lower-case and trimmed: " << domain;
  }
  for (const char* other : {"gmail.com.au", "mail.gmail.com", "Gmail.com", "acme.example"}) {
    EXPECT_FALSE(is_consumer_mail_domain(other)) << other;
  }
}

TEST(MailDomains, CompanyDomainNeedsADot) {
  EXPECT_TRUE(is_company_domain("acme.example"));
  EXPECT_TRUE(is_company_domain("gmail.com.au"));
  EXPECT_FALSE(is_company_domain("intranet"));
  EXPECT_FALSE(is_company_domain(""));
  EXPECT_FALSE(is_company_domain("yahoo.fr"));
}

TEST(PathwayText, LabelsAndKeys) {
  EXPECT_EQ(route_label("cold_call-intro"), "Cold call intro");
  EXPECT_EQ(route_label("general"), "General");
  EXPECT_EQ(route_label("ßig"), "SSig");
  EXPECT_EQ(route_label("élan_vital"), "Élan vital");
  EXPECT_EQ(route_label("_x"), " x");
  EXPECT_EQ(route_label(""), "");

  EXPECT_EQ(pathway_key("  Trade Shows  "), "trade_shows");
  EXPECT_EQ(pathway_key("ÉTÉ  Fairs"), "été__fairs");
  // Only U+0020 becomes an underscore; other blanks inside the key stay.
  EXPECT_EQ(pathway_key("Trade\u00a0Shows"), "trade\u00a0shows");
  EXPECT_EQ(pathway_key(" \t "), "");
}

}  // namespace
}  // namespace taveno::leads
