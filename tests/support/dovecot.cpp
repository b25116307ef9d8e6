/*
 * Supplies the mail servers that tests talk to: a real Dovecot with a generated configuration in a
 * temporary folder, a server that plays a fixed script of lines to one client, and a TCP proxy
 * whose connections can be frozen or cut. Dovecot asks a small HTTP responder in the test process
 * about tokens and sign-ins, and tests look behind it through doveadm and its log files. The
 * scripted server and the proxy work on threads that poll a stop flag; their destructors set it
 * and join before closing the listening socket.
 */
#include "support/dovecot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/tls_stream.hpp"
#include "net/trust.hpp"
#include "support/loopback_port.hpp"
#include "support/server_process.hpp"
#include "support/test_ca.hpp"

namespace taveno::testkit {
namespace fs = std::filesystem;

namespace {

const std::string kUser = "alice@example.test";
const std::string kPassword = "correct horse battery";
const std::string kGoodToken = "good-access-token-4711";
const std::string kOutside = "outside";

// Runs a program to its end with `input` on its standard input. Standard output and error share
// one pipe, so `output` holds both in the order written. The status is the exit code, 127 when the
// program could not be started, and -1 when a signal ended it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    // The child drops its extra copies of the pipe ends; if it kept the write end of its own
    // input, that input would never end.
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Without closing this side's copy of the write end, the read loop below would never see the end
  // of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  // Feed stdin from a thread so a large input cannot deadlock against a full stdout pipe.
  std::thread feeder([fd = in_pipe[1], &input] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing gives the program the end of its input, which one that reads to the end waits for.
    close(fd);
  });
  ProcessResult result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;)
    result.output.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  feeder.join();
  int status = 0;
  // Waits only after the output has been read to its end. The other way round, a program blocked
  // on a full pipe would never exit.
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// ---- certificates that the test CA does not issue ----

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Owns both objects, and the free functions accept null, so a half-filled pair is fine. A copy
  // would free them twice, so pairs are passed by reference.
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have to be copied before it is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written in the clear, so that Dovecot and
  // server_context can load it unattended.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Builds an extension from its text form, as in an OpenSSL configuration file. The context names
// issuer and subject for values that depend on them. X509_add_ext stores a copy, so the one made
// here is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate valid from now + `from` to now + `to` seconds; self-signed when `ca` is null.
void make_cert(KeyAndCert& out, const KeyAndCert* ca, const std::string& cn, long from, long to, bool is_ca) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The version field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(out.cert, 2);
  // Certificates of one process get different serial numbers, also when several threads make them.
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), from);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), to);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // A certificate without a CA names itself as issuer and is signed with its own key below.
  X509* issuer = ca ? ca->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer));
  if (is_ca) {
    add_ext(out.cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(out.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(out.cert, issuer, NID_basic_constraints, "CA:FALSE");
    // Covers both ways a client may address the server, by name and by IP address.
    add_ext(out.cert, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(out.cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  // Has to come last, as the signature covers all fields and extensions set above.
  X509_sign(out.cert, ca ? ca->key : out.key, EVP_sha256());
}

// A leaf for the loopback names from a fresh CA; `expired` dates it in the past.
TestCert leaf_from_own_ca(bool expired, std::string& ca_pem) {
  KeyAndCert ca, leaf;
  // Valid from ten days ago to ten days ahead. The expired leaf runs from five to two days ago, so
  // the leaf alone is out of date and its issuer still holds.
  make_cert(ca, nullptr, "Second Test CA", -86400 * 10, 86400 * 10, true);
  if (expired)
    make_cert(leaf, &ca, "localhost", -86400 * 5, -86400 * 2, false);
  else
    make_cert(leaf, &ca, "localhost", -3600, 86400, false);
  ca_pem = pem_of(ca.cert);
  return {pem_of(leaf.cert), pem_of(leaf.key)};
}

// ---- the token check Dovecot's oauth2 passdb asks ----

class TokenCheck {
 public:
  // Port 0 lets the kernel choose, and getsockname tells which port it was. The socket listens
  // before the thread starts, so the port can go into a configuration and early connections queue
  // up.
  TokenCheck() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("token check: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      block_broken_pipe_on_this_thread();
      serve();
    });
  }
  ~TokenCheck() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int checks() const { return checks_.load(); }
  int sign_in_attempts() const { return attempts_.load(); }

 private:
  void serve() {
    // Serves one connection after another. The short poll lets an idle loop notice stop_ within
    // about 100 ms.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    // Stays npos until the blank line after the headers has arrived, then holds the size of the
    // whole request. Headers ending at offset 120 with a Content-Length of 30 give 120 + 4 + 30 =
    // 154.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      pollfd p{c, POLLIN, 0};
      // A client silent for two seconds is dropped without a reply, so it cannot hold up the
      // others for good.
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      std::size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        // Header names are case-insensitive, so the search runs on a lower-case copy. The 15 added
        // below is the length of "content-length:".
        std::string lower = req.substr(0, end);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 15));
        need = end + 4 + length;
      }
    }
    if (req.rfind("POST /policy", 0) == 0) {
      // Dovecot asks its policy server before every authentication, and waits for the answer,
      // so the count is complete when the client has its reply.
      ++attempts_;
      // Status 0 lets the sign-in go on to the password or token check.
      const std::string allow = "{\"status\":0,\"msg\":\"\"}";
      const std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
          std::to_string(allow.size()) + "\r\n\r\n" + allow;
      ssize_t ignored = ::write(c, resp.data(), resp.size());
      (void)ignored;
      return;
    }
    // Whatever is not a policy question counts as a token check, whether the token is good or not.
    ++checks_;
    // A plain text search is enough, since the good token consists of characters that form
    // encoding leaves as they are.
    bool good = req.find("token=" + kGoodToken) != std::string::npos;
    std::string body =
        good ? "{\"active\":true,\"email\":\"" + kUser + "\"}" : "{\"error\":\"invalid_token\"}";
    std::string resp = std::string(good ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t ignored = ::write(c, resp.data(), resp.size());
    (void)ignored;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> checks_{0};
  std::atomic<int> attempts_{0};
  std::thread thread_;
};

