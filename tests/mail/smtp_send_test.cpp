// The sender against the scripted SMTP server: the exact envelope and DATA on each road, the
// STARTTLS upgrade and its injection guard, sign-in mechanisms, refusals and silent servers with
// their texts, and the field checks that refuse a mail before any connection.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "core/app_error.hpp"
#include "mail/compose/smtp_send.hpp"
#include "net/smtp_client.hpp"
#include "net/tls_stream.hpp"
#include "net/trust.hpp"
#include "support/recording_credentials.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::compose {
namespace {

using testkit::FakeSmtpOptions;
using testkit::FakeSmtpServer;
using testkit::SmtpStall;
using testkit::SmtpTransport;

// Base64 turns each started group of 3 input bytes into 4 characters, and EVP_EncodeBlock writes a
// NUL after them, hence the extra byte in the buffer. For the 6 bytes of "s3cret" the buffer is 4
// * 2 + 1 = 9 and the call returns 8, so the resize cuts the NUL off. Without that cut,
// comparisons with what the server recorded would fail.
std::string b64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Every test here sends through send_mail_smtp with a scripted server on the loopback address, a
// fake credential source and a sent-copy hook that only collects text. The test CA has to be
// trusted before the first send because the sign-in happens inside TLS. The deadline scale is set
// through a free function and would outlive a test, so TearDown puts it back to 1.0 even when an
// assertion ended the test early.
class SmtpSendTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::TestCa::instance().install_trust(); }
  void TearDown() override { net::set_deadline_scale(1.0); }

  // The port comes from the server passed in, so a test with two servers needs one account for
  // each. secret_ref has to match the value the password hook checks. auth_kind keeps its default,
  // which leads to password sign-in; tests of the token road set it themselves.
  SendAccount account(const FakeSmtpServer& server) {
    SendAccount a;
    a.id = 7;
    a.name = "Ann";
    a.email = "ann@shop.test";
    a.smtp_host = "127.0.0.1";
    a.smtp_port = server.port();
    a.secret_ref = "ann@shop.test";
    return a;
  }

  SmtpSendTest() {
    // The hook knows one reference only. A test that changes secret_ref gets the keyring error
    // thrown from inside the sender, which is how a missing password is played.
    credentials_->on_password = [](const SendAccount& a) {
      if (a.secret_ref != "ann@shop.test")
        throw core::AppError::keyring("No matching entry found in secure storage");
      return std::string("s3cret");
    };
    credentials_->on_token = [](const SendAccount&) { return std::string("tok"); };
  }

  // The returned hook holds a pointer to the fixture, so the services must not be used after the
  // test has ended. at_end_of_data stays unset, and sends have to work without it.
  SendServices services() {
    SendServices s;
    s.file_sent_copy = [this](const SendAccount&, std::shared_ptr<const std::string> text) {
      copies.push_back(*text);
    };
    return s;
  }

  // The error text of a send that must fail.
  std::string failure(const SendAccount& a, const OutgoingMail& mail, const SendServices& s) {
    // Only AppError is turned into text. Another exception type leaves this method and fails the
    // test, so an error that the sender forgot to translate cannot pass as an expected refusal.
    try {
      send_mail_smtp(a, mail, s);
    } catch (const core::AppError& e) {
      return e.what();
    }
    // Reaching this line means the mail was sent. The empty string returned next makes the
    // caller's own text comparison fail too, so the report also names the expected error.
    ADD_FAILURE() << "the send did not fail";
    return {};
  }

  testkit::ScopedCredentials credentials_;
  // Texts pile up here over all sends of one test. Loops over several cases clear it before each
  // send, or a copy from an earlier case would be counted for a later one.
  std::vector<std::string> copies;
};

// Starts from the default options and lets the caller change a few, so that a whole server script
// fits into one expression inside a table of cases.
FakeSmtpOptions options(const std::function<void(FakeSmtpOptions&)>& set) {
  FakeSmtpOptions o;
  set(o);
  return o;
}

// The body is chosen for the wire format: it has bare LF line ends that must become CRLF, lines
// that begin with one and two dots, and no line end at the close. The recipients cover both the
// form with a display name and the bare address.
OutgoingMail simple_mail() {
  OutgoingMail mail;
  mail.to = "Bob <bob@shop>, cy@farm";
  mail.subject = "Hi";
  mail.body = "line one\n.starts with a dot\n..two dots";
  return mail;
}

