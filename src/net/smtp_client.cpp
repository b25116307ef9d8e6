#include "net/smtp_client.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace taveno::net {
namespace {

constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxReplyLines = 100;
// The longest line of a message a server must take, CRLF not counted.
constexpr std::size_t kMaxMessageLine = 998;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c > 0x7F) return false;
  return true;
}

// A size as a person reads it, in megabytes of 1,048,576 bytes with one decimal ("32.0 MB").
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The message up to its first empty line.
std::string_view header_block(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? message : message.substr(0, end);
}

}  // namespace

std::string SmtpReply::text() const {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::optional<SmtpReply> SmtpReplyReader::feed(std::string_view line) {
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
    throw SmtpError(SmtpErrorKind::Protocol, "the mail server sent an unreadable reply");
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (started_ && code != partial_.code)
    throw SmtpError(SmtpErrorKind::Protocol, "the mail server sent an unreadable reply");
  if (partial_.lines.size() >= kMaxReplyLines)
    throw SmtpError(SmtpErrorKind::Protocol, "the mail server sent a reply of too many lines");
  started_ = true;
  partial_.code = code;
  partial_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  if (line.size() > 3 && line[3] == '-') return std::nullopt;
  SmtpReply done = std::move(partial_);
  partial_ = {};
  started_ = false;
  return done;
}

std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  std::size_t line_length = 0, line_number = 1;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    bool crlf = c == '\r' && i + 1 < message.size() && message[i + 1] == '\n';
    if ((c == '\r' && !crlf) || (c == '\n' && (i == 0 || message[i - 1] != '\r')))
      throw SmtpError(SmtpErrorKind::BadMessage, "the message holds a bare CR or LF and was not sent");
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
    if (c == '\r' || c == '\n') {
      line_length = 0;
      line_number += c == '\n';
    } else if (++line_length > kMaxMessageLine) {
      // Servers may cut or refuse such a line; a message that might arrive changed never leaves.
      throw SmtpError(SmtpErrorKind::BadMessage,
                      "line " + std::to_string(line_number) + " of the message is longer than " +
                          std::to_string(kMaxMessageLine) + " octets, so the mail was not sent");
    }
  }
  if (!message.empty() && !line_start) out += "\r\n";
  if (message.empty()) out += "\r\n";
  return out;
}

struct SmtpClient::Impl {
  TlsStream stream;
  std::string host;
  std::vector<std::string> extensions;
  bool broken = false;
  // The sign-in's secrets in every form they went out in; a server may echo one back in a
  // refusal, so they are hidden in every reply text that reaches an error.
  std::vector<std::string> secrets;

  [[noreturn]] void fail(SmtpErrorKind kind, const std::string& text) {
    broken = true;
    stream.close();
    throw SmtpError(kind, text);
  }

  [[noreturn]] void fail_stream(const StreamError& e) {
    std::string text = e.what();
    if (!e.cause().empty()) text += ": " + e.cause();
    switch (e.kind()) {
      case StreamErrorKind::Resolve:
        fail(SmtpErrorKind::Resolve, text);
      case StreamErrorKind::Refused:
        fail(SmtpErrorKind::Refused, text);
      case StreamErrorKind::Tls:
        fail(SmtpErrorKind::Tls, text);
      case StreamErrorKind::Timeout:
        fail(SmtpErrorKind::Timeout, "the mail server did not answer in time");
      case StreamErrorKind::Cancelled:
        fail(SmtpErrorKind::Cancelled, "the SMTP operation was cancelled");
      case StreamErrorKind::TooLong:
        fail(SmtpErrorKind::Protocol, "the mail server sent a reply line too long");
      case StreamErrorKind::Closed:
        break;
    }
    fail(SmtpErrorKind::Closed,
         "the mail server closed the connection" + (e.cause().empty() ? "" : ": " + e.cause()));
  }

  void check_usable() {
    if (broken) throw SmtpError(SmtpErrorKind::Closed, "the SMTP connection is closed");
  }

  SmtpReply read_reply(SteadyTime deadline) {
    SmtpReplyReader reader;
    try {
      for (;;) {
        std::string line = stream.read_line(kMaxReplyLine, deadline);
        if (auto reply = reader.feed(line)) return *reply;
      }
    } catch (const StreamError& e) {
      fail_stream(e);
    } catch (const SmtpError& e) {
      fail(e.kind(), e.what());
    }
  }

