#pragma once
// SMTP servers for tests on loopback ports chosen at run time.
//
// FakeSmtpServer plays one server behaviour on every connection: plain, implicit TLS or
// STARTTLS with a test-CA certificate for the loopback names; it can refuse at a chosen step,
// go silent at a chosen step, drop the line after the data, and slip extra bytes in after its STARTTLS
// answer. It records the command lines and the DATA it received.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taveno::testkit {

class Dovecot;

// A real SMTP submission server (aiosmtpd) on two loopback ports: STARTTLS on one, implicit TLS
// on the other, both with a test-CA certificate and AUTH PLAIN/LOGIN for Dovecot's one user
// and password. Every accepted mail is handed to `dovecot` over LMTP before the server answers
// the end of the data, once per envelope recipient: into that user's INBOX when the recipient is
// the user, else into the INBOX of Dovecot::outside_user(). The desk's own INBOX thus sees only
// mail meant for it, as a real mailbox would.
struct SmtpDelivery {
  std::string mail_from;
  std::string recipient;
  std::string message;
};

struct SmtpRelayOptions {
  // Offers SMTPUTF8, so mail with addresses outside ASCII is accepted.
  bool smtputf8 = false;
  // The loopback address both ports listen on; the certificate names it.
  std::string address = "127.0.0.1";
  // The implicit-TLS port; 0 picks a free one. 465, where the sender speaks TLS from the first
  // byte, needs the right to bind a low port.
  std::uint16_t tls_port = 0;
};

class SmtpRelay {
 public:
  explicit SmtpRelay(const Dovecot& dovecot, SmtpRelayOptions options = {});
  ~SmtpRelay();
  SmtpRelay(const SmtpRelay&) = delete;
  SmtpRelay& operator=(const SmtpRelay&) = delete;

  std::uint16_t starttls_port() const;
  std::uint16_t tls_port() const;
  // Waits (up to 20 s) until at least `n` deliveries were made; answers all made so far. Each
  // delivery is in Dovecot by the time its sender has the server's answer.
  std::vector<SmtpDelivery> wait_deliveries(std::size_t n) const;
  std::vector<SmtpDelivery> deliveries() const;
  // How many mails the server has accepted so far (a mail to several recipients counts once);
  // counted before it answers, so a client that saw the answer finds its mail counted.
  std::size_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class SmtpTransport { Plain, ImplicitTls, StartTls };
enum class SmtpStall { None, AfterAccept, AfterStartTls, AfterAuth, InData };

struct FakeSmtpOptions {
  SmtpTransport transport = SmtpTransport::StartTls;
  std::string greeting = "220 fake.test ESMTP ready";
  // EHLO keywords (after TLS, or on an implicit-TLS connection). Before STARTTLS the server
  // offers only STARTTLS unless `offer_starttls` is false.
  std::vector<std::string> extensions = {"AUTH PLAIN LOGIN", "8BITMIME"};
  bool offer_starttls = true;
  // Bytes sent in the same packet right after "220 go ahead" to STARTTLS.
  std::string after_starttls_reply;
  // AUTH answer: empty accepts ("235 ok"); otherwise this reply line refuses.
  std::string auth_refusal;
  // XOAUTH2: answer the initial response with this 334 challenge, then `auth_refusal`.
  std::string xoauth2_challenge;
  // RCPT TO of this address is answered `rcpt_refusal`, by default "550 5.1.1 <addr> no such user".
  std::string refuse_rcpt;
  std::string rcpt_refusal;
  // After the final "." of the data the message is kept and the connection closed without an
  // answer, as a server that dies or drops the line at that moment would.
  bool close_after_data = false;
  SmtpStall stall = SmtpStall::None;
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(FakeSmtpOptions options = {});
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  std::uint16_t port() const;
  int connections() const;
  // Every command line the client sent, in order, over all connections (AUTH lines as sent).
  std::vector<std::string> commands() const;
  // The bytes of each DATA the server took, dot-stuffing undone, without the final ".".
  std::vector<std::string> messages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::testkit