// Reads the plain listener's greeting; Dovecot is ready once it carries its capabilities (before
// its auth process is up it sends "Waiting for authentication process" lines instead).
bool greets_ready(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ready = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string got;
    char buf[1024];
    // A loaded test machine may take a while to answer; waiting here costs nothing when it is quick.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The greeting may come in pieces, so the text is gathered until the marker shows, the server
    // closes or the time is up.
    while (std::chrono::steady_clock::now() < until && got.find("[CAPABILITY") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ready = got.find("[CAPABILITY") != std::string::npos;
  }
  close(fd);
  return ready;
}

}  // namespace

// The running server and all it needs. The members are filled in by the constructor of Dovecot,
// which may throw at several points, so clean-up sits in this destructor and copes with a server
// never started.
struct Dovecot::Impl {
  DovecotOptions options;
  fs::path root;
  // The first port speaks TLS from the start, the second is plain and also serves the readiness
  // check. Both change with each start attempt.
  std::uint16_t port = 0, plain_port = 0;
  pid_t pid = -1;
  std::unique_ptr<TokenCheck> token_check;
  std::string extra_anchor;

  fs::path conf() const { return root / "dovecot.conf"; }
  // Also reached when the constructor fails half-way: no Dovecot and no folder is left behind.
  ~Impl() {
    // The server goes first, as it may still ask the token check and write into the folder.
    stop();
    token_check.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // Writes the files a start needs. It reads the port of the token check and both server ports, so
  // these must be set before.
  void write_config(const std::string& user, const std::string& group) {
    std::ofstream passwd(root / "passwd");
    passwd << kUser << ":{PLAIN}" << kPassword << "\n";
    std::ofstream oauth(root / "oauth2.conf");
    // The attribute names are the ones TokenCheck puts in its JSON reply: "active" must be true,
    // and "email" names the account.
    oauth << "introspection_mode = post\n"
          << "introspection_url = http://127.0.0.1:" << token_check->port() << "/introspect\n"
          << "force_introspection = yes\n"
          << "username_attribute = email\n"
          << "active_attribute = active\n"
          << "active_value = true\n";
    std::ofstream c(conf());
    const std::string r = root.string();
    // Dovecot's internal and login users are set to one account, so that the server can also run
    // without root. With the failure delay at 0 a refused sign-in is answered at once. The policy
    // lines are there only when attempts are to be counted, and then lead to the same responder as
    // the token questions.
    c << "base_dir = " << r << "/run\n"
      << "state_dir = " << r << "/state\n"
      << "log_path = " << r << "/dovecot.log\n"
      << "protocols = imap lmtp\n"
      << "listen = 127.0.0.1\n"
      << "ssl = required\n"
      << "ssl_cert = <" << r << "/cert.pem\n"
      << "ssl_key = <" << r << "/key.pem\n"
      << "default_internal_user = " << user << "\n"
      << "default_internal_group = " << group << "\n"
      << "default_login_user = " << user << "\n"
      << "auth_failure_delay = 0\n"
      << (options.count_sign_in_attempts
              ? "auth_policy_server_url = http://127.0.0.1:" + std::to_string(token_check->port()) +
                    "/policy\nauth_policy_hash_nonce = taveno-test\nauth_policy_check_after_auth = no\n"
                    "auth_policy_report_after_auth = no\n"
              : std::string())
      << (options.imap_capability ? "imap_capability = " + *options.imap_capability + "\n" : std::string())
      << "auth_mechanisms = " << options.auth_mechanisms << "\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << r
      << "/passwd\n  mechanisms = plain login\n}\n"
      << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " << r
      << "/oauth2.conf\n}\n"
      << "userdb {\n  driver = static\n  args = uid=" << user << " gid=" << group
      << " allow_all_users=yes home=" << r << "/home/%u\n}\n"
      << "mail_location = maildir:" << r << "/mail/%u:LAYOUT=fs\n";
    if (!options.folders_without_expunge.empty()) {
      // Every right but "e" (expunge) for the owner, and without "t" (the \Deleted mark) when
      // asked.
      std::ofstream acl(root / "global-acl");
      for (const std::string& folder : options.folders_without_expunge)
        acl << folder << (options.without_deleted_mark ? " owner lrwsipkxa\n" : " owner lrwstipkxa\n");
      c << "mail_plugins = $mail_plugins acl\n"
        << "plugin {\n  acl = vfile:" << r << "/global-acl\n}\n";
    }
    c << "namespace inbox {\n  inbox = yes\n  separator = /\n";
    // The name "Sent" gives a mailbox Sent marked \Sent, which Dovecot creates by itself.
    for (const std::string& use : options.special_folders)
      c << "  mailbox " << use << " {\n    special_use = \\" << use << "\n    auto = create\n  }\n";
    // Closes the inbox namespace. The high connection limit matters because the clients of a test
    // all come from one address and one user. commands() reads the raw logs switched on here.
    c << "}\n"
      << "protocol imap {\n  mail_max_userip_connections = 1000\n"
      << "  rawlog_dir = " << r << "/rawlog\n";
    if (options.imap_max_line_length)
      c << "  imap_max_line_length = " << *options.imap_max_line_length << "\n";
    c << "}\n";
    // The empty chroot lines turn off the change of root directory, which needs root rights. Both
    // listeners sit in this one service.
    c << "service imap-login {\n  chroot =\n"
      << "  inet_listener imap {\n    port = " << plain_port << "\n  }\n"
      << "  inet_listener imaps {\n    port = " << port << "\n    ssl = yes\n  }\n}\n"
      << "postmaster_address = postmaster@example.test\n"
      << "service lmtp {\n  unix_listener lmtp {\n    mode = 0666\n  }\n}\n"
      << "service anvil {\n  chroot =\n}\n"
      << "service stats {\n  chroot =\n}\n";
  }

  // One attempt to start. The ports are chosen anew and the configuration is rewritten with them.
  // False means that the server was not ready in time, and the constructor then tries again.
  bool start_once(const std::string& user, const std::string& group, uid_t uid, gid_t gid) {
    port = free_loopback_port();
    plain_port = free_loopback_port();
    write_config(user, group);
    // Under root the files just written belong to root and are handed to the account Dovecot runs
    // as. The first failure ends the loop, since the rest would fail alike.
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (chown(entry.path().c_str(), uid, gid) != 0) break;
    if (chown(root.c_str(), uid, gid) != 0) {
      // Not root: the folder is ours already.
    }
    // The -F switch keeps Dovecot in the foreground, so this pid stays that of the master process
    // which stop() ends.
    pid = spawn_server_process({"dovecot", "-F", "-c", conf().string()}, root / "stdout.log");
    return wait_server_ready(pid, std::chrono::seconds(60), [&] { return greets_ready(plain_port); });
  }

  void stop() { stop_server_process(pid); }
};

Dovecot::Dovecot(DovecotOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  // mkdtemp writes the final name over the X characters in place, hence a string of its own to
  // write to.
  std::string tmpl = (fs::temp_directory_path() / "taveno-dovecot-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder for Dovecot");
  m.root = tmpl;
  for (const char* sub : {"run", "state", "mail", "home", "rawlog"}) fs::create_directories(m.root / sub);
  // mkdtemp leaves the folder open to its owner alone. These rights, 0755, let another account
  // enter and read, as needed when root starts the server for an unprivileged user.
  fs::permissions(m.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  TestCert cert;
  // The faulty certificates have one defect each. OtherName comes from the test CA but names
  // another host; Expired comes from a CA made known to the client, so only the date is wrong;
  // UntrustedCa is valid in name and date, but its CA is given to nobody.
  switch (m.options.cert) {
    case DovecotCert::Loopback:
      cert = TestCa::instance().issue_loopback();
      break;
    case DovecotCert::OtherName:
      cert = TestCa::instance().issue({"mail.other.example"});
      break;
    case DovecotCert::Expired:
      cert = leaf_from_own_ca(true, m.extra_anchor);
      net::add_trust_anchor_pem(m.extra_anchor);
      break;
    case DovecotCert::UntrustedCa: {
      std::string unused;
      cert = leaf_from_own_ca(false, unused);
      break;
    }
  }
  std::ofstream(m.root / "cert.pem") << cert.cert_pem;
  std::ofstream(m.root / "key.pem") << cert.key_pem;
  // Must exist before the first start attempt, because write_config puts its port into the files.
  m.token_check = std::make_unique<TokenCheck>();

  // Dovecot refuses mail access as root: under root the mail belongs to an unprivileged account.
  std::string user = "nobody", group_name = "nogroup";
  // Fallback ids for when the account lookup under root finds no such user.
  uid_t uid = 65534;
  gid_t gid = 65534;
  // Without root Dovecot cannot switch accounts, so everything runs as the user of the test.
  if (getuid() != 0) {
    passwd* pw = getpwuid(getuid());
    struct group* gr = getgrgid(getgid());
    user = pw ? pw->pw_name : "nobody";
    group_name = gr ? gr->gr_name : user;
    uid = getuid();
    gid = getgid();
  } else if (passwd* pw = getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    if (struct group* gr = getgrgid(gid)) group_name = gr->gr_name;
  }
  // A port picked free may be taken by a parallel test before Dovecot binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (m.start_once(user, group_name, uid, gid)) {
      // Gives tests a folder with a non-ASCII name. In IMAP's modified UTF-7 it reads
      // "Entw&APw-rfe".
      ProcessResult made = doveadm({"mailbox", "create", "-u", kUser, "Entwürfe"});
      if (made.status != 0) throw std::runtime_error("doveadm mailbox create failed: " + made.output);
      return;
    }
  throw std::runtime_error("Dovecot did not start:\n" + log());
}

Dovecot::~Dovecot() {
  // Prints the log while it still exists: impl_, whose destructor removes the folder, is destroyed
  // after this body.
  if (::testing::Test::HasFailure()) std::cerr << "---- Dovecot log ----\n" << log() << "---- end ----\n";
}

std::uint16_t Dovecot::port() const {
  return impl_->port;
}
std::uint16_t Dovecot::plain_port() const {
  return impl_->plain_port;
}
std::string Dovecot::lmtp_socket() const {
  // Dovecot places the listener named "lmtp" in its base_dir, which is the run folder here.
  return (impl_->root / "run" / "lmtp").string();
}
const std::string& Dovecot::user() {
  return kUser;
}
const std::string& Dovecot::outside_user() {
  return kOutside;
}
const std::string& Dovecot::password() {
  return kPassword;
}
const std::string& Dovecot::good_token() {
  return kGoodToken;
}
int Dovecot::token_checks() const {
  return impl_->token_check->checks();
}
int Dovecot::sign_in_attempts() const {
  return impl_->token_check->sign_in_attempts();
}

ProcessResult Dovecot::doveadm(const std::vector<std::string>& args, const std::string& input) const {
  // Naming the generated configuration makes doveadm work on this server's mail rather than on
  // that of a Dovecot installed on the machine.
  std::vector<std::string> argv{"doveadm", "-c", impl_->conf().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

void Dovecot::save(const std::string& folder, const std::string& message, const std::string& flags) const {
  ProcessResult r = doveadm({"save", "-u", kUser, "-m", folder}, message);
  if (r.status != 0) throw std::runtime_error("doveadm save failed: " + r.output);
  if (!flags.empty()) {
    // The last UID listed is taken for the message just saved, so nothing else should deliver to
    // the folder between the two commands.
    auto all = uids(folder);
    ProcessResult f =
        doveadm({"flags", "add", "-u", kUser, flags, "mailbox", folder, "uid", std::to_string(all.back())});
    if (f.status != 0) throw std::runtime_error("doveadm flags failed: " + f.output);
  }
}

// Sends all messages over one connection in a single write, which spares a doveadm process for
// each. One deadline of 60 seconds covers the whole exchange, and any reply other than OK throws.
void Dovecot::append_all(const std::string& folder, const std::vector<std::string>& messages,
                         const std::string& flags) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  net::TlsStream s;
  s.connect("127.0.0.1", impl_->port, true, deadline);
  // Skips untagged lines and replies with other tags. The space after the tag keeps "s1" from
  // matching a reply to "s10".
  auto expect_tagged = [&](const std::string& tag) {
    for (;;) {
      std::string line = s.read_line(1 << 20, deadline);
      if (line.rfind(tag + " ", 0) != 0) continue;
      if (line.rfind(tag + " OK", 0) != 0) throw std::runtime_error("harness IMAP step failed: " + line);
      return;
    }
  };
  s.read_line(1 << 20, deadline);
  s.write("s0 LOGIN \"" + kUser + "\" \"" + kPassword + "\"\r\n", deadline);
  expect_tagged("s0");
  std::string batch;
  // The "+" in the literal size lets the text follow without waiting for the server's go-ahead.
  // Message "hello" for INBOX without flags becomes s1 APPEND "INBOX" {5+}, a line break, hello
  // and another line break. The size counts bytes.
  for (std::size_t i = 0; i < messages.size(); ++i)
    batch += "s" + std::to_string(i + 1) + " APPEND \"" + folder + "\" " +
             (flags.empty() ? "" : "(" + flags + ") ") + "{" + std::to_string(messages[i].size()) + "+}\r\n" +
             messages[i] + "\r\n";
  s.write(batch, deadline);
  // Replies are awaited in the order sent, because expect_tagged throws away any line with a tag
  // it does not look for.
  for (std::size_t i = 0; i < messages.size(); ++i) expect_tagged("s" + std::to_string(i + 1));
  s.write("s9999999 LOGOUT\r\n", deadline);
  s.close();
}

std::vector<std::pair<std::uint32_t, std::string>> Dovecot::all_flags(const std::string& folder) const {
  ProcessResult r = doveadm({"fetch", "-u", kUser, "uid flags", "mailbox", folder, "all"});
  if (r.status != 0) throw std::runtime_error("doveadm fetch failed: " + r.output);
  std::vector<std::pair<std::uint32_t, std::string>> out;
  std::istringstream lines(r.output);
  // A "uid: " line opens an entry and the "flags: " line after it fills that entry in, so the
  // fetch must name uid first. "uid: 12" followed by "flags: \Seen" gives the pair of 12 and
  // \Seen.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("uid: ", 0) == 0)
      out.emplace_back(static_cast<std::uint32_t>(std::stoul(line.substr(5))), "");
    if (line.rfind("flags: ", 0) == 0 && !out.empty()) out.back().second = line.substr(7);
  }
  return out;
}

std::vector<std::uint32_t> Dovecot::uids(const std::string& folder, const std::string& query,
                                         const std::string& of_user) const {
  std::vector<std::string> args{"fetch", "-u", of_user, "uid", "mailbox", folder};
  // doveadm takes each search word as an argument of its own. The query is split at white space,
  // so a quoted phrase with a space in it would not stay together.
  std::istringstream q(query);
  for (std::string word; q >> word;) args.push_back(word);
  ProcessResult r = doveadm(args);
  if (r.status != 0) throw std::runtime_error("doveadm fetch failed: " + r.output);
  std::vector<std::uint32_t> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("uid: ", 0) == 0) out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(5))));
  return out;
}

