// The IMAP client against a scripted server: the exact lines it writes, and how it fails when a
// server stalls, drops the connection, says BYE, refuses password sign-in or echoes secrets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/app_error.hpp"
#include "mail/imap/client.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::imap {
namespace {

using namespace testkit;
using std::chrono::milliseconds;

SteadyTime in_ms(int ms) {
  return std::chrono::steady_clock::now() + milliseconds(ms);
}

// EVP_EncodeBlock writes 4 characters for each started group of 3 input bytes and then a NUL, so
// the buffer has one byte more than the text. For 5 input bytes that is 4 * 2 + 1 = 9; the call
// returns 8 and the resize drops the NUL.
std::string b64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// What failure_of keeps of a caught ImapError, so that a test can check the message shown first
// apart from the nested reasons beneath it.
struct Failure {
  ImapErrorKind kind = ImapErrorKind::Protocol;
  std::string text;    // the error's own text
  std::string causes;  // the nested causes, " | "-joined
};

// Runs f and takes the ImapError it throws apart. If f returns normally, the test is marked as
// failed but goes on with a default Failure whose texts are empty; an exception of another type is
// not caught here and passes through to the caller.
Failure failure_of(const std::function<void()>& f) {
  Failure out;
  try {
    f();
    ADD_FAILURE() << "no ImapError";
  } catch (const ImapError& e) {
    out.kind = e.kind();
    out.text = e.what();
    // A std::function rather than a plain lambda, because the walk has to call itself by name.
    // rethrow_if_nested does nothing when no exception is nested, and that ends the recursion. The
    // outermost text goes into out.text and is not repeated in the causes, which are listed from
    // the outside in.
    std::function<void(const std::exception&)> walk = [&](const std::exception& ex) {
      try {
        std::rethrow_if_nested(ex);
      } catch (const std::exception& inner) {
        out.causes += (out.causes.empty() ? "" : " | ") + std::string(inner.what());
        walk(inner);
      }
    };
    walk(e);
  }
  return out;
}

// PREAUTH starts the session already signed in, so scripts built on this greeting need no login
// exchange and the first command carries tag a1. LITERAL+ lets the client send a literal without
// waiting for the server's "+".
const char* kPreauth = "* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] fake ready\r\n";

// Puts greeting and SELECT in front of a test's own steps. The SELECT uses up tag a1, so the first
// command in `more` has to be expected as a2, and the test must select INBOX before anything else.
// The folder reports 3 messages.
std::vector<ScriptStep> with_inbox(std::vector<ScriptStep> more) {
  std::vector<ScriptStep> steps{send_bytes(kPreauth), expect_line("a1 SELECT \"INBOX\""),
                                send_bytes("* 3 EXISTS\r\na1 OK [READ-WRITE] selected\r\n")};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// The deadline scale is set process-wide through net, so TearDown puts it back to 1.0 even when a
// test that changed it ends early; otherwise later tests would run with shortened bounds.
class ImapFakeServer : public ::testing::Test {
 protected:
  void SetUp() override { TestCa::instance().install_trust(); }
  void TearDown() override { net::set_deadline_scale(1.0); }
};

// One session through the client's main commands. The script is strictly ordered and the tags
// count up from a1, so an additional, missing or reordered command shows up as a mismatch as well
// as a wrongly spelled one.
TEST_F(ImapFakeServer, CommandLinesAreExact) {
  ScriptedImapServer server({
      send_bytes("* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+ MOVE UIDPLUS] fake ready\r\n"),
      expect_line("a1 SELECT \"INBOX\""),
      send_bytes("* 450 EXISTS\r\na1 OK [READ-WRITE] selected\r\n"),
      expect_line("a2 NOOP"),
      send_bytes("* 451 EXISTS\r\na2 OK done\r\n"),
      expect_line("a3 FETCH 252:451 (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)"),
      send_bytes("a3 OK done\r\n"),
      expect_line("a4 UID STORE 1:3,5 +FLAGS.SILENT (\\Seen)"),
      send_bytes("a4 OK done\r\n"),
      expect_line("a5 UID MOVE 7 \"Entw&APw-rfe\""),
      send_bytes("a5 OK done\r\n"),
      expect_line("a6 UID SEARCH CHARSET UTF-8 TEXT {7+}"),
      expect_line("Grüße"),
      send_bytes("* SEARCH 4 9\r\na6 OK done\r\n"),
      expect_line("a7 SELECT \"Sent\""),
      send_bytes("* 0 EXISTS\r\na7 OK [READ-WRITE] selected\r\n"),
      expect_line("a8 APPEND \"Sent\" {5+}"),
      expect_line("hello"),
      send_bytes("a8 OK [APPENDUID 1 1] done\r\n"),
      expect_line("a9 LOGOUT"),
      send_bytes("* BYE bye\r\na9 OK done\r\n"),
  });
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  EXPECT_EQ(client.select("INBOX", in_ms(5000)), 450u);
  EXPECT_EQ(client.select("INBOX", in_ms(5000)), 451u);  // already open: a NOOP picks up new mail
  // Page size 200 with nothing skipped asks for the newest 200 of 451 messages: 451 - 200 + 1 =
  // 252, hence FETCH 252:451. Messages 1 to 251 remain, so more_below is true even though the
  // server returned no envelopes.
  EXPECT_TRUE(client.list_envelopes(200, 0, in_ms(5000)).more_below);
  // The UIDs are unsorted and hold a duplicate on purpose: they go out sorted, without the second
  // 3, and with the run 1, 2, 3 folded, as 1:3,5.
  client.store_flag({5, 1, 2, 3, 3}, MailFlag::Seen, true, in_ms(5000));
  client.move({7}, "Entwürfe", in_ms(5000));
  // The text is not ASCII, so it travels as a literal. Its length counts UTF-8 bytes, not
  // characters: ü and ß take two each, which makes 7 for five letters. The "+" in {7+} means the
  // client goes on without a continuation, so the script sends none.
  EXPECT_EQ(client.search_text("Grüße", in_ms(5000)), (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(client.select("Sent", in_ms(5000)), 0u);
  client.append("Sent", "hello", {}, in_ms(5000));
  client.logout();
  // Wait for the script to finish before looking at its results; the server works through its
  // steps on a thread of its own.
  server.wait_done();
  EXPECT_EQ(server.mismatch(), "");
  // Eleven lines for nine tagged commands: the two literals, "Grüße" and "hello", arrive as lines
  // of their own and are counted too.
  EXPECT_EQ(server.commands(), 11u);
}

// The script expects LOGOUT straight after SELECT, so a FETCH sent for the empty folder would be a
// mismatch.
TEST_F(ImapFakeServer, EmptyFolderSendsNoFetch) {
  ScriptedImapServer server({send_bytes(kPreauth), expect_line("a1 SELECT \"Archive\""),
                             send_bytes("* 0 EXISTS\r\na1 OK [READ-WRITE] selected\r\n"),
                             expect_line("a2 LOGOUT"), send_bytes("* BYE bye\r\na2 OK done\r\n")});
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  ASSERT_EQ(client.select("Archive", in_ms(5000)), 0u);
  // Size 50 is an ordinary page and size 0 asks for the whole folder. With no messages neither has
  // a valid sequence range to send, so both must answer with an empty page from the known count of
  // 0.
  for (std::uint32_t size : {50u, 0u}) {
    EnvelopePage page = client.list_envelopes(size, 0, in_ms(5000));
    EXPECT_TRUE(page.envelopes.empty());
    EXPECT_FALSE(page.more_below);
  }
  client.logout();
  server.wait_done();
  EXPECT_EQ(server.mismatch(), "");
}

// The stalled server never sends a greeting, so connect can end only through a time limit. Each
// half has its own block, which destroys the first client and server before the second pair
// starts.
TEST_F(ImapFakeServer, SilentServerTimesOutAtTheCallersDeadlineOrTheOwnBound) {
  {
    ScriptedImapServer server({stall()});
    ImapClient client(ImapOptions{"127.0.0.1", server.port()});
    Failure f = failure_of([&] { client.connect(in_ms(300)); });
    EXPECT_EQ(f.kind, ImapErrorKind::Timeout);
    // The deadline was 300 ms, yet the text says 1s: a part of a second is not reported as 0s.
    EXPECT_EQ(f.text, "the mail server did not answer the greeting within 1s (timed out)");
  }
  {
    // No caller deadline: the 30-second own bound, scaled down for the test, names 30 s.
    net::set_deadline_scale(0.01);
    ScriptedImapServer server({stall()});
    ImapClient client(ImapOptions{"127.0.0.1", server.port()});
    Failure f = failure_of([&] { client.connect(); });
    EXPECT_EQ(f.text, "the mail server did not answer the greeting within 30s (timed out)");
  }
}

// Each case breaks the answer to the same UID FETCH in a different way. The first failure must
// have the right kind and text, and after it the client must refuse further work, because the
// position in the byte stream can no longer be relied on.
TEST_F(ImapFakeServer, BrokenMidFetchAndLaterCallsFailAtOnce) {
  const std::string fetch = "a2 UID FETCH 5 (UID BODY.PEEK[])";
  // Announces 100 bytes but delivers 11 ("From: a@b" and the line end), so the client is left
  // waiting inside the literal.
  const std::string half = "* 1 FETCH (UID 5 BODY[] {100}\r\nFrom: a@b\r\n";
  struct Case {
    const char* name;
    std::vector<ScriptStep> tail;
    ImapErrorKind kind;
    std::string text;
    // The single space used by the "cut inside the literal" case matches a cause text with a space
    // in it: some reason must be nested there, while its wording is left open.
    std::string cause;  // a part of the causes; "" for none expected
  } cases[] = {
      {"half a FETCH, then silence",
       {send_bytes(half), stall()},
       ImapErrorKind::Timeout,
       "the mail server did not answer UID FETCH within 1s (timed out)",
       ""},
      {"cut inside the literal",
       {send_bytes(half), close_connection()},
       ImapErrorKind::Closed,
       "the mail server closed the connection",
       " "},
      {"BYE",
       {send_bytes("* BYE going down for maintenance\r\n"), close_connection()},
       ImapErrorKind::Closed,
       "the mail server closed the connection",
       "going down for maintenance"},
      {"a literal of 10^12 bytes",
       {send_bytes("* 1 FETCH (UID 5 BODY[] {1000000000000}\r\nabc"), stall()},
       ImapErrorKind::Protocol,
       "the mail server sent a response that could not be read",
       "over the limit"},
      {"a literal size beyond 64 bits",
       {send_bytes("* 1 FETCH (UID 5 BODY[] {99999999999999999999999}\r\nabc"), stall()},
       ImapErrorKind::Protocol,
       "the mail server sent a response that could not be read",
       "does not fit"},
  };
  for (Case& c : cases) {
    // The expected command comes first, so the broken answer is sent after the client has written
    // its FETCH.
    std::vector<ScriptStep> tail{expect_line(fetch)};
    tail.insert(tail.end(), c.tail.begin(), c.tail.end());
    ScriptedImapServer server(with_inbox(tail));
    ImapClient client(ImapOptions{"127.0.0.1", server.port()});
    client.connect(in_ms(5000));
    EXPECT_EQ(client.select("INBOX", in_ms(5000)), 3u);
    // The limit of 1000 ms is where the "within 1s" of the timeout case comes from. Both oversized
    // literals are also followed by a stall, so their Protocol kind shows that the announced size
    // is refused at once, without waiting for the bytes.
    Failure f = failure_of([&] { client.fetch_source(5, in_ms(1000)); });
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.text, c.text) << c.name;
    if (!c.cause.empty()) {
      EXPECT_NE(f.causes.find(c.cause), std::string::npos) << c.name << ": " << f.causes;
    }
    EXPECT_TRUE(client.broken());
    // This call has five seconds to spare and still gets the fixed "closed after an earlier
    // failure" text rather than a timeout: a broken client fails before it waits for the server.
    Failure later = failure_of([&] { client.search_unseen(in_ms(5000)); });
    EXPECT_EQ(later.text, "the IMAP connection was closed after an earlier failure") << c.name;
    EXPECT_EQ(server.mismatch(), "") << c.name;
  }
}

// A write to a peer that has gone answers EPIPE or a reset; it must never end the process with
// SIGPIPE, neither the desk's (the client below) nor the kit's server thread.
TEST_F(ImapFakeServer, WritingToAPeerThatLeftFailsWithoutEndingTheProcess) {
  // 8 MiB, far more than one small write, so that the sending side really meets the closed
  // connection instead of leaving everything in a socket buffer.
  const std::string big(8 << 20, 'x');
  {
    ScriptedImapServer server(with_inbox({close_connection()}));
    ImapClient client(ImapOptions{"127.0.0.1", server.port()});
    client.connect(in_ms(5000));
    EXPECT_EQ(client.select("INBOX", in_ms(5000)), 3u);
    // The script must have reached its close before the client writes; the short sleep after it
    // allows for the time the close needs to arrive.
    server.wait_done();
    std::this_thread::sleep_for(milliseconds(50));  // the close reaches this side
    // The leading é makes the text non-ASCII, so it is sent as a literal instead of a quoted
    // string. With LITERAL+ from the greeting the client writes the whole text without first
    // waiting for an answer, and the failure therefore comes from the write path.
    Failure f = failure_of([&] { client.search_text("\xC3\xA9" + big, in_ms(5000)); });
    EXPECT_EQ(f.kind, ImapErrorKind::Closed) << f.text;
  }
  {
    // The first write to a reset connection answers ECONNRESET, every later one EPIPE.
    ScriptedImapServer server(
        {send_bytes(kPreauth), send_bytes(big), send_bytes("x"), send_bytes("x"), send_bytes("x")}, false);
    // A bare socket takes the client's place because the test needs the descriptor itself, to set
    // SO_LINGER before closing it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const linger reset{1, 0};  // closing sends a reset, so the server's next write breaks
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    // Getting past this wait is the check: a SIGPIPE with its default action would have ended the
    // whole test process.
    server.wait_done();
  }
}

// Every literal of this answer is within the 1 MiB bound of a non-source command, but together
// they are far over what one such response may hold: the client stops reading at the bound
// instead of gathering the lot.
TEST_F(ImapFakeServer, ManyLiteralsWithinTheirBoundStillBreakTheResponseBound) {
  // 1 MiB exactly, so one literal sits at the bound without crossing it. Twenty of them make 20
  // MiB in a single response.
  const std::string mib(1u << 20, 'x');
  std::string response = "* 1 FETCH (UID 5";
  for (int i = 0; i < 20; ++i)
    response += " X" + std::to_string(i) + " {" + std::to_string(mib.size()) + "}\r\n" + mib;
  // The response is well formed and ends with the tagged OK, so the command would succeed if the
  // client did not limit the total size.
  response += ")\r\na2 OK done\r\n";
  ScriptedImapServer server(with_inbox({expect_line("a2 UID SEARCH UNSEEN"), send_bytes(response), stall()}));
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  client.select("INBOX", in_ms(5000));
  // The long deadline leaves time for the large transfer, so that the size bound decides the
  // outcome and not the clock.
  Failure f = failure_of([&] { client.search_unseen(in_ms(20000)); });
  EXPECT_EQ(f.kind, ImapErrorKind::Protocol);
  EXPECT_EQ(f.text, "the mail server sent a response that could not be read");
  // This cause belongs to the total of the response; a single literal that is too large is
  // reported as "over the limit" instead.
  EXPECT_NE(f.causes.find("response too long"), std::string::npos) << f.causes;
  EXPECT_TRUE(client.broken());
}

// cancel() is called from a second thread while fetch_source waits for the rest of a 100-byte
// literal. The client is broken afterwards, since the remainder of that answer was never read.
TEST_F(ImapFakeServer, CancelEndsAStalledFetch) {
  ScriptedImapServer server(with_inbox({expect_line("a2 UID FETCH 5 (UID BODY.PEEK[])"),
                                        send_bytes("* 1 FETCH (UID 5 BODY[] {100}\r\nabc"), stall()}));
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  client.select("INBOX", in_ms(5000));
  std::thread canceller([&] {
    // The pause gives the main thread time to enter the fetch and block in it.
    std::this_thread::sleep_for(milliseconds(200));
    client.cancel();
  });
  // No caller deadline: only the cancel can end this call before the 30-second bound.
  Failure f = failure_of([&] { client.fetch_source(5); });
  // Join before the thread object and the client it refers to go out of scope; destroying a
  // std::thread that is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(f.kind, ImapErrorKind::Cancelled);
  EXPECT_TRUE(client.broken());
}

// "&Jjo" opens an encoded run without closing it, so it cannot be decoded and is shown as listed.
// Encoding that shown name again would give "&-Jjo", a different folder, so select has to send the
// listed form. "Bills &- Receipts" is the normal case, decoded for display and encoded again for
// SELECT.
TEST_F(ImapFakeServer, FolderNamesThatDoNotDecodeGoBackAsListed) {
  ScriptedImapServer server(
      {send_bytes(kPreauth), expect_line("a1 LIST \"\" \"*\""),
       send_bytes("* LIST () \"/\" \"&Jjo\"\r\n* LIST () \"/\" \"Bills &- Receipts\"\r\n"
                  "a1 OK listed\r\n"),
       expect_line("a2 SELECT \"&Jjo\""), send_bytes("a2 OK [READ-WRITE] selected\r\n"),
       expect_line("a3 SELECT \"Bills &- Receipts\""), send_bytes("a3 OK [READ-WRITE] selected\r\n")});
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  std::vector<std::string> names;
  for (const Folder& f : client.list_folders(in_ms(5000))) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"&Jjo", "Bills & Receipts"}));
  for (const std::string& name : names) client.select(name, in_ms(5000));
  server.wait_done();
  EXPECT_EQ(server.mismatch(), "");
}

