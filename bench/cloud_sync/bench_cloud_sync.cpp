// One cloud sync pass over a generated store: imported leads with changed stages, corrected
// buyers on the server, unreported rejections, replied leads to promote and leads linked to
// engine clients, against the fake cloud over TLS on loopback, with gnome-keyring as the
// credential store. Reports:
//   - the pass time against a raw floor measured in the same run: the pass's own requests
//     replayed by a bare libcurl loop, one connection each, with neither store nor credential
//     store; the median ratio of alternating rounds;
//   - the token requests and credential-store writes of one pass;
//   - the longest single store-lock hold.
//
//   bench_cloud_sync [--imported N] [--corrections N] [--rejections N] [--promotions N]
//                    [--linked N] [--rounds N]
//
// Judges no figure; it only reports them.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "cloud/relay_credential.hpp"
#include "cloud/sign_in_records.hpp"
#include "cloud/sync_pass.hpp"
#include "core/app_handle.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "net/vendor_site.hpp"
#include "platform/secret_service_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_sync_cloud.hpp"
#include "support/keyring.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace cloud = taveno::cloud;
namespace db = taveno::db;
namespace testkit = taveno::testkit;
using Steady = std::chrono::steady_clock;
using testkit::Project;

// Seeds a new generator in each call of seeded_store, so the rounds of a run start from the same
// rows and runs with equal options can be compared. The workload line prints it.
constexpr std::uint32_t kSeed = 20261216;

struct Options {
  int imported = 500;
  int corrections = 250;
  int rejections = 120;
  int promotions = 50;
  int linked = 230;
  // With an odd number of rounds the median is a ratio that was really measured, not a mean of
  // two.
  int rounds = 5;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The value is demanded and parsed before the name is looked at: a lone last argument fails
    // here even when its name is unknown, and a value that is no number throws from std::stoi.
    if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
    const int v = std::stoi(argv[++i]);
    if (a == "--imported")
      o.imported = v;
    else if (a == "--corrections")
      o.corrections = v;
    else if (a == "--rejections")
      o.rejections = v;
    else if (a == "--promotions")
      o.promotions = v;
    else if (a == "--linked")
      o.linked = v;
    else if (a == "--rounds")
      o.rounds = v;
    else
      throw std::invalid_argument("unknown option " + a);
  }
  return o;
}

// The desktop's Secret Service store, counting its writes.
class CountingStore final : public taveno::platform::CredentialStore {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& user) override {
    return inner_.get(service, user);
  }
  void set(const std::string& service, const std::string& user, const std::string& secret) override {
    // Counted before the inner call, so a write that throws is counted too. Removals and reads
    // pass through uncounted.
    ++writes;
    inner_.set(service, user, secret);
  }
  void remove(const std::string& service, const std::string& user) override { inner_.remove(service, user); }
  std::atomic<int> writes{0};

 private:
  taveno::platform::SecretServiceStore inner_;
};

class NoEvents final : public taveno::core::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

// The handle the pass runs against. The registry carries the round's store, and emitted events are
// dropped, so the pass time holds no event delivery.
class BenchApp final : public taveno::core::AppHandle {
 public:
  taveno::core::StateRegistry& state() override { return registry; }
  taveno::core::EventSink& events() override { return sink; }
  taveno::core::StateRegistry registry;
  NoEvents sink;
};

// The kind keeps the workloads' ids apart: 1 for imported leads, 2 for corrected buyers, 3 for
// rejections. cloud_id(2, 7) gives 00000002-0000-4000-8000-000000000007, which is 36 characters
// and fits the buffer with its terminator.
std::string cloud_id(int kind, int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(kind), i);
  return id;
}

