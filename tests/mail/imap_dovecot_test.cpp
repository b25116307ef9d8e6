// The IMAP client against a private Dovecot: sign-in, certificates, folders, envelopes, message
// source, flags, copy/move/delete and their fallbacks, search and append, checked on the server
// with doveadm.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "mail/imap/client.hpp"
#include "net/trust.hpp"
#include "support/dovecot.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail::imap {
namespace {

using testkit::Dovecot;
using testkit::DovecotCert;
using testkit::DovecotOptions;
using testkit::sample_message;

// Every call gets a generous caller deadline (the test machine may be busy), so a fault shows as
// a failure, not a hang.
SteadyTime soon() {
  // The deadline is a fixed point in time, not a duration, so it is worked out afresh at each
  // call. One value kept and reused would make all later steps share the same 20 seconds.
  return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

// Holds what a test compares after the exception itself is gone, so the checks can stand outside
// the catch block.
struct Failure {
  ImapErrorKind kind;
  std::string text;  // the error's text and its causes, " | "-joined
};

void collect(const std::exception& e, std::string& out) {
  out += out.empty() ? "" : " | ";
  out += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  }
}

// Only an ImapError counts as the expected failure. Any other exception passes through and fails
// the test in the framework.
Failure failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ImapError& e) {
    Failure out{e.kind(), ""};
    collect(e, out.text);
    return out;
  }
  // Reached when `f` threw nothing. ADD_FAILURE marks the test as failed without ending it, so a
  // placeholder with an empty text goes back and the caller's own checks still run.
  ADD_FAILURE() << "no ImapError";
  return {ImapErrorKind::Protocol, ""};
}

// Stops before the sign-in, for tests that look at the connection or the sign-in itself. `host`
// can be changed because the certificate is checked against the name given here.
std::unique_ptr<ImapClient> connect_to(const Dovecot& server, const std::string& host = "127.0.0.1") {
  auto client = std::make_unique<ImapClient>(ImapOptions{host, server.port()});
  client->connect(soon());
  return client;
}

// `max_line` is the longest line the client is told it may send. A test that lowers the server's
// limit has to pass the same number here.
std::unique_ptr<ImapClient> signed_in(const Dovecot& server, std::size_t max_line = 64 * 1024) {
  auto client = std::make_unique<ImapClient>(ImapOptions{"127.0.0.1", server.port(), max_line});
  client->connect(soon());
  client->login(Dovecot::user(), Dovecot::password(), soon());
  return client;
}

// Lets a test write changed options inside the Dovecot constructor call. The callback has finished
// by the time this returns, so it may capture a caller's locals by reference.
DovecotOptions with(const std::function<void(DovecotOptions&)>& set) {
  DovecotOptions o;
  set(o);
  return o;
}

class ImapDovecot : public ::testing::Test {
 protected:
  // Runs before each test, so a test that replaces the trust anchors does not decide what the next
  // one starts with.
  void SetUp() override { testkit::TestCa::instance().install_trust(); }
};

TEST_F(ImapDovecot, PasswordSignIn) {
  Dovecot server;
  auto client = connect_to(server);
  // Checked before the sign-in on purpose: this capability has to be known from the greeting
  // phase, while MOVE below belongs to the signed-in state.
  EXPECT_TRUE(client->has_capability("SASL-IR"));
  client->login(Dovecot::user(), Dovecot::password(), soon());
  // Capabilities are read again after sign-in: MOVE appears only then.
  EXPECT_TRUE(client->has_capability("MOVE"));
  EXPECT_EQ(client->select("INBOX", soon()), 0u);
}

