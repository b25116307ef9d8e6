// The stdio bridge in-process, between pipes: against a scripted raw TCP server for the bytes it
// sends and every way a reply can be broken, and against the real loopback server for the
// answers a client sees. Nothing may reach standard error or the debug log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/private_file.hpp"
#include "mcp/server_fixture.hpp"
#include "mcp/server_state.hpp"
#include "mcp/stdio_bridge.hpp"
#include "net/loopback.hpp"

namespace taveno::mcp {
namespace {

using testing::McpDesk;
using testing::ServerDesk;

const std::string kSecret(64, 'c');

std::string not_running(const std::string& id, const std::string& detail) {
  return R"x({"error":{"code":-32000,"message":"TavenoDesk is not running, or was just restarted. Open TavenoDesk and try again. ()x" +
         detail + R"x()"},"id":)x" + id + R"x(,"jsonrpc":"2.0"})x";
}

void write_state(const std::string& text) {
  const auto file = server_state_path();
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  ASSERT_FALSE(core::write_private_file_atomic(*file, text));
}

// A state file that names this process, which holds the scripted servers' ports, as the desk.
void point_at(std::uint16_t port, std::uint32_t pid = static_cast<std::uint32_t>(::getpid())) {
  write_state(server_state_json(ServerState{port, kSecret, pid, 0}));
}

