/*
 * Provides two SMTP servers for mail tests. FakeSmtpServer plays a scripted dialogue on a thread
 * inside the test process: run accepts a client, session answers it line by line as the options
 * say, and a thrown Closed ends the session from any depth. SmtpRelay starts a Python script as a
 * child process, waits until it reports ready, and learns what was accepted from the .eml and
 * .rcpt files in a spool folder. Both get their certificates from the test CA.
 */
#include "smtp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dovecot.hpp"
#include "test_ca.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include "support/build_paths.hpp"
#include "support/loopback_port.hpp"

namespace taveno::testkit {
namespace {

// The memory BIOs read from cert's strings without copying them, so cert must outlive the parsing.
// The context takes its own references to the certificate and key, which is why both are freed
// here.
SSL_CTX* make_server_context() {
  TestCert cert = TestCa::instance().issue_loopback();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  if (!ctx || !x || !k || SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, k) != 1)
    throw std::runtime_error("fake SMTP server: could not load its certificate");
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

// Thrown to leave a session from any depth: the client has gone, the server is stopping or the
// script ends here. The catch in run turns it into a normal end of the connection.
struct Closed {};

}  // namespace

// The mutex guards commands, messages and connections, which the test reads while the server
// thread writes. The options, ctx, listen_fd and port are set before the thread starts. The fields
// fd, ssl and buf belong to the server thread alone and describe the one client being served.
struct FakeSmtpServer::Impl {
  FakeSmtpOptions options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<std::string> messages;
  int connections = 0;

  // One client connection.
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;

  // Bytes that OpenSSL has already decrypted no longer show up in poll, so they are asked for
  // first. The 50 ms poll lets the loop notice stopping soon. A hang-up also counts as readable;
  // the read after it then finds the end.
  bool wait_readable() {
    while (!stopping.load()) {
      if (ssl && SSL_pending(ssl) > 0) return true;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void fill() {
    if (!wait_readable()) throw Closed{};
    char chunk[4096];
    int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
    if (n <= 0) throw Closed{};
    buf.append(chunk, static_cast<std::size_t>(n));
  }

  // Returns one line without its CRLF. Whatever came after it stays in buf, so several commands
  // sent in one packet are handed out one by one.
  std::string read_line() {
    for (;;) {
      std::size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return line;
      }
      fill();
    }
  }

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL covers the plain socket. SSL_write has no such flag and relies on SIGPIPE being
    // blocked on this thread.
    int n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) throw Closed{};
  }