TEST_F(ImapDovecot, WrongPasswordIsOneRefusedSignIn) {
  Dovecot server(with([](DovecotOptions& o) { o.count_sign_in_attempts = true; }));
  auto client = connect_to(server);
  Failure f = failure_of([&] { client->login(Dovecot::user(), "wrong", soon()); });
  EXPECT_EQ(f.kind, ImapErrorKind::Auth);
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with". The rest of the line is the server's own wording and is left open.
  EXPECT_EQ(f.text.rfind("authentication failed: [AUTHENTICATIONFAILED] ", 0), 0u) << f.text;
  // The password that was tried must not turn up in an error text, which may end up in front of a
  // user or in a log.
  EXPECT_EQ(f.text.find("wrong"), std::string::npos);
  // Exactly one attempt: the client may not answer a refusal by trying the same password again
  // through another mechanism, since servers can lock an account after repeated failures.
  EXPECT_EQ(server.sign_in_attempts(), 1);
  // The count is the server's own: a right password on a new connection adds one.
  connect_to(server)->login(Dovecot::user(), Dovecot::password(), soon());
  EXPECT_EQ(server.sign_in_attempts(), 2);
}

TEST_F(ImapDovecot, Xoauth2) {
  Dovecot server;
  {
    auto client = connect_to(server);
    client->login_xoauth2(Dovecot::user(), Dovecot::good_token(), soon());
    EXPECT_EQ(client->select("INBOX", soon()), 0u);
  }
  {
    auto client = connect_to(server);
    Failure f = failure_of([&] { client->login_xoauth2(Dovecot::user(), "stolen-token", soon()); });
    EXPECT_EQ(f.kind, ImapErrorKind::Auth);
    EXPECT_EQ(f.text.rfind("authentication failed: ", 0), 0u) << f.text;
    EXPECT_EQ(f.text.find("stolen-token"), std::string::npos);
  }
  // A lower bound, because the two sign-ins above need at least one check each and the test does
  // not fix how often the server asks about a token.
  EXPECT_GE(server.token_checks(), 2);

  // The token is a good one here, so the failure can only come from the missing mechanism.
  Dovecot plain_only(with([&](DovecotOptions& o) { o.auth_mechanisms = "plain login"; }));
  auto client = connect_to(plain_only);
  Failure f = failure_of([&] { client->login_xoauth2(Dovecot::user(), Dovecot::good_token(), soon()); });
  EXPECT_EQ(f.text, "the mail server does not offer XOAUTH2 sign-in");
}

TEST_F(ImapDovecot, CertificateAndConnectionFailures) {
  // `want` is written in lower case because the error text is lowered before the search.
  // `plain_port` sends the TLS handshake to a port that does not speak TLS from the first byte,
  // which must also end as a Tls error.
  struct Case {
    DovecotCert cert;
    const char* host;
    bool plain_port;
    const char* want;
  } cases[] = {
      {DovecotCert::UntrustedCa, "127.0.0.1", false,
       "certificate verify failed: unable to get local issuer certificate"},
      {DovecotCert::OtherName, "127.0.0.1", false, "certificate verify failed: ip address mismatch"},
      {DovecotCert::OtherName, "localhost", false, "certificate verify failed: hostname mismatch"},
      {DovecotCert::Expired, "127.0.0.1", false, "certificate verify failed: certificate has expired"},
      {DovecotCert::Loopback, "127.0.0.1", true, "tls"},
  };
  for (const Case& c : cases) {
    Dovecot server(with([&](DovecotOptions& o) { o.cert = c.cert; }));
    ImapClient client(ImapOptions{c.host, c.plain_port ? server.plain_port() : server.port()});
    Failure f = failure_of([&] { client.connect(soon()); });
    std::string lower = f.text;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(f.kind, ImapErrorKind::Tls) << f.text;
    EXPECT_NE(lower.find(c.want), std::string::npos) << f.text;
    // Compares the text as it came, not the lowered copy, so the capitals in the message count
    // too.
    EXPECT_EQ(f.text.rfind("TLS handshake with " + std::string(c.host) + " failed", 0), 0u) << f.text;
    EXPECT_TRUE(client.broken());
    // Puts the trust anchors back to the test CA before the next case, so no case depends on the
    // one before it.
    net::clear_trust_anchors();
    testkit::TestCa::instance().install_trust();
  }

  // Relies on nothing listening on port 1 of the local machine. The system's reason must follow as
  // the nested cause.
  ImapClient closed(ImapOptions{"127.0.0.1", 1});
  Failure refused = failure_of([&] { closed.connect(soon()); });
  EXPECT_EQ(refused.text, "could not connect to 127.0.0.1:1 | Connection refused");
  EXPECT_EQ(refused.kind, ImapErrorKind::Unreachable);

  // The .invalid domain is reserved and never resolves. Only the beginning is compared, since the
  // resolver's own text after the bar differs between systems.
  ImapClient nowhere(ImapOptions{"no-such-host.invalid", 993});
  Failure unresolved = failure_of([&] { nowhere.connect(soon()); });
  EXPECT_EQ(unresolved.text.rfind("could not resolve no-such-host.invalid | ", 0), 0u) << unresolved.text;
}

