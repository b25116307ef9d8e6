// Who may be written to and from which mailbox: the closed-company map, the run's own
// bookkeeping, the sender setting and its account, and the retry delays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "leads/eligibility.hpp"
#include "leads/leads_desk.hpp"

namespace taveno::leads {
namespace {

using testing::LeadsDesk;

struct EligibilityDesk : LeadsDesk {
  template <class F>
  decltype(auto) with_store(F&& f) {
    return db::lock_db(*desk.store, std::forward<F>(f));
  }
  BlockMap blocked() {
    return with_store([](db::Connection& c) { return blocked_company_domains(c); });
  }
};

TEST(BlockedCompanyDomains, TheFirstReasonOfTheFirstLeadNamesTheCompany) {
  EligibilityDesk t;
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

TEST(WrittenTo, AddressesAndCompaniesCollectTheirLeads) {
  WrittenTo written;
  record_recent_send(written, 1, " Ann@Acme.test ");
  record_recent_send(written, 2, "bo@acme.test");
  record_recent_send(written, 3, "cy@gmail.com");
  record_recent_send(written, 4, "  ");
  EXPECT_EQ(written.by_address.at("ann@acme.test"), std::vector<std::int64_t>{1});
  EXPECT_EQ(written.by_domain.at("acme.test"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(written.by_domain.count("gmail.com"), 0u);
  EXPECT_EQ(written.by_address.size(), 3u);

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
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 120}, {1, 120}, {2, 480}, {3, 1800}, {4, 7200}, {5, 21600}, {50, 21600}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(touch_retry_delay(attempts), delay) << attempts;
}

}  // namespace
}  // namespace taveno::leads