  void write(std::string_view bytes, SteadyTime deadline) {
    try {
      stream.write(bytes, deadline);
    } catch (const StreamError& e) {
      fail_stream(e);
    }
  }

  // Sends one command line and reads its reply. Texts name the command (never the line itself,
  // which may carry a secret).
  SmtpReply command(std::string_view line, SteadyTime deadline) {
    check_usable();
    std::string bytes(line);
    bytes += "\r\n";
    write(bytes, deadline);
    return read_reply(deadline);
  }

  void expect(const SmtpReply& reply, int first_digit, std::string_view what, SmtpErrorKind kind) {
    if (reply.code / 100 != first_digit)
      fail(kind, std::string(what) + " refused: " + std::to_string(reply.code) + " " +
                     core::hide_secrets(reply.text(), secrets));
  }

  void ehlo(const std::string& name, SteadyTime deadline) {
    SmtpReply reply = command("EHLO " + name, deadline);
    expect(reply, 2, "EHLO", SmtpErrorKind::Rejected);
    extensions.clear();
    for (std::size_t i = 1; i < reply.lines.size(); ++i)
      extensions.push_back(core::ascii_upper(reply.lines[i]));
  }

  // The largest mail the server takes, as its EHLO announced it ("SIZE 33554432"); none when it
  // announced no limit (no SIZE, "SIZE", or "SIZE 0").
  std::optional<std::uint64_t> size_limit() const {
    for (const std::string& ext : extensions) {
      if (!ext.starts_with("SIZE ")) continue;
      std::uint64_t limit = 0;
      const char* begin = ext.data() + 5;
      const char* end = ext.data() + ext.size();
      const auto [at, ec] = std::from_chars(begin, end, limit);
      if (ec == std::errc() && at == end && limit > 0) return limit;
    }
    return std::nullopt;
  }

  bool has_extension(std::string_view keyword) const {
    for (const std::string& ext : extensions) {
      if (ext == keyword || (ext.size() > keyword.size() && ext.compare(0, keyword.size(), keyword) == 0 &&
                             (ext[keyword.size()] == ' ' || ext[keyword.size()] == '=')))
        return true;
    }
    return false;
  }

  bool offers_auth(std::string_view mechanism) const {
    for (const std::string& ext : extensions) {
      if (ext.size() < 5 || ext.compare(0, 4, "AUTH") != 0 || (ext[4] != ' ' && ext[4] != '=')) continue;
      std::size_t pos = 5;
      while (pos <= ext.size()) {
        std::size_t end = ext.find(' ', pos);
        if (end == std::string::npos) end = ext.size();
        if (std::string_view(ext).substr(pos, end - pos) == mechanism) return true;
        pos = end + 1;
      }
    }
    return false;
  }
};

SmtpClient::SmtpClient() : impl_(std::make_unique<Impl>()) {}
SmtpClient::~SmtpClient() {
  impl_->stream.close();
}

const std::vector<std::string>& SmtpClient::extensions() const {
  return impl_->extensions;
}

void SmtpClient::connect(const std::string& host, std::uint16_t port, bool implicit,
                         const std::string& ehlo_name, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  try {
    m.stream.connect(host, port, implicit, deadline);
  } catch (const StreamError& e) {
    m.fail_stream(e);
  }
  m.host = m.stream.host();
  m.expect(m.read_reply(deadline), 2, "the greeting", SmtpErrorKind::Rejected);
  m.ehlo(ehlo_name, deadline);
  if (implicit) return;
  if (!m.has_extension("STARTTLS"))
    m.fail(SmtpErrorKind::NoTls,
           "the mail server " + m.host + ":" + std::to_string(port) +
               " does not offer STARTTLS, so nothing was sent over the unencrypted connection");
  m.expect(m.command("STARTTLS", deadline), 2, "STARTTLS", SmtpErrorKind::NoTls);
  try {
    // Whatever the server sent before the switch is dropped here, so that a line slipped in
    // ahead of the handshake can never be read as an answer inside the encrypted session.
    m.stream.start_tls(deadline);
  } catch (const StreamError& e) {
    m.fail_stream(e);
  }
  m.ehlo(ehlo_name, deadline);
}

