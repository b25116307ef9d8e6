// The longest store-lock hold of each command that reads or writes the store, called as the page
// calls it (the desk's command table and pool) over a store at its worst realistic size: 100,000
// INBOX messages in conversations of up to ten, each with an embedding of 768 floats, a draft
// with a 50 MB attachment, 200,000 calendar events, a 20 MB settings value, lists with extreme
// limits, a calendar file of thousands of events, the first vector search and a later one, and
// the AI's create_draft to 500 and to 1,000 recipients, and a cloud sync pass importing 20,000
// released buyers (half of them leads already, a quarter of those under another spelling of the
// address) into 20,000 stored leads, against the fake cloud on loopback. The figures come from the store
// layer's own lock figures (a HoldWatch around each call), so the benchmark's own set-up counts for none of
// them. Prints one row per call, worst first, a summary row for every call over 10 ms and a FINDING for every
// call over the 50 ms goal, naming the issue that mends it where another one does.
//
//   bench_command_holds [--messages N] [--events E] [--attachment-mb M] [--setting-mb S] [--ics-events I]
//                       [--vectors V] [--vector-dim D] [--leads L] [--buyers B]
//
// Judges no figure; it only reports them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/secrets.hpp"
#include "bench_kit.hpp"
#include "cloud/sign_in_records.hpp"
#include "command_call.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/input_records.hpp"
#include "db/lock_timing.hpp"
#include "db/rows_vectors.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mcp/tool_table.hpp"
#include "no_wait_clock.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_sync_cloud.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace db = taveno::db;
using nlohmann::json;
using taveno::bench::millis_since;
using taveno::bench::Steady;

struct Sizes {
  int messages = 100'000;
  int events = 200'000;
  int attachment_mb = 50;
  int setting_mb = 20;
  int ics_events = 20'000;
  int vectors = 100'000;  // messages with an embedding, at most every message
  int vector_dim = 768;
  int leads = 20'000;
  int buyers = 20'000;
};

// The released buyers: even ones are stored leads (every fourth of those stored as
// "Lead<i>@Shop.test"), odd ones new.
std::vector<std::string> released_buyers(int count) {
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string address =
        i % 2 == 0 ? "lead" + std::to_string(i) + "@shop.test" : "new" + std::to_string(i) + "@fresh.test";
    rows.push_back(json{{"id", "b" + std::to_string(i)},
                        {"agent_id", "agent-1"},
                        {"company", "Shop " + std::to_string(i % 500)},
                        {"public_contact", {{"email", address}, {"name", "Buyer " + std::to_string(i)}}}}
                       .dump());
  }
  return rows;
}

std::vector<float> random_vector(std::mt19937& rng, int dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(dim));
  for (float& x : v) x = normal(rng);
  return v;
}