// A store holding the workload, written on its connection before the store lock exists, so the
// lock's figures are the pass's alone.
std::shared_ptr<db::Db> seeded_store(const std::filesystem::path& dir, const Options& o) {
  std::filesystem::create_directories(dir);
  db::Connection c = db::open_store(dir);
  db::init_schema(c);
  std::mt19937 rng(kSeed);
  // One transaction around the whole workload, so the thousands of inserts don't each pay for a
  // commit of their own.
  c.exec("BEGIN");
  // Gives a lead one active sequence with its sent touches a day apart. With sent = 3 the steps
  // are 1, 2 and 3, at 1700000000, 1700086400 and 1700172800.
  auto touches = [&](std::int64_t lead, int sent) {
    c.exec("INSERT INTO sequences (lead_id, pathway, status) VALUES (" + std::to_string(lead) +
           ", 'general', 'active')");
    // Read before the loop, because each touch inserted below moves the connection's last row id.
    const std::int64_t seq = c.last_insert_rowid();
    for (int t = 0; t < sent; ++t) {
      c.exec(
          "INSERT INTO sequence_touches (sequence_id, step, day_offset, subject, body, status, sent_at) "
          "VALUES (" +
          std::to_string(seq) + ", " + std::to_string(t + 1) + ", 0, 'Hello', 'Body', 'sent', " +
          std::to_string(1'700'000'000 + t * 86400) + ")");
    }
  };
  for (int i = 0; i < o.imported; ++i) {
    // Each imported lead takes two draws, this one and its touch count. Another draw anywhere here
    // would shift the values of the leads after it, the linked ones included.
    const bool bounced = rng() % 2 == 0;
    // The address and the id must match what released_buyers builds for the same i; otherwise the
    // import would meet strangers instead of stored leads.
    c.exec("INSERT INTO leads (email, status, source, taveno_lead_id, company) VALUES ('lead" +
           std::to_string(i) + "@buyer" + std::to_string(i % 50) + ".test', '" +
           (bounced ? "bounced" : "in_sequence") + "', 'tavenoagents', '" + cloud_id(1, i) + "', 'Buyer " +
           std::to_string(i) + "')");
    touches(c.last_insert_rowid(), 1 + static_cast<int>(rng() % 3));
  }
  for (int i = 0; i < o.corrections; ++i) {
    c.exec("INSERT INTO leads (email, status, source, taveno_lead_id) VALUES ('fixed" + std::to_string(i) +
           "@buyer.test', 'new', 'tavenoagents', '" + cloud_id(2, i) + "')");
  }
  for (int i = 0; i < o.rejections; ++i) {
    // A rejection has no row in leads; the cloud id in this table is the only link to the buyer it
    // turns down.
    c.exec("INSERT INTO lead_rejections (email, reason, note, taveno_lead_id) VALUES ('gone" +
           std::to_string(i) + "@x.test', 'not a fit', 'too small', '" + cloud_id(3, i) + "')");
  }
  for (int i = 0; i < o.promotions; ++i) {
    // These carry neither a taveno_lead_id nor a remote_id, so nothing ties them to the cloud yet.
    // Each has a domain of its own.
    c.exec("INSERT INTO leads (email, status, source, company, name, agent_fit, notes) VALUES ('reply" +
           std::to_string(i) + "@shop" + std::to_string(i) +
           ".test', 'replied', 'manual', 'Shop', 'Ann', 'Buys oil', 'Met at a fair')");
  }
  for (int i = 0; i < o.linked; ++i) {
    // The remote_id is what marks these as linked to an engine client. They get one to four sent
    // touches, where imported leads get one to three.
    c.exec("INSERT INTO leads (email, status, source, remote_id) VALUES ('linked" + std::to_string(i) +
           "@client.test', 'in_sequence', 'manual', 'client-linked-" + std::to_string(i) + "')");
    touches(c.last_insert_rowid(), 1 + static_cast<int>(rng() % 4));
  }
  c.exec("COMMIT");
  return std::make_shared<db::Db>(std::move(c));
}

// The released buyers: every imported and corrected lead again, upserted by the import.
nlohmann::json released_buyers(const Options& o) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < o.imported; ++i) {
    list.push_back({{"id", cloud_id(1, i)},
                    {"agent_id", "agent-1"},
                    {"company", "Buyer " + std::to_string(i)},
                    {"public_contact",
                     {{"email", "lead" + std::to_string(i) + "@buyer" + std::to_string(i % 50) + ".test"}}},
                    {"qualification", {{"shops", i % 7}}}});
  }
  for (int i = 0; i < o.corrections; ++i) {
    list.push_back({{"id", cloud_id(2, i)},
                    {"public_contact", {{"email", "fixed" + std::to_string(i) + "@buyer.test"}}}});
  }
  return list;
}

struct Replay {
  std::string url;
  std::string method;
  std::vector<std::string> headers;
  std::string body;
  // Set for requests to the vendor site, whose URL keeps the public host name and so has to be
  // steered to loopback when replayed.
  bool vendor = false;
};

