// The leads list, the lead import and the sequences list walk the store in slices: on a
// randomised store each answers exactly what one hold of the lock answers, whatever the slice
// size, and a command that asks for the lock in the middle of a walk gets it within one slice.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/input_records.hpp"
#include "db/long_walks.hpp"
#include "db/rows_leads.hpp"
#include "leads/lead_commands.hpp"
#include "leads/leads_desk.hpp"
#include "leads/sequence_commands.hpp"
#include "support/sliced_walks.hpp"

namespace taveno::leads {
namespace {

using testing::LeadsDesk;
using testing::Rows;

// One row a slice up to one slice for everything; the budget never ends a slice here.
const std::vector<std::size_t> kSliceRows = {1, 2, 7, 64, 1'000'000};

using testkit::slices_of;

using Rng = std::mt19937;

int pick(Rng& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// NULL about one time in three, else one of a few values, so equal values and NULLs both occur.
std::string text_or_null(Rng& rng, const std::vector<std::string>& values) {
  if (pick(rng, 0, 2) == 0) return "NULL";
  return "'" + values[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(values.size()) - 1))] + "'";
}

std::string int_or_null(Rng& rng, int lo, int hi) {
  return pick(rng, 0, 2) == 0 ? "NULL" : std::to_string(pick(rng, lo, hi));
}

// Leads with scattered ids (negative ones and gaps too), few distinct creation times so that
// many share a second, and every optional column sometimes NULL.
std::vector<std::int64_t> fill_leads(LeadsDesk& t, Rng& rng, int count) {
  std::set<std::int64_t> ids;
  while (static_cast<int>(ids.size()) < count) ids.insert(pick(rng, -50, 5000));
  const std::vector<std::string> words = {"", "Ann", "Bo \xC3\xA9t\xC3\xA9", "O''Neil", "x"};
  std::string sql;
  for (const std::int64_t id : ids) {
    sql +=
        "INSERT INTO leads (id, email, name, company, pathway, status, source, notes, created_at, "
        "agent_draft, agent_fit, agent_qualification, suggested_person, replied_at, outcome, country, "
        "follow_up_at, agent_id, answered_at) VALUES (" +
        std::to_string(id) + ", 'l" + std::to_string(id) + "@x.test', " + text_or_null(rng, words) + ", " +
        text_or_null(rng, words) + ", 'general', 'new', " + text_or_null(rng, words) + ", " +
        text_or_null(rng, words) + ", " + std::to_string(1'800'000'000 + pick(rng, 0, 6)) + ", " +
        text_or_null(rng, words) + ", " + text_or_null(rng, words) + ", " + text_or_null(rng, words) + ", " +
        text_or_null(rng, words) + ", " + int_or_null(rng, 1, 9) + ", " + text_or_null(rng, {"won", "lost"}) +
        ", " + text_or_null(rng, {"FR", "DE"}) + ", " + int_or_null(rng, 1, 9) + ", " +
        text_or_null(rng, {"a1", "a2"}) + ", " + int_or_null(rng, 1, 9) + ");";
  }
  t.exec(sql);
  return {ids.begin(), ids.end()};
}

// Sequences with scattered ids, some of leads that are gone, and touches with repeated steps
// and a few whose sequence does not exist, inside and outside the sequence ids.
void fill_sequences(LeadsDesk& t, Rng& rng, const std::vector<std::int64_t>& leads, int count) {
  std::set<std::int64_t> ids;
  while (static_cast<int>(ids.size()) < count) ids.insert(pick(rng, -20, 3000));
  std::string sql;
  for (const std::int64_t id : ids) {
    const std::int64_t lead =
        pick(rng, 0, 9) == 0
            ? 99'999
            : leads[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(leads.size()) - 1))];
    sql +=
        "INSERT INTO sequences (id, lead_id, pathway, status, created_at, bounce_kind, runs, stop_reason) "
        "VALUES (" +
        std::to_string(id) + ", " + std::to_string(lead) + ", 'general', 'active', " +
        std::to_string(1'800'000'000 + pick(rng, 0, 4)) + ", " + text_or_null(rng, {"hard", "soft"}) + ", " +
        std::to_string(pick(rng, 1, 3)) + ", " + text_or_null(rng, {"replied"}) + ");";
    for (int k = pick(rng, 0, 5); k > 0; --k) {
      sql +=
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, send_at, "
          "sent_at, sent_from, last_error, attempted_from, attempts, retry_after) VALUES (" +
          std::to_string(pick(rng, 0, 14) == 0 ? id + 1 : id) + ", " + std::to_string(pick(rng, 1, 3)) +
          ", 0, 's', 'b', 'scheduled', " + int_or_null(rng, 1, 9) + ", " + int_or_null(rng, 1, 9) + ", " +
          text_or_null(rng, {"me@x.test"}) + ", " + text_or_null(rng, {"e"}) + ", " +
          text_or_null(rng, {"me@x.test"}) + ", " + std::to_string(pick(rng, 0, 3)) + ", " + std::to_string(pick(rng, 0, 3)) +
          ");";
    }
  }
  sql +=
      "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body) VALUES (-9999, 1, 0, 's', "
      "'b'), (9999, 1, 0, 's', 'b');";
  t.exec(sql);
}

template <class F>
auto one_hold(LeadsDesk& t, F&& read) {
  return db::lock_db(*t.desk.store, [&](db::Connection& c) { return read(c); });
}

TEST(SlicedWalks, ListLeadsAnswersWhatOneHoldAnswers) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LeadsDesk t;
    Rng rng(seed);
    fill_leads(t, rng, 300);
    const std::vector<db::LeadDto> whole = one_hold(t, [](db::Connection& c) { return db::query_leads(c); });
    ASSERT_EQ(whole.size(), 300u);
    for (const std::size_t rows : kSliceRows) {
      SCOPED_TRACE("rows a slice " + std::to_string(rows));
      EXPECT_EQ(list_leads(*t.desk.store, slices_of(rows)), whole);
    }
  }
}