// The generated store: one account, its INBOX, one draft with one large attachment, the events
// of one local calendar. Written on the set-up connection before the desk's store opens.
void generate(db::Connection& conn, const Sizes& n) {
  std::mt19937 rng(20261218);
  conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Bench', 'bench@desk.test')");
  conn.exec("BEGIN");
  db::Statement msg = conn.prepare(
      "INSERT INTO messages (account_id, folder, uid, message_id, thread_key, subject, from_name, from_addr, "
      "to_addrs, date_ts, snippet, body_text, seen) VALUES (1, 'INBOX', ?1, ?2, ?3, ?4, ?5, ?6, "
      "'bench@desk.test', ?7, ?8, ?9, ?10)");
  for (int i = 0; i < n.messages; ++i) {
    const std::string text = taveno::bench::words(rng, 120);
    msg.reset();
    msg.bind_all(static_cast<std::int64_t>(i + 1), "<m" + std::to_string(i) + "@bench.test>",
                 "<t" + std::to_string(i / 10) + "@bench.test>", text.substr(0, 40),
                 "Buyer " + std::to_string(i % 400), "buyer" + std::to_string(i % 400) + "@shop.test",
                 static_cast<std::int64_t>(1'700'000'000 + 60 * i), text.substr(0, 100), text,
                 static_cast<std::int64_t>(i % 3 == 0 ? 0 : 1));
    msg.run();
  }
  conn.exec("COMMIT");
  conn.exec("BEGIN");
  db::Statement embed = conn.prepare("UPDATE messages SET embedding = ?1 WHERE id = ?2");
  for (int i = 0; i < std::min(n.vectors, n.messages); ++i) {
    embed.reset();
    embed.bind_all(db::encode_vector_blob(random_vector(rng, n.vector_dim)),
                   static_cast<std::int64_t>(i + 1));
    embed.run();
  }
  conn.exec("COMMIT");
  const std::string blob(static_cast<std::size_t>(n.attachment_mb) * 1024 * 1024, 'A');
  db::Statement draft = conn.prepare(
      "INSERT INTO drafts (account_id, to_addrs, subject, body, attachments_json) VALUES (1, "
      "'buyer@shop.test', 'Price list', 'The list is attached.', ?1)");
  draft.bind_all(db::write_attachments_json({{"price-list.pdf", "application/pdf", blob}}));
  draft.run();
  conn.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(n.leads - 1) +
            ") INSERT INTO leads (email, name, source) SELECT CASE WHEN i % 4 = 0 THEN 'Lead' || i || "
            "'@Shop.test' ELSE 'lead' || i || '@shop.test' END, 'Stored ' || i, 'manual' FROM n WHERE " +
            std::to_string(n.leads) + " > 0");
  conn.exec("INSERT INTO calendars (id, url, display_name) VALUES (1, 'local:bench', 'Bench')");
  conn.exec("BEGIN");
  db::Statement event = conn.prepare(
      "INSERT INTO events (calendar_id, uid, summary, start_ts, end_ts, location, raw_ical) VALUES (1, ?1, "
      "?2, ?3, ?4, 'Shop', '')");
  for (int i = 0; i < n.events; ++i) {
    const std::int64_t start = 1'700'000'000 + 1800 * static_cast<std::int64_t>(i);
    event.reset();
    event.bind_all("e" + std::to_string(i) + "@bench.test", "Tasting " + std::to_string(i), start,
                   start + 1800);
    event.run();
  }
  conn.exec("COMMIT");
}

// A calendar file of `count` one-hour events.
std::string ics_of(int count) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
  for (int i = 0; i < count; ++i) {
    const int day = 1 + i % 28;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "202701%02dT%02d0000Z", day, 8 + i % 10);
    out += "BEGIN:VEVENT\r\nUID:ics" + std::to_string(i) +
           "@bench.test\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" + stamp +
           "\r\nDURATION:PT1H\r\nSUMMARY:Delivery " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

struct Call {
  std::string label;  // the command and what is extreme about its arguments
  std::string name;
  json args;
  const char* mended_by = nullptr;  // the open issue that mends this path, where another one does
  bool tool = false;                // a tool of the AI's (the MCP server's table), not a page command
};

// One tool call as the MCP server makes it: its answer's text, or a throw with its refusal.
std::string call_tool(taveno::core::AppHandle& app, db::Db& store, const Call& c) {
  for (const taveno::mcp::ToolRow& row : taveno::mcp::tool_table()) {
    if (row.name != c.name || !row.handler) continue;
    const taveno::mcp::ToolOutcome out = row.handler({app, store, row.name, c.args});
    if (out.kind() != taveno::mcp::ToolOutcome::Kind::Answer) throw std::runtime_error(out.text());
    return out.text();
  }
  throw std::runtime_error("no tool " + c.name);
}

// `count` addresses, comma-separated, of the buyers the generated mail comes from and beyond.
std::string recipients(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", buyer" : "buyer") + std::to_string(i) + "@shop.test";
  return out;
}

struct Measured {
  const Call* call;
  db::FileHolds holds;
  double millis = 0;
  std::size_t bytes = 0;
  std::string refusal;  // the command's error text, "" when it answered
};

}  // namespace

