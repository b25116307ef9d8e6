// The stdio bridge's cost on a search: a generated store (the search benchmark's corpus, fixed
// seed) behind the loopback MCP server running in this process, and the built executable's
// `--mcp-stdio` bridge as a child. In alternating rounds the same tools/call search_mail
// {"query": W, "limit": 20} goes through the bridge, straight to handle_mcp_request, and as a
// POST over loopback HTTP. Prints p50 and p95 of each, and the bridge's p95 against the direct
// loopback HTTP call's (difference in ms and ratio; the goal is at most +10 ms at p95), also as a
// "summary|" line for scripts/bench.
//
//   bench_mcp_bridge [--messages N (20000)] [--rounds N (200)] [--warmup N (5)]
//
// Judges no figure; it only reports them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_kit.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "corpus.hpp"
#include "db/db.hpp"
#include "db/lock_timing.hpp"
#include "db/schema.hpp"
#include "mail/search/fts_backfill.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/http_server.hpp"
#include "no_wait_clock.hpp"
#include "support/build_paths.hpp"

// Times one search along three routes that end in the same in-process store. run writes the corpus
// and fills its index first, registers the store with a BenchApp and starts the server on a thread
// of its own; only then does it spawn the Bridge child, which takes its environment from this
// process. Each round sends one query by Bridge::call, handle_mcp_request and http_call in turn,
// and stats_of reduces the collected times to percentiles. The child is reaped before the server
// is stopped, and the server's thread is joined before the figures are printed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using taveno::bench::millis_since;
using taveno::bench::Steady;

struct Options {
  int messages = 20'000;
  int rounds = 200;
  int warmup = 5;
};

// Each flag takes the argument after it, so a known flag given last, with no value, also ends in
// the "unknown option" error.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc)
      o.messages = std::stoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::stoi(argv[++i]);
    else if (a == "--warmup" && i + 1 < argc)
      o.warmup = std::stoi(argv[++i]);
    else
      throw std::invalid_argument("unknown option " + a);
  }
  // At least one counted round is needed because stats_of indexes from size() - 1, which would
  // wrap round on an empty list. Zero warm-up rounds are fine.
  if (o.messages < 100 || o.rounds < 1 || o.warmup < 0)
    throw std::invalid_argument("--messages needs at least 100, --rounds at least 1");
  return o;
}

class NullEvents final : public taveno::core::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

// Owns the registry through which the server and the direct call reach the same store. Events go
// to a sink that drops them, so no listener's work enters the timings.
class BenchApp final : public taveno::core::AppHandle {
 public:
  taveno::core::StateRegistry& state() override { return registry; }
  taveno::core::EventSink& events() override { return sink; }
  taveno::core::StateRegistry registry;
  NullEvents sink;
};

// The bridge child: one JSON-RPC line in, one line out.
class Bridge {
 public:
  Bridge() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads requests on descriptor 0 and answers on 1; its stderr stays the benchmark's
    // own. It must also close its copy of in[1]: while any write end of that pipe is open, its
    // stdin never reaches end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = TAVENO_DESK_EXE, flag = "--mcp-stdio";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("could not start " + exe);
    // The parent gives up the child's two ends as well. If it kept out[1], a read after the
    // child's death would block instead of returning 0.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the pipe comes first, as it is the child's end of input. Waiting first would hang,
  // with the child waiting for a line and this process for the child.
  ~Bridge() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  // Strictly one request, then one reply: the answer is taken by its position in the stream, not
  // matched by id. The line must hold no newline of its own, which dump() without an indent
  // ensures.
  std::string call(const std::string& line) {
    const std::string framed = line + "\n";
    // A pipe may accept only part of a long line, so the write goes on from where the last one
    // stopped.
    for (std::size_t done = 0; done < framed.size();) {
      const ssize_t n = ::write(to_, framed.data() + done, framed.size() - done);
      if (n <= 0) throw std::runtime_error("the bridge closed its input");
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      // A read can end in mid-line or run past one, so the rest stays in pending_ for the next
      // call. With {"id":1} and a newline pending, lf is 8: eight bytes are returned and nine
      // erased.
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string out = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return out;
      }
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the bridge ended");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// One POST /rpc over a fresh loopback connection; the whole reply.
std::string http_call(std::uint16_t port, const std::string& secret, const std::string& body) {
  // A failed socket() needs no check of its own, since connect on -1 fails too and throws.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  // Connection: close matters to the read loop below, which takes the reply as complete only when
  // the server closes the connection.
  const std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + secret +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A send cut short is not thrown here; the caller's check of the status line
    // rejects an empty or failed reply.
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct Stats {
  double p50 = 0, p95 = 0;
};

// Takes the list by value because it sorts it. The rank is rounded to the nearest index, without
// interpolation: with 200 times, p50 is index 100 (99.5 + 0.5) and p95 index 189 (189.55 cut
// down). The list must not be empty.
Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5))];
  };
  return {at(0.50), at(0.95)};
}

// Each inner pair starts with a string, which is what makes nlohmann read these nested lists as
// objects and not arrays.
json search_params(const std::string& word) {
  return {{"name", "search_mail"}, {"arguments", {{"query", word}, {"limit", 20}}}};
}

