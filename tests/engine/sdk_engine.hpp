#pragma once
// TavenoEngine on the official MCP SDK: tests/engine/sdk_engine/server.mjs started with node from
// its folder's pinned packages, serving HTTPS for engine.test with a leaf of the test CA, and
// reached under that name through the HTTP client's route seam. Control lines go to its standard
// input (each acknowledged before control() returns); its reports of every tools/call are kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/piped_child.hpp"
#include "support/test_ca.hpp"
#include "support/build_paths.hpp"

extern char** environ;

namespace taveno::engine::testing {

inline const std::string kSdkEngineDir = TAVENO_ENGINE_SDK_DIR;

// The arguments the desk stores for a sent pro forma, in the shape the SDK's input schema takes.
inline nlohmann::json record_args(const std::string& id) {
  return {{"attachments", {"PI-12-2024.pdf"}}, {"message_id", id},       {"refs", {"PI-12-2024"}},
          {"sent_at", "2026-12-14T18:02:11Z"}, {"subject", "Pro forma"}, {"to", {"buyer@shop.test"}}};
}

class SdkEngine {
 public:
  struct Options {
    bool json_answers = false;
    bool with_tool = true;
  };

  explicit SdkEngine(const std::filesystem::path& folder, Options options) {
    const testkit::TestCert cert = testkit::TestCa::instance().issue({"engine.test"});
    const std::filesystem::path cert_file = folder / "engine-cert.pem";
    const std::filesystem::path key_file = folder / "engine-key.pem";
    write_private(cert_file, cert.cert_pem);
    write_private(key_file, cert.key_pem);
    if (!std::filesystem::exists(std::filesystem::path(kSdkEngineDir) / "node_modules" /
                                 "@modelcontextprotocol"))
      throw std::runtime_error("the SDK engine's packages are missing: run scripts/bootstrap");
    std::vector<std::string> args = {"node", "server.mjs", cert_file.string(), key_file.string()};
    if (options.json_answers) args.push_back("--json");
    if (!options.with_tool) args.push_back("--no-tool");
    const testkit::PipedChild child = testkit::spawn_piped(args, kSdkEngineDir, environ);
    if (child.error != 0)
      throw std::runtime_error("node could not be started: " + std::string(std::strerror(child.error)));
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    reader_ = std::thread([this] { read_lines(); });
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, std::chrono::seconds(30), [this] { return port_ != 0 || ended_; }) || port_ == 0)
      throw std::runtime_error("the SDK engine did not start");
    net::set_http_test_route("engine.test", port_);
  }

  ~SdkEngine() {
    ::close(to_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
    ::close(from_);
  }

  // Sends one control line and waits for its acknowledgement.
  void control(const nlohmann::json& line) {
    std::unique_lock<std::mutex> g(m_);
    const int want = ++sent_;
    const std::string text = line.dump() + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("the SDK engine's input is closed");
    if (!cv_.wait_for(g, std::chrono::seconds(10), [&] { return acks_ >= want; }))
      throw std::runtime_error("the SDK engine did not acknowledge " + line.dump());
  }
  void issue(const std::string& token) { control({{"issue", token}}); }

  // The reported tools/call requests so far: arguments, bearer, session, version. A control line
  // first: the server writes in order, so its acknowledgement comes after every earlier report.
  std::vector<nlohmann::json> calls() {
    control({{"sync", true}});
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  std::vector<std::string> called_ids() {
    std::vector<std::string> ids;
    for (const nlohmann::json& c : calls()) ids.push_back(c["arguments"].value("message_id", ""));
    return ids;
  }
  // Waits until n tools/call requests have been reported (the report comes before the answer).
  bool wait_for_calls(std::size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return calls_.size() >= n || ended_; }) &&
           calls_.size() >= n;
  }

 private:
  static void write_private(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("could not write " + file.string());
    ::close(fd);
  }

  void read_lines() {
    std::string pending;
    char buf[8192];
    for (ssize_t n; (n = ::read(from_, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
        const nlohmann::json line = nlohmann::json::parse(pending.substr(0, lf), nullptr, false);
        pending.erase(0, lf + 1);
        std::lock_guard<std::mutex> g(m_);
        if (line.contains("port")) port_ = line["port"].get<std::uint16_t>();
        if (line.contains("ok")) acks_ = line["ok"].get<int>();
        if (line.contains("call")) calls_.push_back(line["call"]);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(m_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
  int sent_ = 0;
  int acks_ = 0;
  bool ended_ = false;
  std::vector<nlohmann::json> calls_;
};

}  // namespace taveno::engine::testing