TEST_F(ImapDovecot, TrailingDotOfAHostNameIsDropped) {
  Dovecot server;
  // The certificate names "localhost": the handshake passes only if the dot was dropped for the
  // name check, and the session then works as with the plain name.
  auto client = connect_to(server, "localhost.");
  ASSERT_FALSE(client->broken());
  EXPECT_NO_THROW(client->login(Dovecot::user(), Dovecot::password(), soon()));
  EXPECT_EQ(client->select("INBOX", soon()), 0u);
  EXPECT_FALSE(client->broken());
}

TEST_F(ImapDovecot, FolderList) {
  Dovecot server;
  auto client = signed_in(server);
  std::vector<Folder> folders = client->list_folders(soon());
  std::vector<std::string> names;
  for (const Folder& f : folders) names.push_back(f.name);
  // A missing folder must be reported here: the None returned afterwards would otherwise satisfy
  // the checks that expect None, such as those for Junk and Archive.
  auto kind_of = [&](const std::string& name) {
    for (const Folder& f : folders)
      if (f.name == name) return f.kind;
    ADD_FAILURE() << "no folder " << name;
    return FolderKind::None;
  };
  EXPECT_EQ(kind_of("INBOX"), FolderKind::Inbox);
  EXPECT_EQ(kind_of("Sent"), FolderKind::Sent);
  EXPECT_EQ(kind_of("Drafts"), FolderKind::Drafts);
  EXPECT_EQ(kind_of("Trash"), FolderKind::Trash);
  // A telling name is not enough to get a kind: Junk and Archive stay None, while Sent, Drafts and
  // Trash are recognised.
  EXPECT_EQ(kind_of("Junk"), FolderKind::None);
  EXPECT_EQ(kind_of("Archive"), FolderKind::None);
  EXPECT_EQ(kind_of("Entwürfe"), FolderKind::None);

  // The server's order is kept: compare with a raw listing through doveadm.
  testkit::ProcessResult listed = server.doveadm({"mailbox", "list", "-u", Dovecot::user()});
  std::vector<std::string> server_order;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) server_order.push_back(line);
  EXPECT_EQ(names, server_order);
}