// Neither greeting offers AUTH=PLAIN, so login falls back to the LOGIN command. A password in
// ASCII goes as a quoted string with quotes and backslashes escaped; one with 8-bit characters
// needs a literal. Without LITERAL+ that literal is {10}, the UTF-8 length of "pässwörd", and the
// client must wait for "+" before sending it.
TEST_F(ImapFakeServer, LoginWhenAuthPlainIsNotOffered) {
  struct Case {
    const char* name;
    std::string password;
    std::vector<ScriptStep> steps;
  } cases[] = {
      {"quoted",
       "pw \"with\" \\quotes",
       {send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
        expect_line("a1 LOGIN \"alice@example.test\" \"pw \\\"with\\\" \\\\quotes\""),
        send_bytes("a1 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n")}},
      {"8-bit as a synchronising literal",
       "pässwörd",
       {send_bytes("* OK [CAPABILITY IMAP4rev1] hi\r\n"), expect_line("a1 LOGIN \"alice@example.test\" {10}"),
        send_bytes("+ go ahead\r\n"), expect_line("pässwörd"),
        send_bytes("a1 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n")}},
  };
  for (Case& c : cases) {
    ScriptedImapServer server(c.steps);
    ImapClient client(ImapOptions{"127.0.0.1", server.port()});
    client.connect(in_ms(5000));
    client.login("alice@example.test", c.password, in_ms(5000));
    // MOVE is missing from the greeting and appears only in the tagged OK, so the client must take
    // over the capabilities announced at sign-in.
    EXPECT_TRUE(client.has_capability("MOVE")) << c.name;
    EXPECT_EQ(server.mismatch(), "") << c.name;
  }
}