  void start_tls() {
    // Stored in the field before the handshake, so run frees it even when the handshake fails.
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) throw Closed{};
  }

  // Holds the connection open in silence until the destructor sets stopping, then throws so that
  // the session doesn't carry on.
  void stall() {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw Closed{};
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> g(mutex);
    commands.push_back(line);
  }

  // Compares without regard to the line's case; word itself must be given in upper case.
  static bool starts(const std::string& line, const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (line.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
    return true;
  }

  // A true tls lists the configured extensions; session passes it for plain transport too, which
  // has no later step to reveal them. Otherwise at most STARTTLS is offered. All lines but the
  // last carry a hyphen: extensions SIZE and 8BITMIME give "250-fake.test greets you", "250-SIZE",
  // "250 8BITMIME".
  void ehlo_reply(bool tls) {
    std::vector<std::string> lines{"fake.test greets you"};
    if (tls) {
      for (const auto& e : options.extensions) lines.push_back(e);
    } else if (options.offer_starttls) {
      lines.push_back("STARTTLS");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
      out += "250" + std::string(i + 1 < lines.size() ? "-" : " ") + lines[i] + "\r\n";
    send(out);
  }

  void session() {
    bool tls = options.transport == SmtpTransport::ImplicitTls;
    if (tls) start_tls();
    if (options.stall == SmtpStall::AfterAccept) stall();
    send(options.greeting + "\r\n");
    // A greeting outside the 2xx range turns the client away. One more line is awaited, without
    // recording it, so the client can read the greeting before the connection closes.
    if (options.greeting.rfind("2", 0) != 0) {
      read_line();
      throw Closed{};
    }
    for (;;) {
      std::string line = read_line();
      record(line);
      if (starts(line, "EHLO") || starts(line, "HELO")) {
        ehlo_reply(tls || options.transport == SmtpTransport::Plain);
      } else if (starts(line, "STARTTLS")) {
        // The extra reply goes out in the same write as the 220, so it is still plain text and
        // precedes the handshake.
        send("220 go ahead\r\n" + options.after_starttls_reply);
        // Drops plain text already read after the STARTTLS line, so it can't be taken for commands
        // sent under TLS.
        buf.clear();
        start_tls();
        tls = true;
        if (options.stall == SmtpStall::AfterStartTls) stall();
      } else if (starts(line, "AUTH")) {
        if (options.stall == SmtpStall::AfterAuth) stall();
        if (starts(line, "AUTH LOGIN")) {
          send("334 VXNlcm5hbWU6\r\n");
          // The client's answers are logged as they came, so AUTH LOGIN leaves three entries in
          // commands.
          record(read_line());
          send("334 UGFzc3dvcmQ6\r\n");
          record(read_line());
        } else if (starts(line, "AUTH XOAUTH2") && !options.xoauth2_challenge.empty()) {
          send(options.xoauth2_challenge + "\r\n");
          record(read_line());
        }
        // No credentials are checked: auth_refusal alone decides, and an empty one means success.
        send(options.auth_refusal.empty() ? "235 2.7.0 accepted\r\n" : options.auth_refusal + "\r\n");
      } else if (starts(line, "MAIL FROM:")) {
        send("250 2.1.0 ok\r\n");
      } else if (starts(line, "RCPT TO:")) {
        if (!options.refuse_rcpt.empty() && line.find("<" + options.refuse_rcpt + ">") != std::string::npos)
          send((options.rcpt_refusal.empty() ? "550 5.1.1 <" + options.refuse_rcpt + "> no such user"
                                             : options.rcpt_refusal) +
               "\r\n");
        else
          send("250 2.1.5 ok\r\n");
      } else if (starts(line, "DATA")) {
        send("354 go ahead\r\n");
        if (options.stall == SmtpStall::InData) stall();
        std::string data;
        for (;;) {
          std::string l = read_line();
          // A lone dot ends the mail. Otherwise one leading dot is removed, undoing the client's
          // dot-stuffing: "..hi" is stored as ".hi".
          if (l == ".") break;
          if (!l.empty() && l[0] == '.') l.erase(0, 1);
          data += l + "\r\n";
        }
        {
          std::lock_guard<std::mutex> g(mutex);
          // Stored before the reply, so a client that has seen the 250 finds its mail in
          // messages(). With close_after_data the mail is kept although the client gets no answer.
          messages.push_back(std::move(data));
        }
        if (options.close_after_data) throw Closed{};
        send("250 2.0.0 queued\r\n");
      } else if (starts(line, "QUIT")) {
        send("221 bye\r\n");
        throw Closed{};
      } else if (starts(line, "RSET") || starts(line, "NOOP")) {
        send("250 ok\r\n");
      } else {
        send("500 unknown command\r\n");
      }
    }
  }

  // Serves one client at a time; others wait in the listen queue until the current session ends.
  // Both ssl and buf are reset between clients so that nothing carries over.
  void run() {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> g(mutex);
        ++connections;
      }
      buf.clear();
      try {
        session();
      } catch (const Closed&) {
      }
      if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
      }
      ::close(fd);
      fd = -1;
    }
  }
};

FakeSmtpServer::FakeSmtpServer(FakeSmtpOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.ctx = make_server_context();
  m.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below. The socket
  // already listens before the thread starts, so a client can connect as soon as the constructor
  // returns.
  addr.sin_port = 0;
  if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m.listen_fd, 8) != 0)
    throw std::runtime_error("fake SMTP server: could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m.port = ntohs(addr.sin_port);
  m.thread = std::thread([&m] {
    block_broken_pipe_on_this_thread();
    m.run();
  });
}

// The thread uses the listening socket and the TLS context, so it is joined before either is
// released.
FakeSmtpServer::~FakeSmtpServer() {
  impl_->stopping.store(true);
  impl_->thread.join();
  ::close(impl_->listen_fd);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t FakeSmtpServer::port() const {
  return impl_->port;
}
int FakeSmtpServer::connections() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->connections;
}
std::vector<std::string> FakeSmtpServer::commands() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->commands;
}
std::vector<std::string> FakeSmtpServer::messages() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->messages;
}

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

struct SmtpRelay::Impl {
  std::filesystem::path dir;
  std::uint16_t starttls = 0, tls = 0;
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;