TEST_F(ImapDovecot, EnvelopePagesNewestFirst) {
  Dovecot server;
  // Dates run backwards against the sequence so "newest first" cannot come from order alone;
  // every tenth message shares its date with the next one to show the tie rule.
  std::vector<std::string> messages;
  for (int i = 1; i <= 450; ++i) {
    // Message i lies 450 - i minutes after midnight, less one where that number ends in 1. Message
    // 439 would be at minute 11 and moves to 10, which is also the minute of message 440. Message
    // 1 gets 449 minutes, or 07:29, and message 450 gets 00:00.
    int minute = (450 - i) - ((450 - i) % 10 == 1 ? 1 : 0);
    char date[64];
    std::snprintf(date, sizeof date, "Tue, 1 Dec 2026 %02d:%02d:00 +0000", minute / 60, minute % 60);
    messages.push_back(sample_message("m" + std::to_string(i), date));
  }
  server.append_all("INBOX", messages);
  auto client = signed_in(server);
  ASSERT_EQ(client->select("INBOX", soon()), 450u);
  // `lo` and `hi` are the inclusive sequence numbers a page must hold, counted down from the
  // newest arrival. With 450 messages and 200 to a page, page 1 ends at 450 - 200 = 250 and starts
  // at 51, and page 2 holds the remaining 50. A `hi` of 0 stands for a page past the end, which is
  // empty and not an error.
  struct PageCase {
    std::uint32_t page, lo, hi;
    bool more;
  } pages[] = {{0, 251, 450, true}, {1, 51, 250, true}, {2, 1, 50, false}, {3, 0, 0, false}};
  for (const PageCase& p : pages) {
    EnvelopePage got = client->list_envelopes(200, p.page, soon());
    EXPECT_EQ(got.more_below, p.more) << p.page;
    std::set<std::uint32_t> seqs;
    for (const Envelope& e : got.envelopes) seqs.insert(e.seq);
    if (p.hi == 0) {
      EXPECT_TRUE(seqs.empty());
      continue;
    }
    // The right count together with the right lowest and highest number leaves no room for a gap:
    // 200 different numbers from 251 to 450 must be all of them.
    ASSERT_EQ(seqs.size(), p.hi - p.lo + 1) << p.page;
    EXPECT_EQ(*seqs.begin(), p.lo);
    EXPECT_EQ(*seqs.rbegin(), p.hi);
    // Each neighbour pair must fall strictly, by date and then by sequence number, so 440 comes
    // before 439 although their dates are equal. Being strict, the check also catches an envelope
    // listed twice, which the set above would hide.
    for (std::size_t i = 1; i < got.envelopes.size(); ++i) {
      const Envelope &a = got.envelopes[i - 1], &b = got.envelopes[i];
      EXPECT_TRUE(a.date > b.date || (a.date == b.date && a.seq > b.seq)) << a.seq << " before " << b.seq;
    }
  }
  // A page size of 0 means no paging: all 450 envelopes come in one answer.
  EXPECT_EQ(client->list_envelopes(0, 0, soon()).envelopes.size(), 450u);
}

TEST_F(ImapDovecot, MessageSourceLeavesSeenUnset) {
  Dovecot server;
  // A line with a single dot and a body that does not end in a line break are what a careless
  // reader would alter, and the source has to come back byte for byte.
  std::string message = sample_message("source", "Tue, 1 Dec 2026 10:00:00 +0000", "Body line\r\n.\r\nend");
  server.save("INBOX", message);
  std::uint32_t uid = server.uids("INBOX").at(0);
  auto client = signed_in(server);
  client->select("INBOX", soon());
  std::vector<std::string> got = client->fetch_source(uid, soon());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], message);
  EXPECT_EQ(server.flags("INBOX", uid).find("\\Seen"), std::string::npos);
  // An unknown uid gives an empty list instead of an exception, so a caller must look at the size
  // before using the first element.
  EXPECT_TRUE(client->fetch_source(uid + 100, soon()).empty());
  EXPECT_EQ(client->envelopes_by_uid({uid}, soon()).at(0).subject, "source");
}

TEST_F(ImapDovecot, ReselectingAnOpenFolderSeesMailThatArrivedSince) {
  Dovecot server;
  server.save("INBOX", sample_message("first"));
  auto client = signed_in(server);
  ASSERT_EQ(client->select("INBOX", soon()), 1u);
  // Saved straight on the server, behind the client's back. The second select of the same folder
  // must therefore ask the server again and not repeat the count of 1 it already had.
  server.save("INBOX", sample_message("second"));
  std::uint32_t newest = server.uids("INBOX").at(1);
  EXPECT_EQ(client->select("INBOX", soon()), 2u);
  EXPECT_EQ(client->fetch_source(newest, soon()).size(), 1u);
  client->store_flag({newest}, MailFlag::Seen, true, soon());
  EXPECT_NE(server.flags("INBOX", newest).find("\\Seen"), std::string::npos);
}

// Subjects run from prefix0 to prefix(n-1), so the messages of one test can be told apart.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(sample_message(prefix + std::to_string(i)));
  return out;
}

// UIDs of `folder` whose flags hold `atom`.
std::set<std::uint32_t> with_flag(const Dovecot& server, const std::string& folder, const std::string& atom) {
  std::set<std::uint32_t> out;
  // The blanks put around both the flag list and the atom make only a whole atom match, also at
  // either end of the list, and not a part of a longer flag name.
  for (const auto& [uid, flags] : server.all_flags(folder))
    if ((" " + flags + " ").find(" " + atom + " ") != std::string::npos) out.insert(uid);
  return out;
}