TEST_F(SmtpSendTest, HeaderRoadTranscriptAndDataAsWritten) {
  FakeSmtpServer server;
  std::string id = send_mail_smtp(account(server), simple_mail(), services());
  EXPECT_EQ(credentials_->password_calls, 1);
  EXPECT_EQ(credentials_->token_calls, 0);
  // EHLO appears twice because what the server announced before TLS must not be relied on
  // afterwards, so the client asks again inside the encrypted connection. The name it gives is the
  // domain of the sender's address. The 21 is the length of NUL, 13 bytes of user name, NUL and 6
  // bytes of password; it must be passed because a string built from the bare literal would stop
  // at the first NUL and be empty.
  std::vector<std::string> expected = {"EHLO shop.test",
                                       "STARTTLS",
                                       "EHLO shop.test",
                                       "AUTH PLAIN " + b64(std::string("\0ann@shop.test\0s3cret", 21)),
                                       "MAIL FROM:<ann@shop.test>",
                                       "RCPT TO:<bob@shop>",
                                       "RCPT TO:<cy@farm>",
                                       "DATA",
                                       "QUIT"};
  EXPECT_EQ(server.commands(), expected);
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(server.messages().size(), 1u);
  // The text does not end in CRLF, so the client added one before the final dot.
  EXPECT_FALSE(copies[0].ends_with("\r\n"));
  // The dots that were doubled for the wire are gone again in what the server stored, so the
  // delivered text can be compared with the filed copy directly. The copy itself must hold the
  // dots as the user typed them, which the next check confirms together with the CRLF line ends.
  EXPECT_EQ(server.messages()[0], copies[0] + "\r\n");
  EXPECT_NE(copies[0].find("\r\n.starts with a dot\r\n..two dots"), std::string::npos);
  EXPECT_EQ(id, read_message_id(copies[0]));
}

// The end-of-data hook runs once the server holds every byte but has not been asked to take the
// mail; a throwing hook leaves the server without the final dot, so nothing is delivered.
TEST_F(SmtpSendTest, TheEndOfDataHookRunsBeforeTheFinalDot) {
  FakeSmtpServer server;
  SendServices s = services();
  std::vector<std::string> hooked;
  // The hook looks at the server while the send is still running. An empty message list at that
  // moment proves the order: text transferred, hook called, final dot sent. The id handed to the
  // hook must be the one the send returns later, and the hook must run exactly once.
  s.at_end_of_data = [&](const std::string& message_id) {
    hooked.push_back(message_id);
    EXPECT_TRUE(server.messages().empty());
  };
  std::string id = send_mail_smtp(account(server), simple_mail(), s);
  EXPECT_EQ(hooked, (std::vector<std::string>{id}));
  EXPECT_EQ(server.messages().size(), 1u);

  FakeSmtpServer second;
  // The same services object is used again with a hook that throws. The error has to reach the
  // caller with its own "database error" prefix and not be wrapped as an SMTP error, and no sent
  // copy may be filed for a mail that was never accepted.
  s.at_end_of_data = [](const std::string&) { throw core::AppError::db("disk I/O error"); };
  copies.clear();
  EXPECT_EQ(failure(account(second), simple_mail(), s), "database error: disk I/O error");
  EXPECT_TRUE(second.messages().empty());
  EXPECT_TRUE(copies.empty());
  // DATA as the last command shows that the client gave up without sending QUIT. Inside DATA a
  // QUIT line would count as part of the message.
  EXPECT_EQ(second.commands().back(), "DATA");
}