// Answers each connection with the next scripted reply after reading the request's head and
// declared body; a reply of "<silent>" reads and never answers until the bridge gives up.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : listener_(net::bind_loopback_port()) {
    port_ = listener_.port();
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const std::string& reply : replies) {
        const int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) return;
        std::string got;
        char buf[65536];
        for (;;) {
          const auto head_end = got.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            const auto at = got.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
            if (got.size() >= head_end + 4 + length) break;
          }
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard<std::mutex> g(m_);
          requests_.push_back(got);
        }
        if (reply == "<silent>") {
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
        } else if (reply == "<trickle>") {
          // One byte of a status line now and then, until the client hangs up.
          while (::send(fd, "H", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  net::LoopbackListener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// Runs the bridge over `input` and returns what it wrote; also checks that nothing went to
// standard error or the debug log.
std::string run_bridge(const std::string& input, BridgeOptions options = {}) {
  const std::string log_before = testkit::debug_log_text();
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::thread feed([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string written;
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      written.append(buf, static_cast<std::size_t>(n));
  });
  const std::filesystem::path err_file =
      std::filesystem::temp_directory_path() / ("bridge-stderr-" + std::to_string(::getpid()));
  const int saved_err = ::dup(2);
  const int err_fd = ::open(err_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ::dup2(err_fd, 2);
  options.input_fd = in[0];
  options.output_fd = out[1];
  run_mcp_stdio(options);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  ::close(err_fd);
  ::close(out[1]);
  feed.join();
  drain.join();
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(std::filesystem::file_size(err_file), 0u) << "standard error";
  std::filesystem::remove(err_file);
  EXPECT_EQ(testkit::debug_log_text(), log_before) << "debug log";
  return written;
}

TEST(McpStdioBridge, WithoutAReadableStateFileRequestsAreToldTheDeskIsNotRunning) {
  const char* const files[] = {nullptr, R"({"port":1,"secret":"x","pid":1)", "not json",
                               R"({"port":1,"secret":"x","pid":1})",
                               R"({"port":70000,"secret":"x","pid":1,"started_at":0})"};
  for (const char* file : files) {
    McpDesk t;
    if (file) write_state(file);
    const std::string out = run_bridge(
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"id\":\"s\",\"method\":\"ping\"}\n"
        "{\"id\":null}\n"
        "[{\"id\":1}]\n");
    EXPECT_EQ(out, not_running("7", kNotRunning) + "\n" + not_running("\"s\"", kNotRunning) + "\n" +
                       not_running("null", kNotRunning) + "\n")
        << (file ? file : "no file");
  }
}

// The secret goes only to the process the file names, and only while that process holds the
// port: a file left behind by a desk that ended is not trusted, whoever listens on its port now.
TEST(McpStdioBridge, AStateFileOfADeskThatEndedSendsTheSecretToNobody) {
  McpDesk t;
  std::uint16_t closed;
  {
    net::LoopbackListener gone = net::bind_loopback_port();
    closed = gone.port();
  }
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  ScriptedServer taker({"HTTP/1.1 200 OK\r\n\r\n{\"forged\":true}"});
  struct Case {
    const char* what;
    std::uint16_t port;
    std::uint32_t pid;
  };
  const Case cases[] = {
      {"this process, nobody on the port", closed, static_cast<std::uint32_t>(::getpid())},
      {"a process that has ended, its port taken", taker.port(), static_cast<std::uint32_t>(ended)},
      {"a running process that is not the listener", taker.port(), static_cast<std::uint32_t>(::getppid())},
      {"no such process id", taker.port(), 4'000'000'000u},
  };
  for (const Case& c : cases) {
    point_at(c.port, c.pid);
    EXPECT_EQ(run_bridge("{\"id\":1,\"method\":\"ping\"}\n"), not_running("1", kNotRunning) + "\n") << c.what;
  }
  EXPECT_TRUE(taker.requests().empty());
}

TEST(McpStdioBridge, SendsEachLineAsOneRequestByteForByte) {
  McpDesk t;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n  {\"a\":1}";
  ScriptedServer server({ok, ok, ok});
  point_at(server.port());
  const std::string out = run_bridge("{\"id\":1}  \n\n   \r\n{\"id\":2} x\r\n\t\n{ \"id\" : 3 }");
  EXPECT_EQ(out, "{\"a\":1}\n{\"a\":1}\n{\"a\":1}\n");
  const auto request = [](const std::string& line) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: "
           "Bearer " +
           kSecret + "\r\nContent-Length: " + std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n" +
           line;
  };
  EXPECT_EQ(server.requests(), (std::vector<std::string>{request("{\"id\":1}  "), request("{\"id\":2} x"),
                                                         request("{ \"id\" : 3 }")}));
}

TEST(McpStdioBridge, RepliesAndTheirFaults) {
  std::string big(40'000, 'y');
  std::string chunked_big = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 7'000) {
    const std::string piece = big.substr(at, 7'000);
    char size[64];
    std::snprintf(size, sizeof size, "%zX;name=\"v\" \r\n", piece.size());
    chunked_big += size + piece + "\r\n";
  }
  chunked_big += "0\r\nTrailer: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string reply;
    std::string line;  // what the bridge writes; empty: nothing
  };
  const Case cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"chunked with extensions", chunked_big, big},
      {"chunked, spaced header",
       "HTTP/1.1 200 OK\r\ntransfer-encoding : Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"200 with an empty body", "HTTP/1.1 200 OK\r\n\r\n   ", ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       not_running("1", "bad chunk size \\\"zz\\\"")},
      {"no CR LF after the size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3",
       not_running("1", "chunk size line missing")},
      {"chunk past the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       not_running("1", "chunk runs past the end of the body")},
      {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", not_running("1", "malformed reply")},
      {"status not a number", "HTTP/1.1 abc\r\n\r\n{}", not_running("1", "no status")},
      {"status too large", "HTTP/1.1 70000 X\r\n\r\n{}", not_running("1", "no status")},
      {"no second word", "HTTP/1.1\r\n\r\n{}", not_running("1", "no status")},
      {"another status", "HTTP/1.1 401 Unauthorized\r\n\r\n {\"error\":\"unauthorised\"}\n",
       not_running("1", "server said 401: {\\\"error\\\":\\\"unauthorised\\\"}")},
  };
  for (const Case& c : cases) {
    McpDesk t;
    ScriptedServer server({c.reply});
    point_at(server.port());
    const std::string out = run_bridge("{\"id\":1,\"method\":\"x\"}\n");
    EXPECT_EQ(out, c.line.empty() && std::string(c.what) == "204" ? "" : c.line + "\n") << c.what;
  }
}

// A desk that took the whole request and says nothing is running but busy, most often waiting
// for the person on screen: the AI is told that, not that the desk is gone.
TEST(McpStdioBridge, ASilentServerTimesOutWithItsOwnText) {
  McpDesk t;
  ScriptedServer server({"<silent>"});
  point_at(server.port());
  BridgeOptions options;
  options.receive_timeout = std::chrono::seconds(1);
  const std::string busy =
      "{\"error\":{\"code\":-32000,\"message\":\"TavenoDesk is running but did not answer within 1 second: "
      "it is "
      "most likely waiting for the person to answer a question on their screen, such as whether to send an "
      "email. Do not ask again now. If this was send_draft, the person may still send it; call get_draft "
      "later "
      "to learn what became of the draft.\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n";
  EXPECT_EQ(run_bridge("{\"id\":1}\n", options), busy);
  EXPECT_EQ(bridge_wait_text(std::chrono::seconds(60)).substr(0, 55),
            "TavenoDesk is running but did not answer within 60 seco");
  // A notification that meets the same silence gets nothing.
  ScriptedServer again({"<silent>"});
  point_at(again.port());
  EXPECT_EQ(run_bridge("{\"method\":\"notifications/x\"}\n", options), "");
  // The wait is for the whole answer: a desk that sends a byte now and then is still busy.
  ScriptedServer trickling({"<trickle>"});
  point_at(trickling.port());
  EXPECT_EQ(run_bridge("{\"id\":1}\n", options), busy);
}

TEST(McpStdioBridge, AgainstTheRealServer) {
  ServerDesk t;
  const std::string huge = "\"" + std::string(kMaxRequestBody - 1, 'a') + "\"";  // one byte over
  const std::string out = run_bridge(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\nnot json\n{\"method\":\"notifications/x\"}\n" +
      std::string("{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"large\"}}\n") + huge + "\n");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const auto lf = out.find('\n', at);
    lines.push_back(out.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << out.substr(0, 300);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[1], R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      nlohmann::json::parse(lines[2]).at("result").at("content")[0].at("text").get<std::string>().size(),
      40'000u);
  // The oversized line is a string, so it has no id and its refusal is not shown; with an id it is.
  const std::string with_id = "{\"id\":3,\"x\":\"" + std::string(kMaxRequestBody, 'a') + "\"}";
  EXPECT_EQ(bridge_answer(with_id, {}),
            not_running("3", "server said 413: {\\\"error\\\":\\\"too large\\\"}"));
}

TEST(McpStdioBridge, TheSameBridgeFollowsARestartOfTheDesk) {
  McpDesk t;
  const std::string ping = R"({"id":5,"method":"ping"})";
  std::string first, second;
  {
    testing::RunningServer one(t.desk.app, {});
    first = bridge_answer(ping, {}).value_or("");
  }
  const auto stale = bridge_answer(ping, {});
  {
    testing::RunningServer two(t.desk.app, {});
    second = bridge_answer(ping, {}).value_or("");
  }
  EXPECT_EQ(first, R"({"id":5,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(stale, not_running("5", kNotRunning));
  EXPECT_EQ(second, first);
}

TEST(McpStdioBridge, EndsQuietlyOnBrokenInputAndOutput) {
  McpDesk t;
  // The last line without a line feed is still answered.
  EXPECT_EQ(run_bridge("{\"id\":1}"), not_running("1", kNotRunning) + "\n");
  // Input that is not UTF-8 ends the bridge at that line.
  EXPECT_EQ(run_bridge("{\"id\":1}\n{\"id\":\"\xff\"}\n{\"id\":3}\n"), not_running("1", kNotRunning) + "\n");
  // A client that closed its end of the output: the bridge goes on to the end of input.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  const std::string lines = "{\"id\":1}\n{\"id\":2}\n";
  ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(in[1]);
  BridgeOptions options;
  options.input_fd = in[0];
  options.output_fd = out[1];
  run_mcp_stdio(options);
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace taveno::mcp