void SmtpClient::login_password(const std::string& user, const std::string& password, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  if (m.offers_auth("PLAIN")) {
    std::string sasl = std::string(1, '\0') + user + std::string(1, '\0') + password;
    m.secrets = {password, core::base64_encode(sasl)};
    m.expect(m.command("AUTH PLAIN " + core::base64_encode(sasl), deadline), 2, "AUTH PLAIN",
             SmtpErrorKind::Rejected);
    return;
  }
  if (m.offers_auth("LOGIN")) {
    m.secrets = {password, core::base64_encode(password)};
    m.expect(m.command("AUTH LOGIN", deadline), 3, "AUTH LOGIN", SmtpErrorKind::Rejected);
    m.expect(m.command(core::base64_encode(user), deadline), 3, "AUTH LOGIN", SmtpErrorKind::Rejected);
    m.expect(m.command(core::base64_encode(password), deadline), 2, "AUTH LOGIN", SmtpErrorKind::Rejected);
    return;
  }
  m.fail(SmtpErrorKind::NoAuth,
         "the mail server " + m.host +
             " offers no password sign-in (AUTH PLAIN or LOGIN), so the mail was not sent");
}

void SmtpClient::login_xoauth2(const std::string& user, const std::string& token, SteadyTime deadline) {
  Impl& m = *impl_;
  m.check_usable();
  std::string sasl = "user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01";
  m.secrets = {token, core::base64_encode(sasl)};
  SmtpReply reply = m.command("AUTH XOAUTH2 " + core::base64_encode(sasl), deadline);
  if (reply.code == 334) {
    // The challenge carries the server's error as JSON; an empty answer ends the exchange and
    // brings the final refusal, which is the text worth showing.
    reply = m.command("", deadline);
  }
  m.expect(reply, 2, "AUTH XOAUTH2", SmtpErrorKind::Rejected);
}

void SmtpClient::send(const std::string& from, const std::vector<std::string>& recipients,
                      std::string_view message, SteadyTime deadline,
                      const std::function<void()>& at_end_of_data) {
  Impl& m = *impl_;
  m.check_usable();
  std::string data;
  try {
    data = dot_stuff(message);
  } catch (const SmtpError& e) {
    m.fail(e.kind(), e.what());
  }
  // An address outside ASCII (in the envelope, or on the message's own header lines) travels
  // only where the server takes SMTPUTF8; elsewhere it would be refused or mangled on the way.
  bool international = !is_ascii(from) || !is_ascii(header_block(message));
  for (const std::string& rcpt : recipients) international = international || !is_ascii(rcpt);
  if (international && !m.has_extension("SMTPUTF8"))
    m.fail(SmtpErrorKind::BadMessage, "the mail server " + m.host +
                                          " does not accept international (non-ASCII) addresses, so the "
                                          "mail was not sent");
  // A mail over the server's limit would be uploaded whole only to be refused at its end.
  if (const std::optional<std::uint64_t> limit = m.size_limit(); limit && data.size() > *limit)
    m.fail(SmtpErrorKind::BadMessage, "the mail is " + megabytes(data.size()) + ", more than the " +
                                          megabytes(*limit) + " the mail server " + m.host +
                                          " takes, so it was not sent");
  m.expect(m.command("MAIL FROM:<" + from + ">" + (international ? " SMTPUTF8" : ""), deadline), 2,
           "MAIL FROM <" + from + ">", SmtpErrorKind::Rejected);
  for (const std::string& rcpt : recipients)
    m.expect(m.command("RCPT TO:<" + rcpt + ">", deadline), 2, "RCPT TO <" + rcpt + ">",
             SmtpErrorKind::Rejected);
  m.expect(m.command("DATA", deadline), 3, "DATA", SmtpErrorKind::Rejected);
  m.write(data, deadline);
  if (at_end_of_data) {
    try {
      at_end_of_data();
    } catch (...) {
      m.broken = true;
      m.stream.close();
      throw;
    }
  }
  m.write(".\r\n", deadline);
  m.expect(m.read_reply(deadline), 2, "the end of the message data", SmtpErrorKind::Rejected);
}

void SmtpClient::quit() noexcept {
  Impl& m = *impl_;
  if (!m.broken && m.stream.is_open()) {
    try {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      m.stream.write("QUIT\r\n", deadline);
      m.stream.read_line(kMaxReplyLine, deadline);
    } catch (const std::exception&) {
      // The mail is already accepted; a server that drops the line at QUIT changes nothing.
    }
  }
  m.broken = true;
  m.secrets.clear();
  m.stream.close();
}

void SmtpClient::cancel() noexcept {
  impl_->stream.cancel();
}

}  // namespace taveno::net