// With a blind copy the envelope can no longer be read from the headers, so it is built
// separately. The expected lines show three effects: an address in both To and Bcc is named once,
// the order is not that of the fields (z@x from To comes after b@x and y@x from Bcc), and MAIL
// FROM is the account's own address even when the From line shows an alias.
TEST_F(SmtpSendTest, ExplicitEnvelopeWhenABlindCopyIsPresent) {
  struct Case {
    std::string to;
    std::optional<std::string> cc, bcc, alias;
    std::vector<std::string> envelope;  // MAIL FROM then RCPT TO lines
  } cases[] = {
      {"a@x", "b@x", "a@x", std::nullopt, {"MAIL FROM:<ann@shop.test>", "RCPT TO:<a@x>", "RCPT TO:<b@x>"}},
      {"z@x",
       std::nullopt,
       "B <b@x>, y@x",
       "sales@shop.test",
       {"MAIL FROM:<ann@shop.test>", "RCPT TO:<b@x>", "RCPT TO:<y@x>", "RCPT TO:<z@x>"}},
      // A blank blind copy is none: the header road, sender from the From line.
      {"a@x", std::nullopt, "   ", "sales@shop.test", {"MAIL FROM:<sales@shop.test>", "RCPT TO:<a@x>"}},
  };
  for (const Case& c : cases) {
    FakeSmtpServer server;
    OutgoingMail mail = simple_mail();
    mail.to = c.to;
    mail.cc = c.cc;
    mail.bcc = c.bcc;
    mail.from_alias = c.alias;
    copies.clear();
    send_mail_smtp(account(server), mail, services());
    auto commands = server.commands();
    // The slice below starts at index 4, after EHLO, STARTTLS, EHLO and AUTH PLAIN. This assertion
    // must stay in front of it, since a send that stopped early would put the iterators past the
    // end of the vector.
    ASSERT_GE(commands.size(), 4u + c.envelope.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 4,
                                       commands.begin() + 4 + static_cast<long>(c.envelope.size())),
              c.envelope)
        << c.to;
    ASSERT_EQ(copies.size(), 1u);
    // The text is what every recipient gets, so neither a Bcc header nor the word itself may
    // appear anywhere in it. The blind recipients exist in the envelope alone.
    EXPECT_EQ(copies[0].find("Bcc"), std::string::npos);
    if (c.alias) {
      EXPECT_NE(copies[0].find("From: Ann <" + *c.alias + ">\r\n"), std::string::npos);
    }
  }
}

// Addresses are compared without regard to case and display name, and the first spelling wins.
// Here To gives b@x and a@x, then A@X is a repeat; Cc repeats a@x and B@x and adds only c@x. Three
// RCPT lines remain from six entries, in the order of first appearance.
TEST_F(SmtpSendTest, HeaderRoadNamesEachRecipientOnceInFirstOrder) {
  FakeSmtpServer server;
  OutgoingMail mail = simple_mail();
  mail.to = "b@x, a@x, A <A@X>";
  mail.cc = "a@x, B@x, c@x";
  send_mail_smtp(account(server), mail, services());
  auto commands = server.commands();
  std::vector<std::string> rcpts;
  for (const auto& line : commands)
    if (line.starts_with("RCPT")) rcpts.push_back(line);
  EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT TO:<b@x>", "RCPT TO:<a@x>", "RCPT TO:<c@x>"}));
}

TEST_F(SmtpSendTest, WhatAStrictServerWouldRefuseNeverLeaves) {
  const std::string no_utf8 =
      "smtp error: the mail server 127.0.0.1 does not accept international (non-ASCII) addresses, so the "
      "mail was not sent";
  struct Case {
    const char* label;
    std::function<void(OutgoingMail&)> change;
    std::string text;
  } cases[] = {
      // A reply id without any blank is the one value the writer has no way to fold.
      {"overlong line", [](OutgoingMail& m) { m.in_reply_to = "<" + std::string(1100, 'i') + "@x>"; },
       "smtp error: line 6 of the message is longer than 998 octets, so the mail was not sent"},
      {"international recipient", [](OutgoingMail& m) { m.to = "Zoë <zoë@farm>"; }, no_utf8},
      {"international sender", [](OutgoingMail& m) { m.from_alias = "verkäufe@shop.test"; }, no_utf8},
  };
  for (const Case& c : cases) {
    FakeSmtpServer server;
    OutgoingMail mail = simple_mail();
    c.change(mail);
    copies.clear();
    EXPECT_EQ(failure(account(server), mail, services()), c.text) << c.label;
    // Only MAIL is ruled out, not the connection itself. Whether the server takes international
    // addresses is known from its EHLO reply, so the client has to connect before it can refuse
    // these mails.
    for (const auto& line : server.commands()) EXPECT_FALSE(line.starts_with("MAIL")) << c.label;
    EXPECT_TRUE(server.messages().empty()) << c.label;
    EXPECT_TRUE(copies.empty()) << c.label;
  }
  // Where the server offers SMTPUTF8 the same mail goes, and says so in MAIL FROM.
  FakeSmtpServer server(options([](FakeSmtpOptions& o) { o.extensions = {"AUTH PLAIN", "SMTPUTF8"}; }));
  OutgoingMail mail = simple_mail();
  mail.to = "Zoë <zoë@farm>";
  send_mail_smtp(account(server), mail, services());
  auto commands = server.commands();
  // The SMTPUTF8 parameter belongs on MAIL FROM even though only a recipient is non-ASCII here; it
  // announces the whole transaction. The recipient then goes out as raw UTF-8 and not in an
  // encoded form.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "MAIL FROM:<ann@shop.test> SMTPUTF8"),
            commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "RCPT TO:<zoë@farm>"), commands.end());
}

