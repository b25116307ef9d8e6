/*
 * Runs a mailutils imap4d process in a temporary folder and talks to it as a client. The
 * constructor lays out the Maildirs and the certificate, then writes a configuration and starts
 * the server, up to five times. append, uids and flags each go through session, which opens a
 * fresh TLS connection per call. commands and sign_ins instead search the server's log file, so
 * they depend on the transcript setting in the configuration. The two sides share the tag prefix
 * "h" and the own_sessions counter, which keep the harness's traffic apart from that of the client
 * under test.
 */
#include "support/imap4d.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/tls_stream.hpp"
#include "support/loopback_port.hpp"
#include "support/server_process.hpp"
#include "support/test_ca.hpp"

namespace taveno::testkit {
namespace fs = std::filesystem;

namespace {

// The part before the @ is the entry and the part after it the file name that write_config uses
// under domains, so they must change together.
const std::string kUser = "anna@example.org";
const std::string kPassword = "imap4d sesame";
// SHA-512 crypt of kPassword with a fixed salt, as the virtual-domain passwd file wants it.
const std::string kPasswordHash =
    "$6$taveno4711$yyG9KWg0XGDuxp.8ENWhAt3NpLyZk.WUpZtQAKL.bIraQBir/NzOcNFnX/veeetUFixKnGoYEEJo.SF.4hnJg0";

// A bare TCP connect: it shows that something listens on the port, not that TLS or the login
// works.
bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

struct Imap4d::Impl {
  fs::path root;
  std::uint16_t port = 0;
  pid_t pid = -1;
  std::atomic<int> own_sessions{0};

  // Also cleans up when the Imap4d constructor throws, as impl_ is already built by then. The
  // server is stopped before its folder goes, and the error_code form keeps remove_all from
  // throwing out of a destructor.
  ~Impl() {
    stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  fs::path home() const { return root / "home" / "anna"; }

  void write_config() {
    // The passwd fields are name, hash, uid, gid, an empty comment, home and shell. The ids are
    // those of the test process, which also creates the Maildirs.
    std::ofstream(root / "domains" / "example.org") << "anna:" << kPasswordHash << ":" << getuid() << ":"
                                                    << getgid() << "::" << home().string() << ":/bin/sh\n";
    const std::string r = root.string();
    // "foreground yes" keeps the server in the spawned process, so pid stays the one to stop.
    // "transcript yes" logs the client lines that commands() looks for.
    std::ofstream c(root / "imap4d.conf");
    c << "mode daemon;\nforeground yes;\npidfile " << r << "/imap4d.pid;\n"
      << "logging { syslog no; severity debug; };\n"
      << "gsasl { enable no; };\n"
      << "auth { authentication generic; authorization virtdomain; };\n"
      << "virtdomain { passwd-dir " << r << "/domains; };\n"
      << "mailbox { mailbox-type maildir; };\n"
      << "namespace personal {\n  prefix \"\" { directory \"" << home().string()
      << "\"; delimiter \"/\"; mailbox-type maildir; };\n};\n"
      << "tls-file-checks { key-file none; cert-file none; ca-file none; };\n"
      << "server 127.0.0.1:" << port << " {\n  tls-mode connection;\n  transcript yes;\n"
      << "  tls { ssl-certificate-file " << r << "/cert.pem; ssl-key-file " << r << "/key.pem; };\n};\n";
  }

  // The port is part of the configuration, so each attempt picks a new one and rewrites the file.
  bool start_once() {
    port = free_loopback_port();
    write_config();
    pid = spawn_server_process({"imap4d", "--config-file=" + (root / "imap4d.conf").string()},
                               root / "imap4d.log");
    return wait_server_ready(pid, std::chrono::seconds(30), [&] { return accepts(port); });
  }

  void stop() { stop_server_process(pid); }
};

Imap4d::Imap4d(std::vector<std::string> folders) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // mkdtemp replaces the X's in place, so tmpl must be writable and afterwards holds the real
  // path.
  std::string tmpl = (fs::temp_directory_path() / "taveno-imap4d-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder for imap4d");
  m.root = tmpl;
  fs::create_directories(m.root / "domains");
  folders.push_back("INBOX");
  for (const std::string& folder : folders)
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(m.home() / folder / sub);
  const TestCert cert = TestCa::instance().issue_loopback();
  std::ofstream(m.root / "cert.pem") << cert.cert_pem;
  std::ofstream(m.root / "key.pem") << cert.key_pem;
  fs::permissions(m.root / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  // A port picked free may be taken by a parallel test before imap4d binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (m.start_once()) return;
  // The log has to be copied into the message now, because unwinding destroys impl_ and deletes
  // the folder.
  throw std::runtime_error("imap4d did not start:\n" + log());
}

Imap4d::~Imap4d() {
  // Members are destroyed after this body, so the log file is still there to read.
  if (::testing::Test::HasFailure()) std::cerr << "---- imap4d log ----\n" << log() << "---- end ----\n";
}

std::uint16_t Imap4d::port() const {
  return impl_->port;
}
const std::string& Imap4d::user() {
  return kUser;
}
const std::string& Imap4d::password() {
  return kPassword;
}

std::vector<std::string> Imap4d::session(const std::vector<std::string>& commands) const {
  ++impl_->own_sessions;
  // One limit of 30 seconds covers the whole session, not each command.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  net::TlsStream s;
  s.connect("127.0.0.1", impl_->port, true, deadline);
  std::vector<std::string> untagged;
  auto run = [&](const std::string& tag, const std::string& command) {
    s.write(tag + " " + command + "\r\n", deadline);
    for (;;) {
      const std::string line = s.read_line(1 << 20, deadline);
      // The space after the tag keeps "h1" from matching a reply to "h10". Lines that start with
      // neither the tag nor "* ", such as the content of a literal, are dropped.
      if (line.rfind(tag + " ", 0) == 0) {
        if (line.rfind(tag + " OK", 0) != 0) throw std::runtime_error("harness IMAP step failed: " + line);
        return;
      }
      if (line.rfind("* ", 0) == 0) untagged.push_back(line);
    }
  };
  // The greeting must be read before LOGIN. It and the untagged replies to LOGIN stay out of the
  // answer, but the "* BYE" that LOGOUT brings stays in, so callers pick out the lines they want.
  s.read_line(1 << 20, deadline);
  run("h0", "LOGIN \"" + kUser + "\" \"" + kPassword + "\"");
  untagged.clear();
  for (std::size_t i = 0; i < commands.size(); ++i) run("h" + std::to_string(i + 1), commands[i]);
  run("h" + std::to_string(commands.size() + 1), "LOGOUT");
  s.close();
  return untagged;
}

// Appending "Hi" to Sent with \Seen sends APPEND "Sent" (\Seen) {2+}, a CRLF and then Hi; run adds
// the tag in front and the closing CRLF. The size counts bytes, and the plus sign means that no
// go-ahead is awaited.
void Imap4d::append(const std::string& folder, const std::string& message, const std::string& flags) const {
  // The message goes as a non-synchronising literal inside the one command line.
  session({"APPEND \"" + folder + "\"" + (flags.empty() ? "" : " (" + flags + ")") + " {" +
           std::to_string(message.size()) + "+}\r\n" + message});
}

std::vector<std::uint32_t> Imap4d::uids(const std::string& folder) const {
  std::vector<std::uint32_t> out;
  for (const std::string& line : session({"SELECT \"" + folder + "\"", "UID FETCH 1:* (UID)"})) {
    // In "* 3 FETCH (UID 17)" the number starts five characters after the match, and stoul stops
    // at the bracket, giving 17.
    const std::size_t at = line.find("(UID ");
    if (line.find(" FETCH ") != std::string::npos && at != std::string::npos)
      out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at + 5))));
  }
  return out;
}