TEST_F(ImapDovecot, FlagsChangeOnExactlyTheNamedUids) {
  Dovecot server;
  server.append_all("INBOX", numbered("f", 40));
  std::vector<std::uint32_t> all = server.uids("INBOX");
  std::vector<std::uint32_t> named;
  // Every second uid is named, 20 of 40. A client that turned the list into one range from first
  // to last would also touch the messages between, and the comparison of sets would show it.
  for (std::size_t i = 0; i < all.size(); i += 2) named.push_back(all[i]);  // no runs
  std::set<std::uint32_t> named_set(named.begin(), named.end());
  auto client = signed_in(server);
  client->select("INBOX", soon());
  struct FlagCase {
    MailFlag flag;
    const char* atom;
  } flags[] = {
      {MailFlag::Seen, "\\Seen"}, {MailFlag::Answered, "\\Answered"}, {MailFlag::Flagged, "\\Flagged"}};
  for (const FlagCase& fc : flags) {
    client->store_flag(named, fc.flag, true, soon());
    EXPECT_EQ(with_flag(server, "INBOX", fc.atom), named_set) << fc.atom;
    // Removing a flag is checked on two uids only, so the other 18 must keep it.
    client->store_flag({named[0], named[1]}, fc.flag, false, soon());
    named_set.erase(named[0]);
    named_set.erase(named[1]);
    EXPECT_EQ(with_flag(server, "INBOX", fc.atom), named_set) << fc.atom;
    // The expectation goes back to all 20 uids, because the next round sets a different flag on
    // the whole list again.
    named_set.insert(named[0]);
    named_set.insert(named[1]);
  }
}

// Server and client both get a limit of 200 characters. If the uids run from 1 to 120, the 60 odd
// ones take 125 digits and 59 commas, 184 characters in all. The command words around them push a
// single UID STORE or UID MOVE past 200, so the client has to send several commands whose results
// add up to the whole set.
TEST_F(ImapDovecot, SplitSetsStayUnderTheServerLineLimit) {
  Dovecot server(with([&](DovecotOptions& o) { o.imap_max_line_length = 200; }));
  server.append_all("INBOX", numbered("s", 120));
  std::vector<std::uint32_t> all = server.uids("INBOX"), named;
  for (std::size_t i = 0; i < all.size(); i += 2) named.push_back(all[i]);
  auto client = signed_in(server, 200);
  client->select("INBOX", soon());
  client->store_flag(named, MailFlag::Flagged, true, soon());
  EXPECT_EQ(server.uids("INBOX", "flagged"), named);
  client->move(named, "Archive", soon());
  EXPECT_EQ(server.uids("Archive").size(), named.size());
  EXPECT_EQ(server.uids("INBOX").size(), all.size() - named.size());
}

TEST_F(ImapDovecot, MoveAndItsFallbacks) {
  // Without a value in `caps` the server announces its own list, MOVE included. The second case
  // leaves MOVE out, so the client has to copy, mark and expunge by uid.
  struct Case {
    const char* name;
    std::optional<std::string> caps;
  } cases[] = {
      {"MOVE", std::nullopt},
      {"UIDPLUS, no MOVE", "IMAP4rev1 SASL-IR LITERAL+ UIDPLUS"},
  };
  for (const Case& c : cases) {
    Dovecot server(with([&](DovecotOptions& o) { o.imap_capability = c.caps; }));
    server.append_all("INBOX", numbered(c.name, 4));
    std::vector<std::uint32_t> uids = server.uids("INBOX");
    // Another client's \Deleted mark on a message outside the set must survive.
    server.doveadm({"flags", "add", "-u", Dovecot::user(), "\\Deleted", "mailbox", "INBOX", "uid",
                    std::to_string(uids[3])});
    auto client = signed_in(server);
    EXPECT_EQ(client->has_capability("MOVE"), !c.caps) << c.name;
    client->select("INBOX", soon());
    client->move({uids[0], uids[1]}, "Archive", soon());
    // Of four messages the first two are moved. The last one, marked deleted by someone else, must
    // still be there: a plain EXPUNGE in the fallback would have taken it along.
    EXPECT_EQ(server.uids("INBOX"), (std::vector<std::uint32_t>{uids[2], uids[3]})) << c.name;
    EXPECT_EQ(server.uids("Archive").size(), 2u) << c.name;
  }
}