// A server may quote the sign-in line in its refusal, and that text ends up in front of the user.
// Both the plain secret and the encoded form that travelled must be replaced, whatever the
// mechanism. The two-byte password guards against a minimum length below which hiding would be
// skipped.
TEST_F(SmtpSendTest, SecretsEchoedInRefusalsAreHiddenHoweverShort) {
  struct Case {
    const char* label;
    std::string secret;
    std::vector<std::string> extensions;
    std::string auth_kind;
  } cases[] = {
      {"AUTH PLAIN", "s3cret", {"AUTH PLAIN"}, "password"},
      {"two-byte password", "k9", {"AUTH PLAIN"}, "password"},
      {"AUTH LOGIN", "s3cret", {"AUTH LOGIN"}, "password"},
      {"XOAUTH2", "tok", {"AUTH XOAUTH2"}, "oauth_outlook"},
  };
  for (const Case& c : cases) {
    // The two credential hooks below hold references to this string, so they are valid for one
    // pass of the loop only. Each pass replaces both before it sends.
    std::string secret = c.secret;
    // The form the secret went out in.
    std::string sent = c.extensions[0] == "AUTH LOGIN" ? b64(secret)
                       : c.auth_kind == "password"
                           ? b64(std::string(1, '\0') + "ann@shop.test" + std::string(1, '\0') + secret)
                           : b64("user=ann@shop.test\x01"
                                 "auth=Bearer " +
                                 secret + "\x01\x01");
    // The refusal repeats the secret in both forms. For "k9" it reads "refused k9 sent as"
    // followed by the base64 of the whole PLAIN string, and the error text must come out with
    // "refused [hidden]" in place of the password.
    FakeSmtpServer server(options([&](FakeSmtpOptions& o) {
      o.extensions = c.extensions;
      o.auth_refusal = "535 5.7.8 refused " + secret + " sent as " + sent;
    }));
    SendAccount a = account(server);
    a.auth_kind = c.auth_kind;
    credentials_->on_password = [&](const SendAccount&) { return secret; };
    credentials_->on_token = [&](const SendAccount&) { return secret; };
    std::string text = failure(a, simple_mail(), services());
    EXPECT_TRUE(text.starts_with("smtp error: AUTH ")) << text;
    for (const std::string& form : {secret, sent})
      EXPECT_EQ(text.find(form), std::string::npos) << c.label << ": " << text;
    EXPECT_NE(text.find("refused [hidden]"), std::string::npos) << c.label << ": " << text;
  }
}

// Text without an @ yields no address at all, so these fields end in "no valid recipients" and not
// in the invalid-address refusal that "@x" or "a@" gets.
TEST_F(SmtpSendTest, NoRecipientsFailsBeforeAnyConnection) {
  FakeSmtpServer server;
  OutgoingMail mail = simple_mail();
  mail.to = "nobody";
  mail.cc = "still nobody";
  mail.bcc = "none here";
  EXPECT_EQ(failure(account(server), mail, services()), "smtp error: no valid recipients");
  // Dropping the blind copy moves the second attempt to the header road, which must give the same
  // answer. The counters checked at the end cover both attempts.
  mail.bcc.reset();
  EXPECT_EQ(failure(account(server), mail, services()), "smtp error: no valid recipients");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(credentials_->password_calls, 0);
  EXPECT_EQ(credentials_->token_calls, 0);
}