std::string Dovecot::flags(const std::string& folder, std::uint32_t uid) const {
  ProcessResult r = doveadm({"fetch", "-u", kUser, "flags", "mailbox", folder, "uid", std::to_string(uid)});
  if (r.status != 0) throw std::runtime_error("doveadm fetch failed: " + r.output);
  std::string out = r.output;
  // Leaves only the flags, separated by spaces; a message without any gives an empty string.
  if (out.rfind("flags: ", 0) == 0) out = out.substr(7);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string Dovecot::text(const std::string& folder, std::uint32_t uid, const std::string& of_user) const {
  ProcessResult r =
      doveadm({"-f", "pager", "fetch", "-u", of_user, "text", "mailbox", folder, "uid", std::to_string(uid)});
  if (r.status != 0) throw std::runtime_error("doveadm fetch failed: " + r.output);
  return r.output;
}

// Reads the file anew on each call. If it does not exist yet, the result is empty.
std::string Dovecot::log() const {
  std::ifstream in(impl_->root / "dovecot.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Dovecot::commands() const {
  // One "<start second>.<pid>.in" file per session, read in the order of their names.
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code given, a missing folder yields no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(impl_->root / "rawlog", ec))
    if (entry.path().extension() == ".in") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Each line begins with the time it arrived ("1797374583.079725 a2 LIST ...").
      const std::size_t space = line.find(' ');
      // The prefix is cut only if it consists of digits and dots up to the first space. A line
      // starting "a2 LIST" has a letter at once and stays whole.
      if (space != std::string::npos && line.find_first_not_of("0123456789.") == space)
        line.erase(0, space + 1);
      lines.push_back(line);
    }
  }
  return lines;
}