int main(int argc, char** argv) try {
  Sizes n;
  taveno::bench::read_count_options(argc, argv,
                                    {{"--messages", &n.messages},
                                     {"--events", &n.events},
                                     {"--attachment-mb", &n.attachment_mb},
                                     {"--setting-mb", &n.setting_mb},
                                     {"--ics-events", &n.ics_events},
                                     {"--vectors", &n.vectors},
                                     {"--vector-dim", &n.vector_dim},
                                     {"--leads", &n.leads},
                                     {"--buyers", &n.buyers}});
  taveno::testkit::TempDataDir dir;
  std::filesystem::create_directories(dir.data_dir());
  const auto t0 = Steady::now();
  std::shared_ptr<db::Db> store;
  {
    db::Connection conn = db::open_store(dir.data_dir());
    db::init_schema(conn);
    generate(conn, n);
    store = std::make_shared<db::Db>(std::move(conn));
  }
  // A store whose index fill has finished, as on any desk that has run a while; without the
  // fill's pauses between chunks, which only spread its work out.
  {
    taveno::bench::NoWaitClock no_wait(taveno::core::clock());
    taveno::core::install_clock(&no_wait);
    taveno::mail::search::fts_backfill_task(*store);
    taveno::core::install_clock(nullptr);
  }
  auto app = std::make_shared<taveno::bench::CommandApp>();
  app->registry.manage(store);

  // The cloud: a signed-in research-agents account whose released buyers the sync imports.
  namespace testkit = taveno::testkit;
  auto credentials = std::make_shared<testkit::MemoryCredentialStore>();
  taveno::accounts::install_credential_store(credentials);
  testkit::FakeCloud cloud;
  cloud.install();
  cloud.add_account(testkit::Project::Agents, "ann@agents.test", "bench-password-Hq2", "user-1", "org-9");
  taveno::cloud::store_taveno_conn({"agents", cloud.url(testkit::Project::Agents),
                                    cloud.anon_key(testkit::Project::Agents),
                                    cloud.issue_refresh_token(testkit::Project::Agents, "ann@agents.test"),
                                    "user-1", "", "ann@agents.test", std::nullopt});
  testkit::FakeSyncCloud sync_tables(cloud);
  sync_tables.set_buyer_rows(released_buyers(n.buyers));
  std::printf(
      "store of %d messages (%d with %d floats embedded), %d events, a draft with %d MB attached, in "
      "%.0f ms\n",
      n.messages, std::min(n.vectors, n.messages), n.vector_dim, n.events, n.attachment_mb, millis_since(t0));
  std::mt19937 query_rng(7);
  const json vector_query = {{"query", random_vector(query_rng, n.vector_dim)}, {"k", 20}};

  const std::string long_text(5 * 1024 * 1024, 'x');
  const std::vector<Call> calls = {
      {"list_messages, limit 200", "list_messages", {{"folder", "INBOX"}, {"limit", 200}}},
      {"list_messages, limit -1", "list_messages", {{"folder", "INBOX"}, {"limit", -1}}},
      {"list_messages, limit 10^9", "list_messages", {{"folder", "INBOX"}, {"limit", 1'000'000'000}}},
      {"list_conversations, limit 200", "list_conversations", {{"folder", "INBOX"}, {"limit", 200}}},
      {"list_conversations, limit -1", "list_conversations", {{"folder", "INBOX"}, {"limit", -1}}},
      {"count_inbox_unread", "count_inbox_unread", json::object()},
      {"spam_local_count", "spam_local_count", json::object()},
      {"search_messages, a common word", "search_messages", {{"query", "order"}}},
      {"search_messages_total, a common word", "search_messages_total", {{"query", "order"}}},
      {"search_messages, a 5 MB word", "search_messages", {{"query", long_text}}},
      {"people, limit -1", "people", {{"limit", -1}}},
      {"contacts, a 5 MB query", "contacts", {{"query", long_text}, {"limit", 20}}},
      {"contact_history, 5 MB of addresses", "contact_history", {{"emails", json::array({long_text})}}},
      {"list_drafts, a draft with a large attachment", "list_drafts", json::object()},
      {"get_draft_text, that draft", "get_draft_text", {{"id", 1}}},
      {"set_setting, a large value",
       "set_setting",
       {{"key", "bench_large"}, {"value", std::string(static_cast<std::size_t>(n.setting_mb) << 20, 's')}}},
      {"get_setting", "get_setting", {{"key", "bench_large"}}},
      {"list_events, every event", "list_events", {{"fromTs", 0}, {"toTs", 4'000'000'000LL}}},
      {"list_events, one week", "list_events", {{"fromTs", 1'700'000'000}, {"toTs", 1'700'604'800}}},
      {"list_calendars", "list_calendars", json::object()},
      {"list_todos, limit 10^9",
       "list_todos",
       {{"limit", 1'000'000'000}},
       "Mail screens that never tell a sender…"},
      {"import_ics, a file of many events",
       "import_ics",
       {{"content", ics_of(n.ics_events)}},
       "Calendars that show what the server holds…"},
      {"list_leads", "list_leads", json::object()},
      {"list_lists", "list_lists", json::object()},
      // The first search builds the copy of every vector; the later one finds it built.
      {"search_messages_vector, the first search", "search_messages_vector", vector_query},
      {"search_messages_vector, a later search", "search_messages_vector", vector_query},
      {"create_draft (AI), 500 recipients",
       "create_draft",
       {{"to", recipients(500)}, {"subject", "Spring list"}, {"body", "Hello."}},
       nullptr,
       true},
      {"taveno_sync, " + std::to_string(n.buyers) + " buyers into " + std::to_string(n.leads) + " leads",
       "taveno_sync", json::object()},
      {"create_draft (AI), 1,000 recipients",
       "create_draft",
       {{"to", recipients(1000)}, {"subject", "Spring list"}, {"body", "Hello."}},
       nullptr,
       true},
  };

  std::vector<Measured> rows;
  for (const Call& c : calls) {
    Measured m{&c, {}, 0, 0, ""};
    db::HoldWatch watch;
    const auto started = Steady::now();
    try {
      m.bytes = c.tool ? call_tool(*app, *store, c).size()
                       : taveno::bench::call_command(app, c.name, c.args.dump()).size();
    } catch (const std::exception& e) {
      m.refusal = e.what();
      if (m.refusal.size() > 120) m.refusal = m.refusal.substr(0, 117) + "...";
    }
    m.millis = millis_since(started);
    m.holds = watch.holds();
    std::printf("%s: %.0f ms, %zu bytes%s%s\n", c.label.c_str(), m.millis, m.bytes,
                m.refusal.empty() ? "" : "; ", m.refusal.c_str());
    std::fflush(stdout);
    rows.push_back(std::move(m));
  }

  std::sort(rows.begin(), rows.end(),
            [](const Measured& a, const Measured& b) { return a.holds.longest > b.holds.longest; });
  std::printf("\nlongest store-lock hold per command, worst first\n");
  std::printf("%-48s %10s %6s %6s  %s\n", "command", "hold ms", "holds", "> 50", "site");
  for (const Measured& m : rows) {
    const double hold = static_cast<double>(m.holds.longest.count()) / 1000.0;
    std::printf("%-48s %10.1f %6lld %6lld  %s\n", m.call->label.c_str(), hold,
                static_cast<long long>(m.holds.holds), static_cast<long long>(m.holds.over_goal),
                m.holds.longest_site.empty() ? "(no hold)" : m.holds.longest_site.c_str());
  }
  for (const Measured& m : rows) {
    const double hold = static_cast<double>(m.holds.longest.count()) / 1000.0;
    if (hold <= 10.0) continue;
    std::printf("summary|bench/command_holds %s|limit 50 ms; at %s%s%s|%.2f|%.1f ms|-\n",
                m.call->label.c_str(), m.holds.longest_site.c_str(), m.call->mended_by ? "; mended by " : "",
                m.call->mended_by ? m.call->mended_by : "", hold / 50.0, hold);
    if (hold > 50.0)
      std::printf("FINDING: %s held the store lock %.1f ms at %s%s%s\n", m.call->label.c_str(), hold,
                  m.holds.longest_site.c_str(), m.call->mended_by ? ", mended by " : "",
                  m.call->mended_by ? m.call->mended_by : "");
  }
  db::FileHolds search;
  for (const Measured& m : rows)
    if (m.call->name.starts_with("search_messages") && m.holds.longest > search.longest) search = m.holds;
  std::printf("summary|bench/command_holds the search commands' longest hold|goal: none|-|%.1f ms|-\n",
              static_cast<double>(search.longest.count()) / 1000.0);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_command_holds: %s\n", e.what());
  return 1;
}