TEST_F(ImapDovecot, WithoutUidplusOtherDeletedMessagesBlockTheExpunge) {
  Dovecot server(with([&](DovecotOptions& o) { o.imap_capability = "IMAP4rev1 SASL-IR LITERAL+"; }));
  server.append_all("INBOX", numbered("n", 4));
  std::vector<std::uint32_t> uids = server.uids("INBOX");
  auto client = signed_in(server);
  client->select("INBOX", soon());

  // Nothing else marked: copy, flag, EXPUNGE.
  client->delete_in_place({uids[0]}, soon());
  EXPECT_EQ(server.uids("INBOX").size(), 3u);

  // The mark is set after the client selected the folder, so the refusal must rest on the server's
  // present state and not on what was true at the select.
  server.doveadm({"flags", "add", "-u", Dovecot::user(), "\\Deleted", "mailbox", "INBOX", "uid",
                  std::to_string(uids[3])});
  Failure f = failure_of([&] { client->move({uids[1]}, "Archive", soon()); });
  EXPECT_EQ(
      f.text,
      "the mail server cannot expunge single messages (no UIDPLUS) and other messages in INBOX are marked "
      "deleted");
  Failure d = failure_of([&] { client->delete_in_place({uids[1]}, soon()); });
  EXPECT_EQ(d.text, f.text);
  // The refusal has to come before any change. Nothing is gone from INBOX, no copy lies in
  // Archive, and the named message carries no \Deleted mark that a later EXPUNGE by any client
  // would act on.
  EXPECT_EQ(server.uids("INBOX"), (std::vector<std::uint32_t>{uids[1], uids[2], uids[3]}));
  EXPECT_TRUE(server.uids("Archive").empty());
  EXPECT_EQ(server.flags("INBOX", uids[1]).find("\\Deleted"), std::string::npos);
}

TEST_F(ImapDovecot, DeleteInPlaceAndCopy) {
  Dovecot server;
  server.append_all("INBOX", numbered("d", 4));
  std::vector<std::uint32_t> uids = server.uids("INBOX");
  server.doveadm({"flags", "add", "-u", Dovecot::user(), "\\Deleted", "mailbox", "INBOX", "uid",
                  std::to_string(uids[3])});
  auto client = signed_in(server);
  client->select("INBOX", soon());
  // The target name is not plain ASCII, so this also checks that the client encodes a folder name
  // the way the server expects.
  client->copy({uids[2]}, "Entwürfe", soon());
  EXPECT_EQ(server.uids("Entwürfe").size(), 1u);
  client->delete_in_place({uids[0], uids[1]}, soon());
  // The copied message stays in INBOX, and so does the one marked by another client, since only
  // the two named uids may be expunged.
  EXPECT_EQ(server.uids("INBOX"), (std::vector<std::uint32_t>{uids[2], uids[3]}));
}

TEST_F(ImapDovecot, AppendKeepsTheBytes) {
  // With LITERAL+ the client may send the message right behind the command. Without it, it must
  // wait for the server's go-ahead first. Both ways have to store the same bytes.
  struct Case {
    const char* name;
    std::optional<std::string> caps;
  } cases[] = {{"LITERAL+", std::nullopt}, {"synchronising literal", "IMAP4rev1 SASL-IR UIDPLUS MOVE"}};
  for (const Case& c : cases) {
    Dovecot server(with([&](DovecotOptions& o) { o.imap_capability = c.caps; }));
    // Raw eight-bit bytes, blanks at line ends and an empty line are easily changed by re-encoding
    // or trimming on the way.
    std::string message =
        sample_message("Sent copy", "Tue, 1 Dec 2026 10:00:00 +0000", "caf\xC3\xA9 \r\n\r\n-- \r\n");
    auto client = signed_in(server);
    EXPECT_EQ(client->has_capability("LITERAL+"), !c.caps) << c.name;
    client->append("Sent", message, {}, soon());
    std::vector<std::uint32_t> uids = server.uids("Sent");
    ASSERT_EQ(uids.size(), 1u) << c.name;
    // \Recent is set by the server itself on new mail, so finding it alone shows that the empty
    // flag list added nothing.
    EXPECT_EQ(server.flags("Sent", uids[0]), "\\Recent") << c.name;  // no flag of ours
    client->select("Sent", soon());
    EXPECT_EQ(client->fetch_source(uids[0], soon()).at(0), message) << c.name;
  }
}

