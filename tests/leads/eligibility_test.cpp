// Who may be written to and from which mailbox: the closed-company map, the run's own
// bookkeeping, the sender setting and its account, and the retry delays.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "leads/eligibility.hpp"
#include "leads/leads_desk.hpp"
#include "leads/mail_domains.hpp"

namespace taveno::leads {
namespace {

using testing::LeadsDesk;

// Runs the eligibility functions directly on stored rows instead of through the command table.
// EligibilityDesk lends the connection to a callback under the store lock, and the tests that need
// a store insert rows with exec() and then read through with_store(). One closing lead blocks its
// company's whole domain; a run then adds its own claims to that map in memory. The send
// bookkeeping and the retry delays need no store at all.
struct EligibilityDesk : LeadsDesk {
  template <class F>
  decltype(auto) with_store(F&& f) {
    // The callback's result is handed straight back, so the lock covers a single call and a test
    // takes it anew for each question.
    return db::lock_db(*desk.store, std::forward<F>(f));
  }
  BlockMap blocked() {
    return with_store([](db::Connection& c) { return blocked_company_domains(c); });
  }
};

TEST(BlockedCompanyDomains, TheFirstReasonOfTheFirstLeadNamesTheCompany) {
  EligibilityDesk t;
  // Leads carry several facts at once so that the order of reasons shows: lead 1 is won, replied
  // and bounced but reads as a client, and lead 4 is replied and bounced but reads as a reply.
  // Lead 8 is won at the same domain as lead 4, yet the earlier lead keeps the entry. Leads 6, 7
  // and 9 add nothing: free mail, a dotless domain and an outcome that does not close.
  t.exec(
      "INSERT INTO leads (id, email, company, outcome, replied_at, status) VALUES "
      "(1, 'a@won.test', 'Won Co', 'won', 5, 'bounced'),"
      "(2, 'b@refused.test', 'Refused', 'not_interested', 5, 'bounced'),"
      "(3, 'c@archived.test', 'Arch', 'archived', 5, 'new'),"
      "(4, 'D@Replied.TEST', 'Acme', NULL, 5, 'bounced'),"
      "(5, 'e@bounced.test', '', NULL, NULL, 'bounced'),"
      "(6, 'f@gmail.com', 'Consumer', 'won', NULL, 'new'),"
      "(7, 'g@intranet', 'Dotless', 'won', NULL, 'new'),"
      "(8, 'h@replied.test', 'Second', 'won', NULL, 'new'),"
      "(9, 'i@open.test', 'Open', 'not_now', NULL, 'in_sequence')");
  const BlockMap expect = {
      {"won.test", "someone at Won Co is already your client"},
      {"refused.test", "someone at Refused said they are not interested"},
      {"archived.test", "someone at Arch was archived"},
      {"replied.test", "someone at Acme has already replied"},
      {"bounced.test", "someone at e@bounced.test bounced"},
  };
  EXPECT_EQ(t.blocked(), expect);

  BlockMap run = expect;
  // Of these four claims only the first adds an entry. won.test keeps the reason it already had,
  // and the free-mail and dotless domains are not claimed, hence the size of one more than before.
  claim_company_domain(run, "New@Fresh.test", "bounced");
  claim_company_domain(run, "x@won.test", "bounced");
  claim_company_domain(run, "x@gmail.com", "bounced");
  claim_company_domain(run, "x@intranet", "bounced");
  EXPECT_EQ(run.size(), expect.size() + 1);
  EXPECT_EQ(run.at("fresh.test"), "someone at this company bounced");
  EXPECT_EQ(run.at("won.test"), expect.at("won.test"));

  t.exec("DROP TABLE leads");
  EXPECT_TRUE(t.blocked().empty());
}

// One company looked up answers what the whole map holds for it, on stores drawn at random:
// several closing leads a domain in random order, addresses in mixed case (letters beyond
// ASCII and the Kelvin sign, which lower-cases to a plain k, among them), white space around
// the domain, blank companies, addresses without a domain, free-mail and dotless domains.
TEST(BlockedCompanyDomains, OneDomainLookedUpAnswersWhatTheMapHolds) {
  const std::vector<std::string> domains = {
      "acme.test", "ACME.test",    "b\xC3\xA9ta.test", "B\xC3\x89TA.test", "\xE2\x84\xAAilo.test",
      "kilo.test", "acme.test.uk", "me.test",          "gmail.com",        "intranet",
      "x.test ",   " y.test"};
  // These are SQL literals with their quotes included, pasted into the statement as they stand, so
  // NULL is stored as a real null and not as text.
  const std::vector<std::string> companies = {"NULL", "''", "'Acme'", "'B\xC3\xA9ta GmbH'"};
  const std::vector<std::string> outcomes = {"NULL", "'won'", "'not_interested'", "'archived'", "'not_now'"};
  const std::vector<std::string> statuses = {"'new'", "'bounced'", "'in_sequence'"};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
    EligibilityDesk t;
    std::string sql;
    // Starts with domains that should have no entry, so the lookup is also checked where the right
    // answer is nothing.
    std::vector<std::string> asked = {"", "absent.test", "gmail.com", "intranet"};
    for (int i = 1; i <= 300; ++i) {
      // The running number keeps the addresses distinct even when the same domain is drawn again,
      // which lets many leads compete for one company.
      std::string email = "p" + std::to_string(i) + (rng() % 2 ? "@" : "@sales.") + pick(domains);
      if (rng() % 25 == 0) email = "nobody" + std::to_string(i);
      asked.push_back(email_domain(core::unicode_lower(email)));
      sql += "INSERT INTO leads (id, email, company, outcome, replied_at, status) VALUES (" +
             std::to_string(i) + ", '" + email + "', " + pick(companies) + ", " + pick(outcomes) + ", " +
             (rng() % 4 == 0 ? "5" : "NULL") + ", " + pick(statuses) + ");";
    }
    t.exec(sql);
    const BlockMap whole = t.blocked();
    // Guards against an empty agreement: if the draw closed hardly any domain, both sides would
    // answer nothing and the comparison would prove little.
    ASSERT_GE(whole.size(), 4u);
    // The map's own keys are asked as well, so every entry is compared even if its key differs
    // from what email_domain gave above.
    for (const auto& [domain, who] : whole) asked.push_back(domain);
    for (const std::string& domain : asked) {
      SCOPED_TRACE(domain);
      const auto in_map = whole.find(domain);
      // The text is compared, not just whether there is a block, so both ways must settle on the
      // same lead and the same reason.
      EXPECT_EQ(t.with_store([&](db::Connection& c) { return company_domain_block(c, domain); }),
                in_map == whole.end() ? std::nullopt : std::optional<std::string>(in_map->second));
    }
  }
  EligibilityDesk failing;
  // The won lead would have closed acme.test; with the table gone the lookup answers nothing
  // instead of throwing.
  failing.exec("INSERT INTO leads (email, outcome) VALUES ('a@acme.test', 'won'); DROP TABLE leads");
  EXPECT_EQ(failing.with_store([](db::Connection& c) { return company_domain_block(c, "acme.test"); }),
            std::nullopt);
}

TEST(WrittenTo, AddressesAndCompaniesCollectTheirLeads) {
  WrittenTo written;
  // Addresses are trimmed and lower-cased before they are used as keys, so this send and the later
  // one for lead 1 share an entry. The blank address of lead 4 is recorded nowhere, which leaves
  // three addresses.
  record_recent_send(written, 1, " Ann@Acme.test ", 10);
  record_recent_send(written, 2, "bo@acme.test", 20);
  record_recent_send(written, 3, "cy@gmail.com", 30);
  record_recent_send(written, 4, "  ", 40);
  record_recent_send(written, 1, "ann@acme.test", 11);
  // Repeats are kept, and the two lists run in step: position 0 is lead 1 with sequence 10,
  // position 1 is lead 1 with sequence 11.
  EXPECT_EQ(written.by_address.at("ann@acme.test"), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(written.sequences_by_address.at("ann@acme.test"), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(written.by_domain.at("acme.test"), (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_EQ(written.by_domain.count("gmail.com"), 0u);
  EXPECT_EQ(written.by_address.size(), 3u);

  // A lead repeated in its own list is not another lead, so {1, 1} answers false for lead 1 while
  // {1, 2} answers true.
  const std::vector<std::int64_t> only = {1, 1};
  const std::vector<std::int64_t> two = {1, 2};
  EXPECT_FALSE(has_other_lead(1, nullptr));
  EXPECT_FALSE(has_other_lead(1, &only));
  EXPECT_TRUE(has_other_lead(1, &two));
}

TEST(OutreachSender, TheAgentsMailboxThenTheDesksAndItsAccount) {
  EligibilityDesk t;
  const auto sender = [&](std::optional<std::string_view> agent) {
    return t.with_store([&](db::Connection& c) { return resolve_outreach_sender(c, agent); });
  };
  EXPECT_EQ(sender(std::nullopt), std::nullopt);
  EXPECT_EQ(sender("agent-1"), std::nullopt);
  // agent-1 has a setting that is only blanks, which counts as unset and falls back to the desk's
  // mailbox; agent-2 has its own. The asked agent is trimmed too, and a blank agent is treated
  // like none.
  t.exec(
      "INSERT INTO settings (key, value) VALUES ('outreach_from', ' desk@x.test '), "
      "('outreach_from:agent-1', '  '), "
      "('outreach_from:agent-2', 'two@x.test')");
  EXPECT_EQ(sender(std::nullopt), "desk@x.test");
  EXPECT_EQ(sender(" agent-1 "), "desk@x.test");
  EXPECT_EQ(sender(" agent-2 "), "two@x.test");
  EXPECT_EQ(sender("  "), "desk@x.test");

  t.exec("INSERT INTO accounts(id, name, email) VALUES (4, 'A', 'Desk@X.test')");
  const auto account = [&](std::string_view email) {
    return t.with_store([&](db::Connection& c) { return find_account_by_email(c, email); });
  };
  EXPECT_EQ(account("desk@x.TEST"), 4);
  EXPECT_EQ(account("other@x.test"), std::nullopt);
}

TEST(TouchRetryDelay, GrowsToSixHours) {
  // Pairs of attempts and delay in seconds. 0 and 1 attempts both wait 120, and from the fifth on
  // the delay stays at 21600, which is six hours.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 120}, {1, 120}, {2, 480}, {3, 1800}, {4, 7200}, {5, 21600}, {50, 21600}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(touch_retry_delay(attempts), delay) << attempts;
}

}  // namespace
}  // namespace taveno::leads
