/*
 * Builds the cards of the agents screen by joining four reads of the project on the agent id. The
 * agents come first and fix the order of the cards; the buyers are then folded into one tally per
 * agent, and the counts and running batches are looked up beside them. Agents and buyers are
 * essential, so their errors reach the caller, while the other two reads catch theirs and log
 * them. Every joined table may lack an agent, and the card then shows zeros, nulls or false.
 */
#include "cloud/agent_cards.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "cloud/agent_calls.hpp"
#include "cloud/agent_charter.hpp"
#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "db/vendor_replies.hpp"

namespace taveno::cloud {
namespace {

// Archived agents are filtered out by the project itself, and the order asked for here is the
// order of the cards, as nothing sorts them later.
constexpr const char* kAgentsRead =
    "/rest/v1/agents?archived=eq.false&select=id,name,status,charter_config&order=created_at.desc";
// Read in pages (the order keeps them apart): a user with many buyers has more than one answer holds.
constexpr const char* kLeadsRead =
    "/rest/v1/leads_app?select=agent_id,status,pipeline_stage,public_contact&order=id";
constexpr const char* kCountsRead =
    "/rest/v1/agent_counts_app?select=agent_id,researched,qualified,held_for_next_week,no_published_address";
// Gives one row per batch, so an agent with two running batches appears twice; the set built from
// it merges them.
constexpr const char* kResearchingRead = "/rest/v1/batches?select=agent_id&status=eq.researching";

// How far outreach to one agent's buyers has come.
struct Tally {
  // Counts every row of the agent, whatever its status. The counters overlap, as one buyer may add
  // to several of them, so the others do not add up to this one.
  std::int64_t found = 0;
  std::int64_t qualified = 0;
  std::int64_t contacted = 0;
  std::int64_t replied = 0;
  std::vector<std::string> emails;  // the published addresses, one per buyer that has one
};

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (value == word) return true;
  return false;
}

// The rows of one answer of the project, or AppError Other with the read's own text.
template <class Row, class Refusal>
std::vector<Row> rows_of(const CloudReply& reply, Refusal refusal) {
  // The refusal text is built by the caller's function and only here, so each read can word its
  // own failure and choose whether to quote the body.
  if (!reply.success()) throw core::AppError::other(refusal(reply));
  try {
    // Typed rows are read as a whole, so one row that does not fit fails the read. Free JSON rows
    // leave that judgement to the caller, who can skip a bad one.
    if constexpr (std::is_same_v<Row, nlohmann::ordered_json>) {
      // Rows taken as free values: only the array around them is required.
      nlohmann::ordered_json rows =
          db::read_json<nlohmann::ordered_json>(reply.body, db::ErrorPosition::Appended);
      if (rows.is_array()) return rows.get<std::vector<nlohmann::ordered_json>>();
    } else {
      return db::read_json<std::vector<Row>>(reply.body, db::ErrorPosition::Appended);
    }
  } catch (const db::JsonReadError&) {
  }
  // Reached by a body that does not read and by free JSON that is no array, so both give the same
  // error.
  throw core::AppError::other(kDecodingErrorText);
}

// One read of the project.
template <class Row, class Refusal>
std::vector<Row> read_rows(const db::Conn& conn, const char* path, Refusal refusal) {
  return rows_of<Row>(agents_project_read(conn, path), refusal);
}

// One read of the project in pages; the rows of every page in order.
template <class Row, class Refusal>
std::vector<Row> read_listed_rows(const db::Conn& conn, const char* path, Refusal refusal) {
  std::vector<Row> rows;
  agents_project_listing(conn, path, [&](const CloudReply& page) {
    // A refused or unreadable page throws from inside the callback, which ends the listing and
    // drops the rows gathered before it.
    std::vector<Row> held = rows_of<Row>(page, refusal);
    const std::size_t count = held.size();
    rows.insert(rows.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    return count;
  });
  return rows;
}

// Unlike refusal_text this quotes nothing of the body, as its callers' errors end up in the debug
// log: "Couldn't read the agents' counts (404 Not Found)".
std::string bare_refusal(std::string_view what, const CloudReply& reply) {
  return std::string(what) + " (" + status_text(reply.status) + ")";
}

std::unordered_map<std::string, Tally> tallies_of(const std::vector<db::LeadStatRow>& rows) {
  std::unordered_map<std::string, Tally> tallies;
  for (const db::LeadStatRow& row : rows) {
    // The first row of an agent creates its tally with zeros. An agent without buyers therefore
    // has no entry at all, and load_agents has to supply an empty one.
    Tally& t = tallies[row.agent_id];
    // A missing status or stage becomes an empty view, which matches none of the words below, so
    // such a buyer adds only to found.
    const std::string_view status = row.status ? std::string_view(*row.status) : std::string_view();
    const std::string_view stage =
        row.pipeline_stage ? std::string_view(*row.pipeline_stage) : std::string_view();
    ++t.found;
    // Looks at the status, not at the stage of the same name. A row with status "qa_kept" and
    // stage "replied" adds one to all four counters; one with stage "qualified" and no status adds
    // only to found and replied.
    if (is_one_of(status, {"qa_kept", "client_approved"})) ++t.qualified;
    // A buyer at "qualified" has answered but was never written to by outreach; one at
    // "contacted" has been written to and has not answered.
    if (is_one_of(stage, {"contacted", "replied", "meeting", "won"})) ++t.contacted;
    if (is_one_of(stage, {"replied", "meeting", "qualified", "won"})) ++t.replied;
    if (row.public_contact && row.public_contact->is_object()) {
      auto email = row.public_contact->find("email");
      if (email != row.public_contact->end() && email->is_string()) {
        const std::string_view address = core::trim_white_space(email->get_ref<const std::string&>());
        // Equal addresses are not merged: two buyers sharing one give two entries, so the
        // contactable figure counts buyers with an address, not different addresses.
        if (!address.empty()) t.emails.emplace_back(address);
      }
    }
  }
  return tallies;
}

// The counts by agent; a later row for an agent replaces an earlier one. None when they could not
// be read.
std::optional<std::unordered_map<std::string, db::AgentCounts>> counts_of(const db::Conn& conn) {
  // A failed session refresh is caught here as well as a failed read, since both are an AppError.
  try {
    std::unordered_map<std::string, db::AgentCounts> counts;
    for (db::AgentCounts& row : read_rows<db::AgentCounts>(conn, kCountsRead, [](const CloudReply& r) {
           return bare_refusal("Couldn't read the agents' counts", r);
         })) {
      counts.insert_or_assign(row.agent_id, std::move(row));
    }
    return counts;
  } catch (const core::AppError& e) {
    core::append_debug_log("taveno: couldn't read agent counts — " + core::escape_for_log(e.text()));
    // None differs from an empty map for the log only: either way the cards show null for the
    // three counts.
    return std::nullopt;
  }
}

// The agents with a research run under way; empty when that could not be read.
std::unordered_set<std::string> researching_of(const db::Conn& conn) {
  std::unordered_set<std::string> researching;
  try {
    // The whole answer is read before the first id is inserted, so a failed read leaves the set
    // empty rather than half filled.
    for (const nlohmann::ordered_json& row :
         read_rows<nlohmann::ordered_json>(conn, kResearchingRead, [](const CloudReply& r) {
           return bare_refusal("Couldn't tell which agents are researching", r);
         })) {
      // A row without a text agent_id is skipped by itself; the other agents keep their mark.
      if (!row.is_object()) continue;
      auto id = row.find("agent_id");
      if (id != row.end() && id->is_string()) researching.insert(id->get<std::string>());
    }
  } catch (const core::AppError& e) {
    core::append_debug_log("taveno: couldn't read which agents are researching — " +
                           core::escape_for_log(e.text()));
  }
  return researching;
}

// The name in the brief wins over the one in the row's own column, and a blank one counts as
// missing. With both blank the card is called "Agent", so it is never nameless.
std::string card_name(const db::AgentRow& row) {
  std::string name = charter_text(row, {"agent_name"});
  if (name.empty() && row.name) name = std::string(core::trim_white_space(*row.name));
  return name.empty() ? "Agent" : name;
}

// "wine bars, delis. 10-50 staff": the buyer types, then the company size.
std::string audience_of(const db::AgentRow& row) {
  std::string audience;
  for (const std::string& type : read_agent_string_list(row, "buyer_types")) {
    if (!audience.empty()) audience += ", ";
    audience += type;
  }
  const std::string size = charter_text(row, {"icp", "company_size"});
  // Without buyer types the size stands alone, with no leading full stop.
  if (!size.empty()) audience += (audience.empty() ? "" : ". ") + size;
  return audience;
}

// Buyers a week: a JSON integer of at least 1, else 0 (also for 25.0 and "10").
std::int64_t target_of(const db::AgentRow& row) {
  const nlohmann::ordered_json* value = charter_value(row, {"scope", "companies_per_week"});
  if (!value) return 0;
  std::int64_t n = 0;
  // Asked before the general integer test, which is true for unsigned values too. The JSON library
  // holds a parsed 25 as unsigned and -3 as signed; a value above the signed 64-bit maximum
  // becomes 0 here instead of wrapping round to a negative number.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    n = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? 0
            : static_cast<std::int64_t>(u);
  } else if (value->is_number_integer()) {
    n = value->get<std::int64_t>();
  }
  // Zero and negative targets join the absent ones: -3 arrives here as -3 and leaves as 0.
  return n >= 1 ? n : 0;
}

// Keeps unknown apart from none: JSON null when there is no counts row for the agent or the counts
// could not be read, 0 when the row exists but its column is empty.
nlohmann::ordered_json count_or_null(const db::AgentCounts* counts,
                                     std::optional<std::int64_t> db::AgentCounts::*member) {
  if (!counts) return nullptr;
  return (counts->*member).value_or(0);
}

nlohmann::ordered_json card_of(const db::AgentRow& row, const Tally& tally, const db::AgentCounts* counts,
                               bool researching) {
  const std::optional<AgentNews> news = read_agent_news(row);
  nlohmann::ordered_json card = nlohmann::ordered_json::object();
  card["id"] = row.id;
  card["name"] = card_name(row);
  card["status"] = row.status.value_or("draft");
  card["markets"] = charter_texts(row, {"icp", "markets"});
  card["audience"] = audience_of(row);
  card["red_lines"] = charter_texts(row, {"red_lines"});
  card["material"] = charter_text(row, {"company", "materials"});
  card["products"] = charter_text(row, {"company", "products"});
  card["news"] = news ? news->text : std::string();
  card["news_until"] = news ? news->until : std::string();
  card["languages"] = read_agent_string_list(row, "languages");
  card["target"] = target_of(row);
  card["found"] = tally.found;
  card["qualified"] = tally.qualified;
  card["contacted"] = tally.contacted;
  card["replied"] = tally.replied;
  card["contactable"] = static_cast<std::int64_t>(tally.emails.size());
  card["emails"] = tally.emails;
  card["researching"] = researching;
  card["researched"] = count_or_null(counts, &db::AgentCounts::researched);
  // Comes from the project's counts, whereas "qualified" above is tallied from the buyers'
  // statuses, so the two may differ.
  card["delivered"] = count_or_null(counts, &db::AgentCounts::qualified);
  card["held"] = count_or_null(counts, &db::AgentCounts::held_for_next_week);
  return card;
}

}  // namespace

