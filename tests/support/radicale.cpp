/*
 * Runs a real Radicale as a child process out of one temporary folder that holds its
 * configuration, certificate, storage and log. The constructor fills the folder, then start_once
 * picks a port, writes the configuration for it, spawns the server and probes it over https until
 * it answers. The seeding methods bypass the server and write straight into its storage folder.
 * The Impl owns both process and folder and cleans up in its own destructor.
 */
#include "support/radicale.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/loopback_port.hpp"
#include "support/server_process.hpp"
#include "support/test_ca.hpp"

namespace taveno::testkit {
namespace fs = std::filesystem;

struct Radicale::Impl {
  fs::path root;
  std::uint16_t port = 0;
  pid_t pid = -1;

  // Stops the server before deleting the folder it writes to. This also runs when the Radicale
  // constructor throws, as impl_ is complete by then; root is empty if the folder was never made.
  ~Impl() {
    stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  fs::path collection(const std::string& user, const std::string& name) const {
    return root / "storage" / "collection-root" / user / name;
  }

  // Written anew for each start attempt because the port changes. Each stream is a temporary,
  // closed at the end of its statement, so the files are complete before the server is spawned.
  void write_config() const {
    std::ofstream(root / "users") << "anna:" << password("anna") << "\nben:" << password("ben") << "\n";
    const std::string r = root.string();
    std::ofstream(root / "config") << "[server]\nhosts = 127.0.0.1:" << port
                                   << "\nssl = True\ncertificate = " << r << "/cert.pem\nkey = " << r
                                   << "/key.pem\n"
                                   << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << r
                                   << "/users\nhtpasswd_encryption = plain\ndelay = 0\n"
                                   << "[rights]\ntype = owner_only\n"
                                   << "[storage]\nfilesystem_folder = " << r << "/storage\n"
                                   << "[web]\ntype = none\n"
                                   << "[logging]\nlevel = info\n";
  }

  // Takes any HTTP status as proof that the server is up, so a 401 counts as much as a 200. A
  // refused connection or failed handshake arrives as an exception and means not yet.
  bool answers_options() const {
    net::HttpRequest request;
    request.method = "OPTIONS";
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    request.connect_limit = std::chrono::milliseconds(500);
    try {
      return net::http_request(request).status > 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The port is free when picked but can be taken before Radicale binds it. The server then exits,
  // the wait returns false and the constructor tries again with another port.
  bool start_once() {
    port = free_loopback_port();
    write_config();
    pid = spawn_server_process({"radicale", "--config", (root / "config").string()}, root / "radicale.log");
    return wait_server_ready(pid, std::chrono::seconds(60), [&] { return answers_options(); });
  }

  void stop() { stop_server_process(pid); }

  void add_collection(const std::string& user, const std::string& name, const nlohmann::json& props) const {
    const fs::path dir = collection(user, name);
    fs::create_directories(dir);
    std::ofstream(dir / ".Radicale.props") << props.dump();
  }
};

Radicale::Radicale(std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  std::string tmpl = (fs::temp_directory_path() / "taveno-radicale-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder for Radicale");
  m.root = tmpl;
  fs::create_directories(m.root / "storage" / "collection-root");
  // Comes before the first start because the readiness probe already talks https to the server.
  TestCa::instance().install_trust();
  const TestCert cert = TestCa::instance().issue(names);
  std::ofstream(m.root / "cert.pem") << cert.cert_pem;
  std::ofstream(m.root / "key.pem") << cert.key_pem;
  for (int attempt = 0; attempt < 5; ++attempt)
    if (m.start_once()) return;
  // The message is built while the folder still exists; unwinding then destroys impl_ and the log
  // file with it.
  throw std::runtime_error("Radicale did not start:\n" + log());
}

// The body runs before impl_ is destroyed, so the log can still be read here.
Radicale::~Radicale() {
  if (::testing::Test::HasFailure()) std::cerr << "---- Radicale log ----\n" << log() << "---- end ----\n";
}

std::uint16_t Radicale::port() const {
  return impl_->port;
}

std::string Radicale::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string Radicale::password(const std::string& user) {
  return user + "-secret";
}

void Radicale::add_calendar(const std::string& user, const std::string& collection,
                            const std::string& display_name) const {
  impl_->add_collection(user, collection,
                        {{"tag", "VCALENDAR"},
                         {"D:displayname", display_name},
                         {"C:supported-calendar-component-set", "VEVENT"}});
}

void Radicale::add_address_book(const std::string& user, const std::string& collection,
                                const std::string& display_name) const {
  impl_->add_collection(user, collection, {{"tag", "VADDRESSBOOK"}, {"D:displayname", display_name}});
}

void Radicale::put_item(const std::string& user, const std::string& collection, const std::string& name,
                        const std::string& ics) const {
  // The collection must have been added first, since opening a file does not create its folder.
  std::ofstream(impl_->collection(user, collection) / (name + ".ics"), std::ios::binary) << ics;
}

void Radicale::remove_item(const std::string& user, const std::string& collection,
                           const std::string& name) const {
  fs::remove(impl_->collection(user, collection) / (name + ".ics"));
}

std::string Radicale::log() const {
  std::ifstream in(impl_->root / "radicale.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace taveno::testkit