// One refused recipient fails the whole mail, even though the server had already accepted
// bob@shop. The server's reply code and wording are passed on, because they are what tells the
// user the cause.
TEST_F(SmtpSendTest, RefusalsKeepTheServersCodeAndText) {
  struct Case {
    FakeSmtpOptions options;
    std::string text;
  } cases[] = {
      {options([](FakeSmtpOptions& o) { o.refuse_rcpt = "cy@farm"; }),
       "smtp error: RCPT TO <cy@farm> refused: 550 5.1.1 <cy@farm> no such user"},
      {options([](FakeSmtpOptions& o) { o.greeting = "421 4.3.2 too busy, try later"; }),
       "smtp error: the greeting refused: 421 4.3.2 too busy, try later"},
      {options([](FakeSmtpOptions& o) { o.offer_starttls = false; }),
       "does not offer STARTTLS, so nothing was sent over the unencrypted connection"},
      {options([](FakeSmtpOptions& o) { o.auth_refusal = "535 5.7.8 bad credentials"; }),
       "smtp error: AUTH PLAIN refused: 535 5.7.8 bad credentials"},
      {options([](FakeSmtpOptions& o) { o.extensions = {"8BITMIME"}; }),
       "offers no password sign-in (AUTH PLAIN or LOGIN)"},
  };
  for (Case& c : cases) {
    FakeSmtpServer server(c.options);
    copies.clear();
    std::string text = failure(account(server), simple_mail(), services());
    // Some expected texts are complete and others only the telling fragment, so this is a search.
    // The prefix is therefore checked on its own in the next line.
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("smtp error: ")) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_TRUE(copies.empty());
    // Without STARTTLS the client has to stop before sign-in. An AUTH line here would mean the
    // password had crossed the network unencrypted.
    if (!c.options.offer_starttls) {
      for (const auto& line : server.commands()) EXPECT_FALSE(line.starts_with("AUTH")) << line;
    }
  }
}

TEST_F(SmtpSendTest, AuthLoginWhenPlainIsNotOffered) {
  FakeSmtpServer server(options([](FakeSmtpOptions& o) { o.extensions = {"AUTH LOGIN"}; }));
  send_mail_smtp(account(server), simple_mail(), services());
  auto commands = server.commands();
  ASSERT_GE(commands.size(), 6u);
  // LOGIN spreads the sign-in over three lines: the command, then user name and password, each in
  // base64 by itself. PLAIN would have needed just one line at index 3.
  EXPECT_EQ(commands[3], "AUTH LOGIN");
  EXPECT_EQ(commands[4], b64("ann@shop.test"));
  EXPECT_EQ(commands[5], b64("s3cret"));
}