nlohmann::ordered_json load_agents() {
  const db::Conn conn = require_agents_sign_in();
  const std::vector<db::AgentRow> agents = read_rows<db::AgentRow>(
      conn, kAgentsRead,
      [](const CloudReply& r) { return refusal_text("Couldn't load your agents", r, 160); });
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  // With no agents there is nothing to join, so the three further reads are saved.
  if (agents.empty()) return cards;
  const std::unordered_map<std::string, Tally> tallies =
      tallies_of(read_listed_rows<db::LeadStatRow>(conn, kLeadsRead, [](const CloudReply& r) {
        return refusal_text("Couldn't load your agents' buyers", r, 160);
      }));
  const auto counts = counts_of(conn);
  const std::unordered_set<std::string> researching = researching_of(conn);

  static const Tally kNoBuyers;
  for (const db::AgentRow& row : agents) {
    auto tally = tallies.find(row.id);
    // Stays null for an agent without a counts row; otherwise it points into the counts map, which
    // outlives the loop.
    const db::AgentCounts* agent_counts = nullptr;
    if (counts) {
      auto it = counts->find(row.id);
      if (it != counts->end()) agent_counts = &it->second;
    }
    cards.push_back(card_of(row, tally == tallies.end() ? kNoBuyers : tally->second, agent_counts,
                            researching.contains(row.id)));
  }
  return cards;
}

nlohmann::ordered_json taveno_agents_command(const core::Args&, core::Ctx&) {
  return load_agents();
}

}  // namespace taveno::cloud