// Counts the sign-ins that succeeded, by their line in the log. Unlike sign_in_attempts() it needs
// no option, but it sees only what Dovecot has logged so far.
int Dovecot::sign_ins() const {
  const std::string text = log();
  int n = 0;
  for (std::size_t at = text.find("imap-login: Info: Login: "); at != std::string::npos;
       at = text.find("imap-login: Info: Login: ", at + 1))
    ++n;
  return n;
}

// The Message-ID is a hash of subject and date, so two messages alike in both share one id even if
// their bodies differ. Subject and date go into the headers as given, without encoding.
std::string sample_message(const std::string& subject, const std::string& date, const std::string& body) {
  return "From: Bob <bob@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>{}(subject + date)) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
         "\r\n";
}

}  // namespace taveno::testkit

// ---- scripted server ----

namespace taveno::testkit {
namespace {

// Port 0 lets the kernel pick a free port and bind it in one step, so no other process can take it
// in between. The caller owns the descriptor returned.
int listen_loopback(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for `fd` to become readable while `stop` stays false; false when stopped.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // Short waits bound how long a stop goes unnoticed. A hang-up or socket error also counts as
    // readable; the read that follows then reports it.
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, 50);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

SSL_CTX* server_context(const TestCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references to certificate and key, so both are released here. The
  // caller frees the context.
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  return ctx;
}

}  // namespace

ScriptStep expect_line(std::string line) {
  return {ScriptStep::Kind::Expect, std::move(line)};
}
ScriptStep send_bytes(std::string bytes) {
  return {ScriptStep::Kind::Send, std::move(bytes)};
}
// After this step the connection stays open and silent until the server object is destroyed.
ScriptStep stall() {
  return {ScriptStep::Kind::Stall, {}};
}
ScriptStep close_connection() {
  return {ScriptStep::Kind::Close, {}};
}
ScriptStep refuse_other_connections() {
  return {ScriptStep::Kind::RefuseOthers, {}};
}

// State shared by the test and the one server thread. `mu` guards `received` and `mismatch`, which
// tests may read while the script runs; the two flags are atomic. The remaining members are set
// before the thread starts and then belong to it until it is joined.
struct ScriptedImapServer::Impl {
  std::vector<ScriptStep> steps;
  bool tls = true;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  mutable std::mutex mu;
  std::vector<std::string> received;
  std::string mismatch;
  std::thread thread;