TEST(SlicedWalks, ListSequencesAnswersWhatOneHoldAnswers) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LeadsDesk t;
    Rng rng(seed);
    fill_sequences(t, rng, fill_leads(t, rng, 120), 200);
    const std::vector<db::SequenceDto> whole =
        one_hold(t, [](db::Connection& c) { return db::query_sequences(c); });
    ASSERT_GT(whole.size(), 150u);
    for (const std::size_t rows : kSliceRows) {
      SCOPED_TRACE("rows a slice " + std::to_string(rows));
      EXPECT_EQ(list_sequences(*t.desk.store, slices_of(rows)), whole);
    }
  }
}

// What an import leaves: its answer or its error, and every lead row.
struct ImportResult {
  std::optional<std::int64_t> created;
  std::string error;
  Rows leads;
  bool operator==(const ImportResult&) const = default;
};

TEST(SlicedWalks, ImportLeadsAnswersAndWritesWhatOneHoldDoes) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Addresses repeated in other letter case and white space, implausible ones, and some
    // already stored; the last case refuses one address part-way through.
    Rng rng(seed);
    std::vector<db::LeadInput> rows;
    for (int i = 0; i < 150; ++i) {
      const int who = pick(rng, 0, 60);
      const std::string email = pick(rng, 0, 9) == 0   ? "not an address " + std::to_string(who)
                                : pick(rng, 0, 2) == 0 ? "  L" + std::to_string(who) + "@X.test "
                                                       : "l" + std::to_string(who) + "@x.test";
      rows.push_back({email,
                      pick(rng, 0, 1) ? std::optional<std::string>(" N" + std::to_string(i)) : std::nullopt,
                      pick(rng, 0, 1) ? std::optional<std::string>("C") : std::nullopt});
    }
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(refused ? "with a refused address" : "every address accepted");
      auto import = [&](const db::StoreSlices& slices) {
        LeadsDesk t;
        t.exec("INSERT INTO leads (email, name) VALUES ('l3@x.test', 'kept'), ('l40@x.test', '')");
        if (refused)
          t.exec(
              "CREATE TEMP TRIGGER refuse BEFORE INSERT ON leads WHEN NEW.email = 'l30@x.test' "
              "BEGIN SELECT RAISE(ABORT, 'no room'); END");
        ImportResult out;
        try {
          out.created = import_leads(*t.desk.store, rows, std::nullopt, std::nullopt, " a1", slices);
        } catch (const core::AppError& e) {
          out.error = e.text();
        }
        out.leads =
            t.select("SELECT id, email, name, company, pathway, source, agent_id, created_at FROM leads");
        return out;
      };
      const ImportResult whole = import(slices_of(1'000'000));
      EXPECT_EQ(whole.error.empty(), !refused);
      for (const std::size_t size : kSliceRows) {
        SCOPED_TRACE("rows a slice " + std::to_string(size));
        EXPECT_EQ(import(slices_of(size)), whole);
      }
    }
  }
}

TEST(SlicedWalks, ACommandAskingMidWalkGetsTheLockWithinOneSlice) {
  LeadsDesk t;
  Rng rng(7);
  fill_sequences(t, rng, fill_leads(t, rng, 20), 20);
  db::Db& store = *t.desk.store;
  std::vector<db::LeadInput> rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back({"new" + std::to_string(i) + "@x.test", std::nullopt, std::nullopt});
  const std::vector<std::pair<const char*, std::function<void(const db::StoreSlices&)>>> walks = {
      {"list_leads", [&](const db::StoreSlices& s) { EXPECT_EQ(list_leads(store, s).size(), 20u); }},
      {"list_sequences", [&](const db::StoreSlices& s) { EXPECT_GE(list_sequences(store, s).size(), 15u); }},
      {"import_leads",
       [&](const db::StoreSlices& s) {
         EXPECT_EQ(import_leads(store, rows, std::nullopt, std::nullopt, std::nullopt, s), 20);
       }},
  };
  for (const auto& [name, walk] : walks) {
    SCOPED_TRACE(name);
    const testkit::WaiterSeen seen = testkit::walk_with_a_waiter(store, 1, walk, [](db::Connection&) {});
    EXPECT_GE(seen.slices, 8);  // the walk had long enough to go to keep the waiter out
    EXPECT_GE(seen.got_in_after, 1);
    EXPECT_LE(seen.got_in_after, 2);
  }
}

}  // namespace
}  // namespace taveno::leads