// The refusal has to come from the advertised capabilities alone. The server stalls after its
// greeting, and nothing may have been received, neither user name nor password.
TEST_F(ImapFakeServer, LoginDisabledWithoutAuthPlainSendsNothing) {
  ScriptedImapServer server({send_bytes("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\r\n"), stall()});
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  Failure f = failure_of([&] { client.login("alice@example.test", "secret", in_ms(5000)); });
  EXPECT_EQ(f.kind, ImapErrorKind::Auth);
  EXPECT_EQ(f.text, "the mail server allows no password sign-in");
  EXPECT_TRUE(server.received().empty());
}

TEST_F(ImapFakeServer, SecretsNeverReachTextsCausesOrTheLog) {
  // Created before the clients, so that the debug log read at the end is the one in this
  // directory.
  TempDataDir data;
  const std::string user = "alice@example.test", password = "hunter2-secret", token = "tok-abcdef-123",
                    short_password = "k9";
  // The PLAIN message is NUL, user, NUL, password. The NULs are built with std::string(1, '\0')
  // because a "\0" literal would be taken as an empty C string and vanish.
  auto plain_of = [&](const std::string& pw) {
    return b64(std::string(1, '\0') + user + std::string(1, '\0') + pw);
  };
  const std::string plain = plain_of(password), short_plain = plain_of(short_password);
  const std::string xoauth = b64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
  const char* caps = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2] hi\r\n";
  // A careless server echoes the whole line back: in its tagged answer, or in an untagged BYE
  // before it hangs up.
  auto tagged = [](const std::string& echo) { return "a1 BAD [PARSE] cannot read: " + echo + "\r\n"; };
  auto bye = [](const std::string& echo) { return "* BYE cannot read: " + echo + "\r\n"; };
  // sasl is the encoded form that goes over the wire and secret the bare value inside it. The
  // answer function decides where the echo ends up: tagged gives an Auth error, bye a Closed one.
  struct Case {
    const char* name;
    std::string mechanism, sasl, secret;
    std::function<std::string(const std::string&)> answer;
    std::function<void(ImapClient&)> sign_in;
    ImapErrorKind kind;
  } cases[] = {
      {"PLAIN", "PLAIN", plain, password, tagged,
       [&](ImapClient& c) { c.login(user, password, in_ms(5000)); }, ImapErrorKind::Auth},
      {"XOAUTH2", "XOAUTH2", xoauth, token, tagged,
       [&](ImapClient& c) { c.login_xoauth2(user, token, in_ms(5000)); }, ImapErrorKind::Auth},
      {"BYE during PLAIN", "PLAIN", plain, password, bye,
       [&](ImapClient& c) { c.login(user, password, in_ms(5000)); }, ImapErrorKind::Closed},
      {"BYE during XOAUTH2", "XOAUTH2", xoauth, token, bye,
       [&](ImapClient& c) { c.login_xoauth2(user, token, in_ms(5000)); }, ImapErrorKind::Closed},
      {"two-byte password", "PLAIN", short_plain, short_password, tagged,
       [&](ImapClient& c) { c.login(user, short_password, in_ms(5000)); }, ImapErrorKind::Auth},
  };
  for (Case& c : cases) {
    // With SASL-IR the encoded credentials stand on the AUTHENTICATE line itself, so a server that
    // echoes the line repeats them. The script adds the bare secret in parentheses, and both forms
    // have to be masked.
    const std::string line = "AUTHENTICATE " + c.mechanism + " " + c.sasl;
    ScriptedImapServer server(
        {send_bytes(caps), expect_line("a1 " + line), send_bytes(c.answer(line + " (" + c.secret + ")"))});
    ImapClient client(ImapOptions{"127.0.0.1", server.port()});
    client.connect(in_ms(5000));
    Failure f = failure_of([&] { c.sign_in(client); });
    EXPECT_EQ(f.kind, c.kind) << c.name;
    // A tagged refusal shows the server's words in the error's own text. After a BYE that text is
    // the general one about a closed connection, so the masked echo is looked for in the causes.
    // Checking the part around the secret proves that the echo was reported and masked, not simply
    // dropped.
    if (c.kind == ImapErrorKind::Auth)
      EXPECT_EQ(f.text.rfind("authentication failed: [PARSE] cannot read: AUTHENTICATE ", 0), 0u) << f.text;
    else
      EXPECT_NE(f.causes.find("cannot read: AUTHENTICATE " + c.mechanism + " [hidden]"), std::string::npos)
          << c.name << ": " << f.causes;
    for (const std::string& secret : {c.secret, c.sasl}) {
      EXPECT_EQ(f.text.find(secret), std::string::npos) << c.name << ": " << f.text;
      EXPECT_EQ(f.causes.find(secret), std::string::npos) << c.name << ": " << f.causes;
    }
    EXPECT_EQ(server.mismatch(), "") << c.name;
  }
  std::ifstream log(data.data_dir() / "tavenomail-debug.log");
  std::stringstream all;
  all << log.rdbuf();
  // The bare two-byte password is left out because "k9" could turn up in a log by chance; its
  // encoded form is checked instead.
  for (const std::string& secret : {password, token, plain, xoauth, short_plain})
    EXPECT_EQ(all.str().find(secret), std::string::npos);
}