// The secret is fetched before the server is contacted, and its error keeps its own prefix
// ("keychain error", "auth error") without an "smtp error" in front. Fetching it later would open
// a connection that is of no use.
TEST_F(SmtpSendTest, SecretFailuresPassUnchangedWithoutConnecting) {
  FakeSmtpServer server;
  SendAccount a = account(server);
  a.secret_ref = "missing";
  EXPECT_EQ(failure(a, simple_mail(), services()),
            "keychain error: No matching entry found in secure storage");
  // With this kind the sender asks for a token and no longer for the password, so the reference
  // "missing" set above stops mattering and the token hook decides the outcome.
  a.auth_kind = "oauth_outlook";
  credentials_->on_token = [](const SendAccount& account) -> std::string {
    throw core::AppError::auth(
        account.email + " isn't signed in with Microsoft. Open Settings, then Inboxes, and sign in again.");
  };
  const SendServices s = services();
  EXPECT_EQ(failure(a, simple_mail(), s),
            "auth error: ann@shop.test isn't signed in with Microsoft. Open Settings, then Inboxes, and sign "
            "in again.");
  // The explicit-envelope road has to fetch the token just as early and report the same text. One
  // connection count at the end then covers all three sends.
  OutgoingMail with_bcc = simple_mail();
  with_bcc.bcc = "hidden@x";
  EXPECT_EQ(failure(a, with_bcc, s),
            "auth error: ann@shop.test isn't signed in with Microsoft. Open Settings, then Inboxes, and sign "
            "in again.");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SmtpSendTest, Xoauth2SendsTheExactStringAndReportsTheFinalRefusal) {
  {
    FakeSmtpServer server(options([](FakeSmtpOptions& o) { o.extensions = {"AUTH XOAUTH2"}; }));
    SendAccount a = account(server);
    a.auth_kind = "oauth_outlook";
    send_mail_smtp(a, simple_mail(), services());
    // The literal is split after \x01 on purpose. A hex escape takes in every hex digit that
    // follows, so "\x01auth" would be read as \x01a and then "uth".
    EXPECT_EQ(server.commands()[3], "AUTH XOAUTH2 " + b64("user=ann@shop.test\x01"
                                                          "auth=Bearer tok\x01\x01"));
    EXPECT_EQ(credentials_->token_calls, 1);
    EXPECT_EQ(credentials_->password_calls, 0);
  }
  // In XOAUTH2 a refusal comes in two steps: the server first sends a 334 challenge, and the
  // client must answer it with an empty line before the final code arrives. The error has to carry
  // the 535 reply, and the empty command at index 4 proves that the answer was sent.
  FakeSmtpServer server(options([](FakeSmtpOptions& o) {
    o.auth_refusal = "535 5.7.3 Authentication unsuccessful";
    o.xoauth2_challenge = "334 eyJzdGF0dXMiOiI0MDEifQ==";
  }));
  SendAccount a = account(server);
  a.auth_kind = "oauth_outlook";
  EXPECT_EQ(failure(a, simple_mail(), services()),
            "smtp error: AUTH XOAUTH2 refused: 535 5.7.3 Authentication unsuccessful");
  auto commands = server.commands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(commands[4], "");
}

// The texts name the full limits of 15 and 120 seconds although the test shortens the real waiting
// time, so the message must be built from the unscaled limit. Everything from the connection up to
// sign-in shares the first limit; the transfer of the message has the second.
TEST_F(SmtpSendTest, SilentServersGiveTheTimeLimitTexts) {
  const std::string connect_text =
      "smtp error: the connection to 127.0.0.1 did not finish within 15s. The mail server took the "
      "connection and "
      "then went quiet.";
  struct Case {
    SmtpStall stall;
    std::string text;
  } cases[] = {
      {SmtpStall::AfterAccept, connect_text},
      {SmtpStall::AfterStartTls, connect_text},
      {SmtpStall::AfterAuth, connect_text},
      {SmtpStall::InData,
       "smtp error: sending the message did not finish within 120s. The mail server took the connection and "
       "then "
       "went quiet."},
  };
  for (const Case& c : cases) {
    // Only the phase under test is shortened; the other keeps its full length, so a busy
    // machine's handshake never runs into the sending phase's test.
    net::set_deadline_scale(1.0);
    if (c.stall == SmtpStall::InData)
      net::set_deadline_scale(net::DeadlinePhase::Work, 0.005);  // 120 s in 0.6 s
    else
      net::set_deadline_scale(net::DeadlinePhase::Connect, 0.02);  // 15 s in 0.3 s
    FakeSmtpServer server(options([&](FakeSmtpOptions& o) { o.stall = c.stall; }));
    copies.clear();
    EXPECT_EQ(failure(account(server), simple_mail(), services()), c.text);
    // A stall inside DATA leaves the server without an acceptance, so a filed copy would claim a
    // delivery that was not confirmed.
    EXPECT_TRUE(copies.empty());
  }
}

TEST_F(SmtpSendTest, LinesSentBeforeTheTlsSwitchAreNeverReadAfterIt) {
  // The slipped-in reply offers only LOGIN; the real one inside TLS offers PLAIN.
  FakeSmtpServer server(options([](FakeSmtpOptions& o) {
    // If bytes received in the clear stayed in the read buffer, they would be taken as the answer
    // to the second EHLO, and the client would choose LOGIN. An AUTH PLAIN line at index 3 shows
    // that it used the reply that came through TLS.
    o.extensions = {"AUTH PLAIN"};
    o.after_starttls_reply = "250-fake\r\n250 AUTH LOGIN\r\n";
  }));
  send_mail_smtp(account(server), simple_mail(), services());
  auto commands = server.commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_TRUE(commands[3].starts_with("AUTH PLAIN ")) << commands[3];
}