// Turns the three servers' request logs into replayable copies. They come out server by server,
// agents, engine, then vendor, not in the order the pass interleaved them.
std::vector<Replay> recorded(testkit::FakeCloud& fake) {
  std::vector<Replay> out;
  auto take = [&](testkit::FakeHttpsServer& server, const std::string& base, bool vendor) {
    for (const testkit::RecordedRequest& r : server.requests()) {
      Replay p{base + r.target, r.method, {}, r.body, vendor};
      for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        // libcurl writes these two itself from the URL and the body, so the recorded ones would be
        // sent twice. The lowered name serves the comparison only; the header goes out as it was
        // recorded.
        if (lower != "host" && lower != "content-length") p.headers.push_back(name + ": " + value);
      }
      out.push_back(std::move(p));
    }
  };
  take(fake.agents, fake.url(Project::Agents), false);
  take(fake.engine, fake.url(Project::Engine), false);
  take(fake.vendor, taveno::net::vendor_site_base(), true);
  return out;
}

// libcurl takes any count other than the full size as a write error and ends the transfer. Without
// a callback it would print the bodies to stdout among the figures.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// Each request on a connection of its own, as the desk's client makes them.
double replay_millis(const std::vector<Replay>& requests, const std::string& vendor_connect_to) {
  const std::string& ca = testkit::TestCa::instance().ca_pem();
  const Steady::time_point t0 = Steady::now();
  for (const Replay& r : requests) {
    // A new handle has no connection to reuse, so each request pays for its own TCP and TLS
    // handshake. Sharing one handle would lower the floor and raise the ratio.
    CURL* curl = curl_easy_init();
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    // This replaces only the method word. Whether a body is sent depends on the POSTFIELDS options
    // below, so a PATCH with a body keeps both.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_slist* headers = nullptr;
    for (const std::string& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!r.body.empty()) {
      // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
      // The explicit size lets it hold zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    curl_slist* connect_to = nullptr;
    if (r.vendor) {
      // Changes only where the socket connects. The Host header, the TLS server name and the
      // certificate check still use the vendor's name.
      connect_to = curl_slist_append(nullptr, vendor_connect_to.c_str());
      curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(curl);
    // The handle refers to both lists during the transfer, so they are freed only after it.
    // connect_to is null for the other servers, which the call accepts.
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
  }
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's figures in round order; v must not be empty. For
// 1.2, 1.4, 1.6 and 2.0 the result is 1.5, the mean of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// The try covers the whole body, option parsing included, so an exception ends as one line on
// stderr and exit code 1.
int main(int argc, char** argv) try {
  const Options o = parse_options(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Declared before the credential store, so it is destroyed after it.
  testkit::Keyring keyring;
  testkit::TempDataDir data;
  auto store = std::make_shared<CountingStore>();
  // The installed store and the local one are the same object, which lets the rounds read its
  // write count.
  taveno::accounts::install_credential_store(store);
  testkit::FakeCloud fake;
  fake.install();

  fake.add_account(Project::Agents, "ann@agents.test", "bench-password-Hq2", "user-1", "org-9");
  fake.add_account(Project::Engine, "eve@engine.test", "bench-password-Hq2", "user-2", "org-9");
  cloud::store_taveno_conn({"agents", fake.url(Project::Agents), fake.anon_key(Project::Agents),
                            fake.issue_refresh_token(Project::Agents, "ann@agents.test"), "user-1", "",
                            "ann@agents.test", std::nullopt});
  cloud::store_taveno_conn({"engine", fake.url(Project::Engine), fake.anon_key(Project::Engine),
                            fake.issue_refresh_token(Project::Engine, "eve@engine.test"), "user-2", "org-9",
                            "eve@engine.test", std::nullopt});
  // The once-per-process check-in happens before the rounds, so every round does the same work.
  cloud::relay_credential();
  cloud::launch_checked_in.store(true);

  const std::string base = taveno::net::vendor_site_base();
  // Drops the scheme. The rest goes into a host:443:address:port entry, which libcurl applies only
  // when the URL's host and port match, so the base must be a bare host name.
  const std::string host = base.substr(base.find("://") + 3);
  const std::string vendor_connect_to = host + ":443:127.0.0.1:" + std::to_string(fake.vendor.port());
  const nlohmann::json buyers = released_buyers(o);

  std::vector<double> ratios;
  std::vector<double> pass_times;
  std::vector<double> floor_times;
  std::size_t requests = 0;
  std::size_t token_requests = 0;
  int writes = 0;
  cloud::TavenoSyncResult counts;
  std::unique_ptr<testkit::FakeSyncCloud> tables;
  for (int round = 0; round < o.rounds; ++round) {
    // Each round gets new tables. They are built while the last round's still exist; the
    // assignment then destroys those.
    auto next = std::make_unique<testkit::FakeSyncCloud>(fake);
    tables = std::move(next);
    tables->set_buyers(buyers);
    tables->set_suppressions(
        nlohmann::json::array({{{"domain", "blocked.test"}, {"company", "Nobody Ltd"}}}));
    // The stored rows of these leads say 'new' while the cloud says 'lost', so the pass finds a
    // difference for each of them.
    for (int i = 0; i < o.corrections; ++i)
      tables->set_cloud_lead(cloud_id(2, i), "lost", {{"corrected", "by the bench"}});

    BenchApp app;
    // A directory per round gives the pass a store no earlier pass has touched.
    app.registry.manage(seeded_store(data.data_dir() / ("round-" + std::to_string(round)), o));
    // Must follow the set-up and come right before the pass. The logs still hold the sign-in
    // traffic in round one, and later the previous round's replay, which went to these same
    // servers.
    for (testkit::FakeHttpsServer* s : {&fake.agents, &fake.engine, &fake.vendor}) s->clear_requests();
    const int writes_before = store->writes.load();

    const Steady::time_point t0 = Steady::now();
    counts = cloud::run_taveno_sync(app);
    const double pass_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();

    writes = store->writes.load() - writes_before;
    // Counted before the replay, which sends the recorded token requests again to the same servers
    // and would inflate the figure.
    token_requests = fake.agents.requests_to("POST", "/auth/v1/token?grant_type=refresh_token").size() +
                     fake.engine.requests_to("POST", "/auth/v1/token?grant_type=refresh_token").size();
    const std::vector<Replay> replay = recorded(fake);
    requests = replay.size();
    const double floor_ms = replay_millis(replay, vendor_connect_to);
    pass_times.push_back(pass_ms);
    floor_times.push_back(floor_ms);
    // Pairs a pass with the floor measured right after it, so a slow spell of the machine weighs
    // on both. Passes of 300, 330 and 600 ms over floors of 200, 300 and 300 give 1.5, 1.1 and
    // 2.0, median 1.5; dividing the medians would give 1.1.
    ratios.push_back(pass_ms / floor_ms);
    std::printf("round %d: pass %.1f ms, floor %.1f ms, ratio %.2f\n", round + 1, pass_ms, floor_ms,
                pass_ms / floor_ms);
  }

  std::printf(
      "workload: %d imported leads with changed stages, %d corrected buyers, %d rejections, %d promotions, "
      "%d linked leads (seed %u)\n",
      o.imported, o.corrections, o.rejections, o.promotions, o.linked, kSeed);
  // Like the request, token and write figures below, these counts are overwritten each round and
  // describe the last one.
  std::printf(
      "counts: pulled=%llu suppressed=%llu promoted=%llu statuses=%llu\n",
      static_cast<unsigned long long>(counts.pulled), static_cast<unsigned long long>(counts.suppressed),
      static_cast<unsigned long long>(counts.promoted), static_cast<unsigned long long>(counts.statuses));
  std::printf("requests per pass: %zu\n", requests);
  std::printf("pass: median %.1f ms; raw floor: median %.1f ms; ratio (median of %d rounds): %.2f\n",
              median(pass_times), median(floor_times), o.rounds, median(ratios));
  std::printf("token requests per pass: %zu; credential-store writes per pass: %d\n", token_requests, writes);
  // Nothing here resets the lock figures between rounds, so they span the whole run, and so does
  // the longest hold in the summary row.
  std::printf("%s\n", db::describe(db::store_lock_times()).c_str());
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "summary|bench/cloud_sync one pass, %d imported leads|raw libcurl replay of its %zu requests|%.2f "
      "(%.2f-%.2f)|%.1f ms|-\n",
      o.imported, requests, median(ratios), *low, *high,
      std::chrono::duration<double, std::milli>(db::store_lock_times().longest_hold).count());
  // Releases the installed reference while libcurl and the keyring are still up; the local pointer
  // goes when main returns.
  taveno::accounts::install_credential_store(nullptr);
  curl_global_cleanup();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_cloud_sync: %s\n", e.what());
  return 1;
}
