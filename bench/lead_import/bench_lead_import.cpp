// A contact list through the desk as the page sends it, on fresh stores, over a generated list
// (fixed seed; 50,000 rows is about 4 MB of CSV):
//   - read_import_file through the dispatcher with the page's byte-array argument, for the CSV
//     and for a workbook of the same rows;
//   - import_leads through the dispatcher as calls of 1,000 rows and as one call, each with the
//     longest store-lock hold it left (the chunked form first, so each figure is its own);
//   - the sqlite3 shell's .import --csv of the same file into a table with the same UNIQUE email
//     column, timed in the same run, as the floor the chunked import is compared with;
//   - a "summary|" line for each import form for scripts/bench.
//
//   bench_lead_import [--rows N]
//
// Judges no figure; it only reports them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/elastic_pool.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "docs/zip_builder.hpp"
#include "command_call.hpp"
#include "support/temp_data_dir.hpp"

namespace {

namespace db = taveno::db;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint32_t kSeed = 20261217;
constexpr std::size_t kChunk = 1000;

double millis_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

using BenchApp = taveno::bench::CommandApp;

// A fresh store in its own data folder behind the desk's command table.
struct Desk {
  taveno::testkit::TempDataDir dir;
  std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();

  Desk() {
    std::filesystem::create_directories(dir.data_dir());
    db::Connection c = db::open_store(dir.data_dir());
    db::init_schema(c);
    if (!app->registry.manage(std::make_shared<db::Db>(std::move(c))))
      throw std::runtime_error("the store could not be registered");
  }

  // One call through the dispatcher and the command pool; the reply's JSON text, or a throw.
  std::string call(const std::string& name, std::string args_json) {
    return taveno::bench::call_command(app, name, std::move(args_json));
  }
};

struct Row {
  std::string email, name, company;
};

std::vector<Row> generate(int n) {
  std::mt19937 rng(kSeed);
  const char* first[] = {"Ann", "Bo", "Cy", "Dee", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun"};
  const char* trade[] = {"Wines", "Cheese", "Deli", "Foods", "Grocer", "Bakery", "Market", "Cellar"};
  std::uniform_int_distribution<int> pick(0, 9), kind(0, 7), town(0, 999);
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string who = first[pick(rng)];
    // About 80 bytes a row, as an export with a person's full name and a trading name holds.
    const std::string shop =
        std::string(trade[kind(rng)]) + " Trading Company No. " + std::to_string(town(rng)) + " Lyon";
    rows.push_back({"buyer" + std::to_string(i) + "." + std::to_string(town(rng)) + "@shop" +
                        std::to_string(i % 997) + ".test",
                    who + " Fairweather " + std::to_string(i), shop});
  }
  return rows;
}

std::string csv_of(const std::vector<Row>& rows) {
  std::string out = "email,name,company\n";
  for (const Row& r : rows) out += r.email + "," + r.name + "," + r.company + "\n";
  return out;
}

std::string inline_cell(const std::string& text) {
  return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

std::string xlsx_of(const std::vector<Row>& rows) {
  std::string sheet;
  sheet.reserve(rows.size() * 160);
  sheet += "<row>" + inline_cell("email") + inline_cell("name") + inline_cell("company") + "</row>";
  for (const Row& r : rows)
    sheet += "<row>" + inline_cell(r.email) + inline_cell(r.name) + inline_cell(r.company) + "</row>";
  return taveno::testkit::ZipBuilder()
      .add("xl/worksheets/sheet1.xml", taveno::testkit::sheet_xml(sheet))
      .bytes();
}

// The argument text the page writes: the name, then the bytes as a JSON array of numbers.
std::string file_args(const std::string& name, const std::string& bytes) {
  std::string out = "{\"name\":" + json(name).dump() + ",\"bytes\":[";
  out.reserve(out.size() + bytes.size() * 4 + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]}";
}

std::string import_args(const std::vector<Row>& rows, std::size_t from, std::size_t to) {
  json list = json::array();
  for (std::size_t i = from; i < to; ++i)
    list.push_back({{"email", rows[i].email}, {"name", rows[i].name}, {"company", rows[i].company}});
  return json{{"rows", list}, {"pathway", "general"}, {"source", "import"}, {"agentId", nullptr}}.dump();
}

struct ImportRun {
  double ms = 0;
  std::int64_t created = 0;
  double longest_hold_ms = 0;
  std::string longest_hold_site;
  std::size_t calls = 0;
};

ImportRun import_all(const std::vector<Row>& rows, std::size_t chunk) {
  Desk desk;
  ImportRun run;
  const Steady::time_point t0 = Steady::now();
  for (std::size_t from = 0; from < rows.size(); from += chunk) {
    const std::size_t to = std::min(rows.size(), from + chunk);
    run.created += json::parse(desk.call("import_leads", import_args(rows, from, to))).get<std::int64_t>();
    ++run.calls;
  }
  run.ms = millis_since(t0);
  const db::StoreLockTimes locks = db::store_lock_times();
  run.longest_hold_ms = std::chrono::duration<double, std::milli>(locks.longest_hold).count();
  run.longest_hold_site = locks.longest_hold_site;
  return run;
}

// The sqlite3 shell's own CSV import of the same file into a table with a UNIQUE email column.
double sqlite_shell_import(const std::filesystem::path& dir, const std::string& csv) {
  const std::filesystem::path file = dir / "contacts.csv";
  const std::filesystem::path store = dir / "peer.sqlite";
  {
    std::ofstream out(file, std::ios::binary);
    out << csv;
  }
  const std::string create = "sqlite3 '" + store.string() +
                             "' 'CREATE TABLE leads (email TEXT NOT NULL UNIQUE, name TEXT, company TEXT)'";
  if (std::system(create.c_str()) != 0)
    throw std::runtime_error("the sqlite3 shell could not make its table");
  const std::string import =
      "sqlite3 '" + store.string() + "' '.import --csv --skip 1 \"" + file.string() + "\" leads' > /dev/null";
  const Steady::time_point t0 = Steady::now();
  if (std::system(import.c_str()) != 0) throw std::runtime_error("the sqlite3 shell's import failed");
  return millis_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int rows_wanted = 50'000;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--rows" && i + 1 < argc)
        rows_wanted = std::stoi(argv[++i]);
      else
        throw std::invalid_argument("usage: bench_lead_import [--rows N]");
    }
    if (rows_wanted < 1) throw std::invalid_argument("--rows must be positive");
    const std::vector<Row> rows = generate(rows_wanted);
    const std::string csv = csv_of(rows);
    const std::string xlsx = xlsx_of(rows);
    std::printf("lead import over %d rows: CSV %.1f MB, workbook %.1f MB\n", rows_wanted, csv.size() / 1e6,
                xlsx.size() / 1e6);