std::string Imap4d::flags(const std::string& folder, std::uint32_t uid) const {
  const std::string n = std::to_string(uid);
  // EXAMINE opens the folder read-only, so looking at the flags does not change them.
  for (const std::string& line : session({"EXAMINE \"" + folder + "\"", "UID FETCH " + n + " (UID FLAGS)"})) {
    // The trailing space keeps UID 1 from matching UID 12, and relies on the server listing UID
    // first with FLAGS after it.
    if (line.find("(UID " + n + " ") == std::string::npos) continue;
    const std::size_t open = line.find("FLAGS (");
    const std::size_t close = line.find(')', open);
    // Skips the seven characters of "FLAGS (" and stops before the bracket: "FLAGS (\Seen
    // \Recent)" yields two words, of which \Seen is kept. A message without flags gives an empty
    // string.
    std::istringstream words(line.substr(open + 7, close - open - 7));
    std::string out;
    for (std::string w; words >> w;)
      if (w != "\\Recent") out += (out.empty() ? "" : " ") + w;
    return out;
  }
  throw std::runtime_error("no message " + n + " in " + folder);
}

// A log line ending in ": C: a1 NOOP" gives "a1 NOOP". Whatever starts with "h" is taken for the
// harness's own, so a client under test must use other tags.
std::vector<std::string> Imap4d::commands() const {
  std::vector<std::string> out;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(": C: ");
    if (at == std::string::npos) continue;
    std::string command = line.substr(at + 5);
    if (!command.empty() && command.back() == '\r') command.pop_back();
    if (command.rfind("h", 0) != 0) out.push_back(command);  // the harness's own sessions left out
  }
  return out;
}

// Five "logged in" lines in the log after two calls of session give 3. The subtraction assumes
// that each of those calls got through its login.
int Imap4d::sign_ins() const {
  int n = 0;
  const std::string text = log();
  for (std::size_t at = text.find("' logged in"); at != std::string::npos;
       at = text.find("' logged in", at + 1))
    ++n;
  return n - impl_->own_sessions.load();
}

std::string Imap4d::log() const {
  return read_file(impl_->root / "imap4d.log");
}

}  // namespace taveno::testkit