int run(const Options& o) {
  // mkdtemp writes the final name over the X's in place, so the template has to be a mutable
  // string.
  std::string templ = (fs::temp_directory_path() / "bench-mcp-bridge-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  const fs::path work = templ;
  // The store, mcp.json and the log stay inside the work folder; the bridge child inherits it.
  setenv("APPDATA", work.c_str(), 1);
  const fs::path data_dir = work / "com.tavenolabs.tavenomail";
  fs::create_directories(data_dir);
  std::printf("bench_mcp_bridge: %d messages, %d rounds after %d warm-up rounds, in %s\n", o.messages,
              o.rounds, o.warmup, work.c_str());

  const taveno::bench::Vocabulary vocab;
  auto store = std::make_shared<taveno::db::Db>([&] {
    taveno::db::Connection conn = taveno::db::open_store(data_dir);
    taveno::db::init_schema(conn);
    taveno::bench::write_corpus(conn, vocab, o.messages);
    return conn;
  }());
  {
    // The wrapper takes the current clock before it is installed itself, or it would forward to
    // itself. It is uninstalled inside this block because install_clock holds its address, and
    // before the server starts, so the timed searches don't run on it.
    taveno::bench::NoWaitClock no_wait(taveno::core::clock());
    taveno::core::install_clock(&no_wait);
    taveno::mail::search::fts_backfill_task(*store);
    taveno::core::install_clock(nullptr);
  }
  auto app = std::make_shared<BenchApp>();
  app->registry.manage(store);
  auto server = taveno::mcp::McpHttpServer::start(app);
  if (!server) throw std::runtime_error("the MCP server did not start");
  std::thread serving([&] { server->serve(); });

  std::vector<double> bridge_ms, direct_ms, http_ms;
  {
    Bridge bridge;
    // Word indexes run from 20 to 219 and then repeat. With the defaults, rounds 200 to 204 reuse
    // the words of the five warm-up rounds, so the 200 counted rounds search each word once.
    for (int round = 0; round < o.warmup + o.rounds; ++round) {
      // Words of middling frequency, so each search does real work.
      const std::string word = vocab.at(20 + static_cast<std::size_t>(round) % 200);
      const json params = search_params(word);
      const std::string line =
          json{{"jsonrpc", "2.0"}, {"id", round}, {"method", "tools/call"}, {"params", params}}.dump();
      // t0 is reset right before each call, which keeps building the request and checking the
      // answers out of all three times. The HTTP time includes opening its connection, while the
      // bridge's child is already running.
      auto t0 = Steady::now();
      const std::string bridged = bridge.call(line);
      const double b = millis_since(t0);
      t0 = Steady::now();
      const taveno::mcp::McpOutcome direct = taveno::mcp::handle_mcp_request(*app, "tools/call", params);
      const double d = millis_since(t0);
      t0 = Steady::now();
      const std::string over_http = http_call(server->port(), server->secret(), line);
      const double h = millis_since(t0);
      // Checked in warm-up rounds too, so a broken route stops the run early and a quick failure
      // is never counted as a quick search. The status must stand at position 0 of the reply.
      if (bridged.find("\"result\"") == std::string::npos || over_http.find("HTTP/1.1 200") != 0 ||
          !std::holds_alternative<json>(direct))
        throw std::runtime_error("a search did not answer: " + bridged.substr(0, 200));
      if (round < o.warmup) continue;
      bridge_ms.push_back(b);
      direct_ms.push_back(d);
      http_ms.push_back(h);
    }
  }
  // stop() comes before join(), which waits for serve() to return.
  server->stop();
  serving.join();

  const Stats bridge = stats_of(bridge_ms), direct = stats_of(direct_ms), http = stats_of(http_ms);
  std::printf("in-process   p50 %8.2f ms  p95 %8.2f ms\n", direct.p50, direct.p95);
  std::printf("loopback     p50 %8.2f ms  p95 %8.2f ms\n", http.p50, http.p95);
  std::printf("stdio bridge p50 %8.2f ms  p95 %8.2f ms\n", bridge.p50, bridge.p95);
  // Compares the two p95 figures, not the rounds pair by pair: 14 ms against 8 ms gives +6.00 ms
  // and a ratio of 1.75.
  const double ratio = http.p95 > 0 ? bridge.p95 / http.p95 : 0.0;
  std::printf("bridge p95 - loopback p95: %+.2f ms (goal: at most +10 ms), ratio %.2f\n",
              bridge.p95 - http.p95, ratio);
  // The searches' own holds; the corpus and its index were written before them.
  const double hold = std::chrono::duration<double, std::milli>(
                          taveno::db::longest_hold_in("src/mail/search/local_search.cpp"))
                          .count();
  std::printf(
      "summary|bench/mcp_bridge stdio bridge, search_mail over %d messages|direct loopback HTTP call, p95 "
      "(goal "
      "+10 ms)|%.2f (%+.1f ms)|%.0f ms|-\n",
      o.messages, ratio, bridge.p95 - http.p95, hold);
  // The error_code overload keeps a failed clean-up from throwing, so it can't turn a finished
  // measurement into exit code 1.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mcp_bridge: %s\n", e.what());
    return 1;
  }
}