TEST_F(ImapFakeServer, ClientErrorsCarryTheirCausesIntoTheDesksError) {
  // Port 1 on the loopback address is expected to have no listener, so the system refuses the
  // connection at once. The expected text shows the outer message and the nested cause joined into
  // one.
  ImapClient client(ImapOptions{"127.0.0.1", 1});
  try {
    client.connect(in_ms(5000));
    FAIL() << "connected to port 1";
  } catch (const ImapError& e) {
    EXPECT_EQ(core::imap_error_with_causes_dyn(e).text(),
              "imap error: could not connect to 127.0.0.1:1 — caused by: Connection refused");
  }
}

// Cyrus and Courier as transcripts: the "INBOX." namespace with "." as separator, special-use
// flags in lower case, an unsorted listing with a \Noselect parent, and one FETCH with
// BODYSTRUCTUREs 303 levels deep and cut at 85 with placeholder parts between normal messages.
TEST_F(ImapFakeServer, OtherServersFoldersAndOverDeepStructures) {
  // Wraps inner in `depth` multipart levels; depth 1 gives (inner "mixed").
  auto nest = [](int depth, const std::string& inner) {
    std::string s = inner;
    for (int i = 0; i < depth; ++i) s = "(" + s + " \"mixed\")";
    return s;
  };
  const std::string part = "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 5 1)";
  const std::string placeholder = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 0 0)";
  // Builds one complete FETCH answer. UID is seq + 10, so the two cannot be confused, and the
  // subject is "m" plus seq. seq must be a single digit, because it also fills the last place of
  // the minutes. The envelope has its full ten fields, so nothing but the structure can make a
  // message unreadable.
  auto fetch = [&](int seq, const std::string& structure) {
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(seq + 10) +
           " FLAGS () INTERNALDATE \"01-Dec-2026 10:0" + std::to_string(seq) +
           ":00 +0000\" ENVELOPE (NIL \"m" + std::to_string(seq) +
           "\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE " + structure + ")\r\n";
  };
  // The greeting offers LIST-EXTENDED and SPECIAL-USE, so the client asks for the special-use
  // flags with RETURN; without them it sends the plain LIST seen in the folder name test.
  ScriptedImapServer server({
      send_bytes("* PREAUTH [CAPABILITY IMAP4rev1 LIST-EXTENDED SPECIAL-USE MOVE UIDPLUS] cyrus\r\n"),
      expect_line("a1 LIST \"\" \"*\" RETURN (SPECIAL-USE)"),
      send_bytes("* LIST (\\HasChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren \\sent) \".\" INBOX.Sent\r\n"
                 "* LIST (\\Noselect \\HasChildren) \".\" INBOX.Projekte\r\n"
                 "* LIST (\\HasNoChildren \\trash) \".\" INBOX.Trash\r\n"
                 "* LIST (\\HasNoChildren) \".\" INBOX.Projekte.Sub\r\na1 OK done\r\n"),
      expect_line("a2 SELECT \"INBOX\""),
      send_bytes("* 3 EXISTS\r\na2 OK [READ-WRITE] selected\r\n"),
      expect_line("a3 FETCH 1:3 (UID FLAGS ENVELOPE BODYSTRUCTURE INTERNALDATE)"),
      send_bytes(fetch(1, part) + fetch(2, nest(303, part)) + fetch(3, nest(85, placeholder)) +
                 "a3 OK done\r\n"),
  });
  ImapClient client(ImapOptions{"127.0.0.1", server.port()});
  client.connect(in_ms(5000));
  const std::vector<Folder> folders = client.list_folders(in_ms(5000));
  // The indexes below follow the server's order: the list is not sorted, and the \Noselect parent
  // at index 2 is kept.
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(folders[1].name, "INBOX.Sent");
  EXPECT_EQ(folders[1].delimiter, ".");
  // The flag came as "\sent", so special-use flags are matched without regard to case.
  EXPECT_EQ(folders[1].kind, FolderKind::Sent);
  EXPECT_EQ(folders[3].kind, FolderKind::Trash);
  EXPECT_FALSE(folders[2].selectable());
  EXPECT_TRUE(folders[4].selectable());

  client.select("INBOX", in_ms(5000));
  // Size 0 asks for all messages, which for 3 of them is FETCH 1:3.
  const EnvelopePage page = client.list_envelopes(0, 0, in_ms(5000));
  ASSERT_EQ(page.envelopes.size(), 3u);
  // Messages 2 and 3 are not skipped: they keep subject and sequence number and just carry the
  // reason in unreadable. Message 3 after message 2 also shows that reading resumes at the right
  // byte behind a structure that was stepped over.
  EXPECT_TRUE(page.skipped.empty());
  for (const Envelope& e : page.envelopes) {
    EXPECT_EQ(e.subject, "m" + std::to_string(e.seq));
    EXPECT_EQ(e.unreadable, e.seq == 1 ? "" : "body parts nested too deeply") << e.seq;
  }
  // A structure that is too deep costs one message its body details, not the connection.
  EXPECT_FALSE(client.broken());
  EXPECT_EQ(server.mismatch(), "");
}

}  // namespace
}  // namespace taveno::mail::imap