TEST_F(SmtpSendTest, ReturnedIdIsTheWrittenOneEvenPast16KiB) {
  FakeSmtpServer server;
  OutgoingMail mail = simple_mail();
  mail.to.clear();
  // As many recipients as one mail may have, with addresses long enough to pass 16 KiB.
  for (int i = 0; i < 500; ++i)
    mail.to +=
        (i ? ", " : "") + std::string("recipient-with-a-long-name-") + std::to_string(i) + "@example.org";
  std::string id = send_mail_smtp(account(server), mail, services());
  ASSERT_EQ(copies.size(), 1u);
  // The 500 addresses take about 21,900 bytes and push the Message-ID out of read_message_id's
  // reach, as the empty result confirms. The id returned by the send therefore cannot have been
  // read back from the text this way.
  ASSERT_EQ(read_message_id(copies[0]), "");
  std::size_t at = copies[0].find("\r\nMessage-ID: ");
  ASSERT_NE(at, std::string::npos);
  // The searched text "\r\nMessage-ID: " is 14 characters long, so the value begins at + 14.
  // Taking two more characters than the id and comparing them with CRLF proves that the id is the
  // whole value and not just its beginning.
  EXPECT_EQ(copies[0].substr(at + 14, id.size() + 2), id + "\r\n");
  EXPECT_FALSE(id.empty());
}

// "r<from>@example.org, …, r<to - 1>@example.org"
std::string numbered_addresses(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += (i > from ? ", " : "") + std::string("r") + std::to_string(i) + "@example.org";
  return out;
}

TEST_F(SmtpSendTest, FieldsThatWouldAddHeadersOrCommandsAreRefusedBeforeConnecting) {
  // It begins with a well-formed address, so the line break is the reason for the refusal and not
  // the address syntax. Written into a header as it stands, it would add a Bcc line of its own.
  const std::string evil = "x@y.test\r\nBcc: x@evil";
  struct Case {
    std::function<void(SendAccount&, OutgoingMail&)> set;
    std::string text;
  } cases[] = {
      {[&](SendAccount&, OutgoingMail& m) { m.to = evil; },
       "the To field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) { m.cc = evil; },
       "the Cc field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) { m.bcc = evil; },
       "the Bcc field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) { m.from_alias = evil; },
       "the From field holds a line break or NUL character"},
      {[&](SendAccount& a, OutgoingMail&) { a.name = "Ann\nBcc: x@evil"; },
       "the From field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) { m.in_reply_to = "<a@b>\r\nBcc: x@evil"; },
       "the In-Reply-To field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) {
         m.attachments = {{"a\r\nBcc: x@evil", "text/plain", ""}};
       },
       "the attachment name field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) {
         m.attachments = {{"a.txt", "text/plain\r\nBcc: x@evil", ""}};
       },
       "the attachment type field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = std::string("a@x\0b", 5); },
       "the To field holds a line break or NUL character"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = "Bob <a@b@c>"; }, "not a valid address in To: a@b@c"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = "@x"; }, "not a valid address in To: @x"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = "a@"; }, "not a valid address in To: a@"},
      {[&](SendAccount&, OutgoingMail& m) { m.cc = "<a b@x>"; }, "not a valid address in Cc: a b@x"},
      {[&](SendAccount&, OutgoingMail& m) { m.bcc = "a@x> NOTIFY=x"; },
       "not a valid address in Bcc: a@x> NOTIFY=x"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = "(a)@x"; }, "not a valid address in To: (a)@x"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = "a;b@x"; }, "not a valid address in To: a;b@x"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = "a\x7f@x"; }, "not a valid address in To: a\x7f@x"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = std::string(250, 'a') + "@x.de"; },
       "not a valid address in To: " + std::string(250, 'a') + "@x.de"},
      {[&](SendAccount&, OutgoingMail& m) { m.from_alias = "Sales <s@x:25>"; },
       "not a valid address in From: s@x:25"},
      {[&](SendAccount&, OutgoingMail& m) { m.to = numbered_addresses(0, 501) + ", r0@example.org"; },
       "a mail goes to at most 500 recipients (To, Cc and Bcc together); this one names 501"},
      {[&](SendAccount&, OutgoingMail& m) {
         // Neither field passes the limit alone: To holds 300 and Bcc 201, and only the sum of 501
         // is too many. The case before this one lists 502 entries but repeats r0, and the text
         // still says 501, so repeated addresses count once.
         m.to = numbered_addresses(0, 300);
         m.bcc = numbered_addresses(300, 501);
       },
       "a mail goes to at most 500 recipients (To, Cc and Bcc together); this one names 501"},
  };
  // One server serves all cases, so the zero connections checked after the loop hold for every one
  // of them. The credential counters show likewise that the fields are checked before any secret
  // is fetched.
  FakeSmtpServer server;
  for (const Case& c : cases) {
    SendAccount a = account(server);
    OutgoingMail mail = simple_mail();
    c.set(a, mail);
    EXPECT_EQ(failure(a, mail, services()), "smtp error: refusing to send: " + c.text);
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(credentials_->password_calls, 0);
  EXPECT_EQ(credentials_->token_calls, 0);
}