  // Connection state of the one client.
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;

  // False for an ended connection, a read error and a stop alike; the caller treats them all as
  // the end of input.
  bool read_more() {
    if (!wait_readable(fd, stop)) return false;
    char chunk[4096];
    int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::read(fd, chunk, sizeof chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Looks in the buffer first, then in OpenSSL, then at the socket. When "a1 NOOP\r\na2 LO" has
  // arrived, the line is "a1 NOOP" and "a2 LO" stays in buf for the next call.
  bool read_line(std::string& line) {
    for (;;) {
      std::size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      // With TLS, decrypted bytes may wait inside OpenSSL while the socket looks idle.
      if (ssl && SSL_pending(ssl) > 0) {
        char chunk[4096];
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (!read_more()) return false;
    }
  }

  void send(const std::string& bytes) {
    if (ssl)
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    else {
      ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
      (void)ignored;
    }
  }

  // Serves the first client only and plays the steps in order until one closes the connection,
  // stalls or does not match.
  void run() {
    if (!wait_readable(listen_fd, stop)) return;
    fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    if (tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        std::lock_guard lock(mu);
        // A set mismatch also ends the step loop before its first step.
        mismatch = "TLS handshake failed";
      }
    }
    for (const ScriptStep& step : steps) {
      if (!mismatch.empty()) break;
      if (step.kind == ScriptStep::Kind::Send) send(step.text);
      if (step.kind == ScriptStep::Kind::Close) break;
      // With the listening socket closed, the system refuses further connections while this one
      // goes on. The -1 tells the destructor that nothing is left to close.
      if (step.kind == ScriptStep::Kind::RefuseOthers && listen_fd >= 0) {
        close(listen_fd);
        listen_fd = -1;
      }
      if (step.kind == ScriptStep::Kind::Stall) {
        // Set before the wait, so that wait_done() returns while the connection is still held
        // open.
        done = true;
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      if (step.kind == ScriptStep::Kind::Expect) {
        std::string line;
        // Reads before it takes the lock, or a test asking for received() would hang as long as
        // the client is silent.
        bool ok = read_line(line);
        std::lock_guard lock(mu);
        if (!ok) {
          mismatch = "connection ended while expecting: " + step.text;
          break;
        }
        // The wrong line is recorded as well, so received() shows what came instead.
        received.push_back(line);
        if (line != step.text) mismatch = "expected \"" + step.text + "\", got \"" + line + "\"";
      }
    }
    // Anything the client still sends is recorded, so a test can see lines that should not exist.
    if (!stop.load()) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      std::string line;
      while (std::chrono::steady_clock::now() < until && buf.find("\r\n") != std::string::npos &&
             read_line(line)) {
        std::lock_guard lock(mu);
        received.push_back(line);
      }
    }
    done = true;
    if (ssl) {
      // No TLS close notice is sent first, so the client sees the TCP connection end without one.
      SSL_free(ssl);
      ssl = nullptr;
    }
    close(fd);
    fd = -1;
  }
};

ScriptedImapServer::ScriptedImapServer(std::vector<ScriptStep> steps, bool tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->steps = std::move(steps);
  impl_->tls = tls;
  // Context and listening socket are ready before the thread starts, so a client may connect as
  // soon as the constructor returns.
  if (tls) impl_->ctx = server_context(TestCa::instance().issue_loopback());
  impl_->listen_fd = listen_loopback(impl_->port);
  impl_->thread = std::thread([this] {
    block_broken_pipe_on_this_thread();
    impl_->run();
  });
}

ScriptedImapServer::~ScriptedImapServer() {
  // Both the socket waits and the stall look at this flag. Only after the join may listen_fd be
  // read here, as the script can change it.
  impl_->stop = true;
  impl_->thread.join();
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::uint16_t ScriptedImapServer::port() const {
  return impl_->port;
}

std::vector<std::string> ScriptedImapServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t ScriptedImapServer::commands() const {
  // Takes no lock of its own: received() locks the same mutex, which cannot be locked twice by one
  // thread.
  return received().size();
}

std::string ScriptedImapServer::mismatch() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mismatch;
}

// Gives up after ten seconds without an error, so a test still has to look at mismatch() and
// received().
void ScriptedImapServer::wait_done() const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ---- freezable proxy ----

struct FreezableProxy::Impl {
  std::uint16_t target = 0;
  std::uint16_t port = 0;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> refusing{false};
  std::mutex mu;
  // One client connection and its connection to the target, shared by the list and its pump
  // thread. The flags are atomic as the pump reads them without `mu`; freeze_after is set before
  // the pump starts. Links stay listed after they end, so their byte count can still be read.
  struct Link {
    int client, upstream;
    std::atomic<bool> frozen{false};
    std::atomic<bool> cut{false};
    std::atomic<std::size_t> server_bytes{0};
    std::size_t freeze_after = SIZE_MAX;
  };
  std::size_t arm_next = SIZE_MAX;  // under mu
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void pump(std::shared_ptr<Link> link) {
    char chunk[16384];
    while (!stop.load() && !link->cut.load()) {
      // A frozen link keeps both sockets open and reads nothing, so each side meets silence
      // instead of an end. Only a cut or the destructor gets it out of this state.
      if (link->frozen.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{link->client, POLLIN, 0}, {link->upstream, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      // Asks again, since a freeze or a cut may have come during the poll.
      if (link->frozen.load() || link->cut.load()) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors lead to the read too, which then returns no data and ends the link.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? link->client : link->upstream, to = i == 0 ? link->upstream : link->client;
        ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n <= 0) {
          link->cut = true;
          break;
        }
        if (i == 1) {
          // fetch_add gives the count before this chunk. With a limit of 100 and 90 bytes passed,
          // a chunk of 20 makes 110: the link freezes and the whole chunk is held back, so the
          // client has 90 bytes. A chunk that reaches exactly 100 still goes through.
          const std::size_t sent = link->server_bytes.fetch_add(static_cast<std::size_t>(n));
          if (sent + static_cast<std::size_t>(n) > link->freeze_after) {
            link->frozen = true;
            break;
          }
        }
        // One write may take only part of the chunk, so the rest is sent in further rounds.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, chunk + off, static_cast<std::size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
    }
    // Shuts down without closing. The descriptors stay valid for cut(), which may use them from
    // another thread; the destructor closes them.
    shutdown(link->client, SHUT_RDWR);
    shutdown(link->upstream, SHUT_RDWR);
  }

  void accept_loop() {
    while (wait_readable(listen_fd, stop)) {
      int c = accept(listen_fd, nullptr, nullptr);
      if (c < 0) continue;
      // The client does get a connection, but it ends at once, before the target is contacted.
      if (refusing.load()) {
        close(c);
        continue;
      }
      int up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target);
      if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(up);
        close(c);
        continue;
      }
      auto link = std::make_shared<Link>();
      link->client = c;
      link->upstream = up;
      std::lock_guard lock(mu);
      // The armed limit is used up by this connection, and the next one is unlimited again. Taking
      // the lock before setting it keeps link and limit together.
      link->freeze_after = std::exchange(arm_next, SIZE_MAX);
      links.push_back(link);
      threads.emplace_back([this, link] { pump(link); });
    }
  }
};

FreezableProxy::FreezableProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->listen_fd = listen_loopback(impl_->port);
  impl_->acceptor = std::thread([this] {
    block_broken_pipe_on_this_thread();
    impl_->accept_loop();
  });
}

FreezableProxy::~FreezableProxy() {
  impl_->stop = true;
  // Once the acceptor has ended, no link or thread can be added, so both lists can be walked
  // without the lock. Sockets are closed only after their pumps are done.
  impl_->acceptor.join();
  for (std::thread& t : impl_->threads) t.join();
  for (auto& link : impl_->links) {
    close(link->client);
    close(link->upstream);
  }
  close(impl_->listen_fd);
}

std::uint16_t FreezableProxy::port() const {
  return impl_->port;
}

void FreezableProxy::freeze() {
  // Reaches the links open now; later connections flow freely. A chunk a pump has already read may
  // still be delivered.
  std::lock_guard lock(impl_->mu);
  for (auto& link : impl_->links) link->frozen = true;
}

void FreezableProxy::freeze_next_after(std::size_t server_bytes) {
  std::lock_guard lock(impl_->mu);
  // Applies to the next connection that reaches the target, and replaces a limit armed earlier but
  // not yet used.
  impl_->arm_next = server_bytes;
}

std::size_t FreezableProxy::last_server_bytes() const {
  std::lock_guard lock(impl_->mu);
  // Counts for the newest link what was read from the server, including a chunk held back by a
  // freeze. A test can measure one run this way and choose a limit for the next.
  return impl_->links.empty() ? 0 : impl_->links.back()->server_bytes.load();
}

void FreezableProxy::cut() {
  std::lock_guard lock(impl_->mu);
  for (auto& link : impl_->links) {
    // The flag ends the pump, even a frozen one, while the shutdowns let both sides see the end
    // without waiting for it.
    link->cut = true;
    shutdown(link->client, SHUT_RDWR);
    shutdown(link->upstream, SHUT_RDWR);
  }
}

void FreezableProxy::stop() {
  // Concerns new connections only; links already open go on.
  impl_->refusing = true;
}

}  // namespace taveno::testkit