  // Starts the server with `args`; true once it said it is ready. On false nothing is left running.
  bool start(std::vector<std::string> args) {
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0) throw std::runtime_error("SMTP relay: no pipe");
    if (::pipe(out_pipe) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw std::runtime_error("SMTP relay: no pipe");
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd = in_pipe[1];
    // The read end stays open while the server runs, so its later output never meets a closed pipe.
    stdout_fd = out_pipe[0];
    std::string line;
    char c;
    pollfd p{stdout_fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads a byte at a time until the text contains "ready". The short poll lets the 20 s limit
    // be checked while the server is silent, and a server that exits ends the loop at once through
    // end of file.
    while (line.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 100) > 0) {
        if (::read(stdout_fd, &c, 1) != 1) break;
        line += c;
      }
    }
    if (line.find("ready") != std::string::npos) return true;
    // Also resets pid and both descriptors, leaving the Impl fit for another attempt.
    stop();
    return false;
  }

  // Closes the server's input, which ends it; one that does not end in five seconds is killed.
  void stop() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    // Fifty checks 100 ms apart make up the five seconds.
    for (int i = 0; i < 50 && pid > 0; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    // Closed after the process has been reaped, so the server can still write while it shuts down.
    if (stdout_fd >= 0) ::close(stdout_fd);
    stdout_fd = -1;
  }

  // The accepted mails in the order the server took them: N.eml appears last, once the mail is
  // in Dovecot and its envelope written.
  std::vector<std::filesystem::path> accepted() const {
    // Sorted by number, since as text 10.eml would come before 9.eml. The stem of each .eml file
    // must begin with a number, or std::stol throws.
    std::vector<std::pair<long, std::filesystem::path>> numbered;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "spool"))
      if (entry.path().extension() == ".eml")
        numbered.emplace_back(std::stol(entry.path().stem().string()), entry.path());
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::filesystem::path> out;
    for (auto& [n, path] : numbered) out.push_back(std::move(path));
    return out;
  }
};

SmtpRelay::SmtpRelay(const Dovecot& dovecot, SmtpRelayOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  char pattern[] = "/tmp/taveno-smtp-XXXXXX";
  m.dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(m.dir / "spool");
  TestCert cert = TestCa::instance().issue({options.address, "localhost"});
  std::ofstream(m.dir / "cert.pem") << cert.cert_pem;
  std::ofstream(m.dir / "key.pem") << cert.key_pem;
  // The ports are picked free here and bound by the server a moment later; another test on the
  // machine can take one in between (as a listener or as a connection's own port), and then the
  // server cannot start. So a start that fails is tried again on other ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    m.starttls = free_loopback_port();
    // A tls_port set by the test is kept for all attempts; then only the STARTTLS port changes
    // between them.
    m.tls = options.tls_port ? options.tls_port : free_loopback_port();
    if (m.start({"/usr/bin/python3", TAVENO_SMTP_RELAY_SCRIPT, (m.dir / "cert.pem").string(),
                 (m.dir / "key.pem").string(), (m.dir / "spool").string(), Dovecot::user(),
                 Dovecot::password(), std::to_string(m.starttls), std::to_string(m.tls),
                 options.smtputf8 ? "smtputf8" : "ascii", options.address, dovecot.lmtp_socket(),
                 Dovecot::outside_user()}))
      return;
  }
  throw std::runtime_error("SMTP relay did not start");
}

SmtpRelay::~SmtpRelay() {
  // The server writes into the spool folder, so it has to end before the folder is removed.
  impl_->stop();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->dir, ignored);
}

std::uint16_t SmtpRelay::starttls_port() const {
  return impl_->starttls;
}
std::uint16_t SmtpRelay::tls_port() const {
  return impl_->tls;
}
// The .rcpt file beside each mail holds the sender on its first line and one recipient on each
// line after it. A mail from a to b and c therefore gives two deliveries with the same message.
std::vector<SmtpDelivery> SmtpRelay::deliveries() const {
  std::vector<SmtpDelivery> out;
  for (const auto& eml : impl_->accepted()) {
    const std::string message = slurp(eml);
    std::istringstream envelope(slurp(std::filesystem::path(eml).replace_extension(".rcpt")));
    std::string from, to;
    std::getline(envelope, from);
    while (std::getline(envelope, to))
      if (!to.empty()) out.push_back({from, to, message});
  }
  return out;
}
// Counts mails, not recipients: one mail to two people is 1 here and 2 in deliveries().
std::size_t SmtpRelay::accepted() const {
  return impl_->accepted().size();
}
// Here n counts deliveries, one per recipient. After 20 s it returns what there is, possibly fewer
// than n, so the caller must check the size.
std::vector<SmtpDelivery> SmtpRelay::wait_deliveries(std::size_t n) const {
  // A mail is in Dovecot before its sender sees the answer; the wait is for senders on another
  // thread.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<SmtpDelivery> out = deliveries();
    if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace taveno::testkit