TEST_F(ImapDovecot, Search) {
  Dovecot server;
  server.save("INBOX", sample_message("Quarterly offer", "Tue, 1 Dec 2026 10:00:00 +0000", "plain words"));
  server.save("INBOX", sample_message("Viele Grüße", "Tue, 1 Dec 2026 10:00:00 +0000", "aus Köln"), "\\Seen");
  server.save("INBOX", sample_message("other", "Tue, 1 Dec 2026 10:00:00 +0000", "Grüße again"));
  std::vector<std::uint32_t> uids = server.uids("INBOX");
  auto client = signed_in(server);
  client->select("INBOX", soon());
  // The word is typed in lower case while the subject has a capital, so the match must ignore
  // case.
  EXPECT_EQ(client->search_text("quarterly", soon()), (std::vector<std::uint32_t>{uids[0]}));
  // One hit has the word in its subject and the other only in its body, so the search has to cover
  // both, and the non-ASCII word must reach the server intact.
  EXPECT_EQ(client->search_text("Grüße", soon()), (std::vector<std::uint32_t>{uids[1], uids[2]}));
  EXPECT_EQ(client->search_unseen(soon()), (std::vector<std::uint32_t>{uids[0], uids[2]}));
  EXPECT_TRUE(client->search_text("nowhere-to-be-found", soon()).empty());
}

TEST_F(ImapDovecot, StaleConnectionBehindAFrozenProxy) {
  Dovecot server;
  server.append_all("INBOX", numbered("p", 2));
  testkit::FreezableProxy proxy(server.port());
  // Each call opens its own connection through the proxy, with the folder already selected, so the
  // command that follows is the first to meet the trouble.
  auto through_proxy = [&] {
    auto client = std::make_unique<ImapClient>(ImapOptions{"127.0.0.1", proxy.port()});
    client->connect(soon());
    client->login(Dovecot::user(), Dovecot::password(), soon());
    client->select("INBOX", soon());
    return client;
  };
  auto stale = through_proxy();
  proxy.freeze();
  Failure f = failure_of([&] {
    // Half a second is enough here because no answer will come. The error text gives the wait in
    // whole seconds, so 500 ms reads as 1s.
    stale->store_flag({1}, MailFlag::Seen, true,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  });
  EXPECT_EQ(f.kind, ImapErrorKind::Timeout);
  EXPECT_EQ(f.text, "the mail server did not answer UID STORE within 1s (timed out)");

  // A fresh connection passes the frozen proxy; cutting it loses the connection mid-command.
  auto fresh = through_proxy();
  // Uses another flag than the stalled command did, so the check below cannot be met by that
  // earlier command.
  fresh->store_flag({1}, MailFlag::Flagged, true, soon());
  EXPECT_EQ(server.uids("INBOX", "flagged"), (std::vector<std::uint32_t>{1}));
  proxy.cut();
  Failure lost = failure_of([&] { fresh->search_unseen(soon()); });
  // A cut connection is told apart from a silent one: Closed here, Timeout above.
  EXPECT_EQ(lost.kind, ImapErrorKind::Closed);
  EXPECT_EQ(lost.text.rfind("the mail server closed the connection", 0), 0u) << lost.text;

  // With the proxy stopped its port takes no new connections, so connecting must throw instead of
  // leaving a client that looks usable.
  proxy.stop();
  ImapClient refused(ImapOptions{"127.0.0.1", proxy.port()});
  EXPECT_THROW(refused.connect(soon()), ImapError);
}

}  // namespace
}  // namespace taveno::mail::imap