// The reader takes one line at a time and gives no reply until a line has a space after its code;
// a hyphen there means more lines follow. The texts of the lines are joined with a space.
TEST(SmtpWire, ReplyReaderAndDotStuffing) {
  net::SmtpReplyReader reader;
  EXPECT_FALSE(reader.feed("250-first"));
  auto reply = reader.feed("250 last");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 250);
  EXPECT_EQ(reply->text(), "first last");
  // These break the three parts of the line format in turn: too short for a code, a code without
  // digits, and a wrong separator after it.
  for (const char* bad : {"25", "abc ok", "250xok"}) {
    net::SmtpReplyReader r;
    EXPECT_THROW(r.feed(bad), net::SmtpError) << bad;
  }
  net::SmtpReplyReader mixed;
  mixed.feed("250-a");
  EXPECT_THROW(mixed.feed("550 b"), net::SmtpError);
  // A server that never ends its reply must not keep the reader collecting forever. The limit has
  // to be reached somewhere within 200 lines.
  net::SmtpReplyReader endless;
  EXPECT_THROW(
      {
        for (int i = 0; i < 200; ++i) endless.feed("250-more");
      },
      net::SmtpError);

  // A line holding only a dot would end the message early, so it becomes two dots, and other lines
  // that begin with a dot get one more as well. A bare LF or CR is refused, because a server that
  // takes it as a line end would see line starts that the stuffing did not treat.
  EXPECT_EQ(net::dot_stuff(".a\r\nb\r\n.\r\n"), "..a\r\nb\r\n..\r\n");
  EXPECT_EQ(net::dot_stuff("no end"), "no end\r\n");
  EXPECT_THROW(net::dot_stuff("bare\nlf"), net::SmtpError);
  EXPECT_THROW(net::dot_stuff("bare\rcr\r\n"), net::SmtpError);
}

TEST(SmtpWire, ImplicitTlsAndTheCertificateCheck) {
  // This test does not use the fixture, so it has to install the trust anchors itself.
  testkit::TestCa::instance().install_trust();
  FakeSmtpServer server(options([](FakeSmtpOptions& o) { o.transport = SmtpTransport::ImplicitTls; }));
  // A function and not a fixed time, so that each step gets its own ten seconds from the moment it
  // is called.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  {
    net::SmtpClient client;
    client.connect("127.0.0.1", server.port(), true, "t.test", soon());
    client.login_password("u@t.test", "pw", soon());
    client.send("u@t.test", {"r@t.test"}, "Subject: x\r\n\r\nbody\r\n", soon());
    client.quit();
  }
  EXPECT_EQ(server.commands().front(), "EHLO t.test");
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0], "Subject: x\r\n\r\nbody\r\n");

  // From here the same server and certificate meet a client without any trust anchors. The failure
  // must be of kind Tls and mention the certificate, which sets it apart from a plain connection
  // error.
  net::clear_trust_anchors();
  net::SmtpClient untrusting;
  try {
    untrusting.connect("127.0.0.1", server.port(), true, "t.test", soon());
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const net::SmtpError& e) {
    EXPECT_EQ(e.kind(), net::SmtpErrorKind::Tls);
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  // The anchors are shared by the whole process. Leaving them cleared would make later TLS tests
  // in this program depend on the order in which they run.
  testkit::TestCa::instance().install_trust();
}

}  // namespace
}  // namespace taveno::mail::compose