    {
      Desk desk;
      for (const auto& [name, bytes] :
           {std::pair{std::string("contacts.csv"), csv}, {"contacts.xlsx", xlsx}}) {
        const std::string args = file_args(name, bytes);
        const Steady::time_point t0 = Steady::now();
        const std::string text = json::parse(desk.call("read_import_file", args)).get<std::string>();
        std::printf("read_import_file %-13s %8.1f ms (%zu bytes of arguments, %zu characters back)\n",
                    name.c_str(), millis_since(t0), args.size(), text.size());
      }
    }

    const ImportRun chunked = import_all(rows, kChunk);
    const ImportRun whole = import_all(rows, rows.size());
    std::printf("import_leads in %zu calls of %zu: %8.1f ms, %lld created, longest store-lock hold %.1f ms\n",
                chunked.calls, kChunk, chunked.ms, static_cast<long long>(chunked.created),
                chunked.longest_hold_ms);
    std::printf(
        "import_leads in one call:           %8.1f ms, %lld created, longest store-lock hold %.1f ms\n",
        whole.ms, static_cast<long long>(whole.created), whole.longest_hold_ms);

    taveno::testkit::TempDataDir peer;
    std::filesystem::create_directories(peer.data_dir());
    const double shell_ms = sqlite_shell_import(peer.data_dir(), csv);
    std::printf("sqlite3 shell .import --csv:        %8.1f ms; chunked import / shell = %.1f\n", shell_ms,
                chunked.ms / std::max(shell_ms, 0.001));
    for (const auto& [form, run] :
         {std::pair{std::string("in calls of 1,000"), &chunked}, {"in one call", &whole}})
      std::printf(
          "summary|bench/lead_import import_leads %s, %d rows|sqlite3 shell .import --csv|%.2f|%.1f ms at "
          "%s|%.0f ms, %lld created\n",
          form.c_str(), rows_wanted, run->ms / std::max(shell_ms, 0.001), run->longest_hold_ms,
          run->longest_hold_site.c_str(), run->ms, static_cast<long long>(run->created));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_lead_import: %s\n", e.what());
    return 1;
  }
}
