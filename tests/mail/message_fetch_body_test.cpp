// Opening messages, the AI read and attachment fetches against a private Dovecot and a store in
// a private data folder: the header backfill, a stopped or quiet server, attachment-only mail,
// other charsets, and a moved message served from another stored copy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatch_harness.hpp"
#include "app/dispatcher.hpp"
#include "core/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/elastic_pool.hpp"
#include "core/state_registry.hpp"
#include "mail/connections.hpp"
#include "mail/message/attachments_fetch.hpp"
#include "mail/message/body_fetch.hpp"
#include "mail/message/get_message.hpp"
#include "net/tls_stream.hpp"
#include "support/dovecot.hpp"
#include "support/error_text.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_clock.hpp"
#include "sync_test_support.hpp"

namespace taveno::mail::message {
namespace {

using sync::testing::SyncStore;
using testkit::Dovecot;
using testkit::FreezableProxy;
using testkit::sample_message;

// The fixture's tests save messages to a private IMAP server and add the matching rows by hand, so
// the two can disagree on purpose: a row may lack its body or name a UID the server does not hold.
// The functions under test are given the database and a message, and take the account's port from
// the accounts table. Results are checked in three places: the answer, the stored row and the
// debug log. Connections are cached per account outside the fixture, so they have to be dropped
// before an account that was already used is pointed at another port.
constexpr std::int64_t kAccount = 1;

using testkit::error_text;

// Each line in headers must bring its own CRLF, because the CRLF added after them is the blank
// line that ends the header block. Without it the body would be read as more headers.
std::string mail(const std::string& headers, const std::string& body) {
  return "From: Bob <bob@example.org>\r\nSubject: t\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\n" +
         headers + "\r\n" + body;
}

// One text part and a small PDF.
std::string with_pdf(const std::string& message_id) {
  // The id is passed without angle brackets, while the rows store it with them. The twelve base64
  // characters have no padding and decode to 9 bytes, the size the attachment checks expect.
  return mail("Message-ID: <" + message_id + ">\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n",
              "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the offer.\r\n"
              "--b1\r\nContent-Type: application/pdf; name=\"offer.pdf\"\r\n"
              "Content-Disposition: attachment; filename=\"offer.pdf\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n");
}

class MessageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port written here is only a starting value; tests redirect the account later by updating
    // its row.
    account_ = store_.add_account(kAccount, Dovecot::user(), server_.port(), Dovecot::password());
    stopped_.stop();
  }
  void TearDown() override {
    // The deadline scale is not part of the fixture, so a test that shortens it would also shorten
    // the waits of the tests after it.
    net::set_deadline_scale(1.0);
    // Tests reuse the same account id with a new server each time. A connection left in the cache
    // would lead the next test to a server that is gone.
    drop_account_connections(kAccount);
  }

  // A row for a message on the server, envelope only unless the test fills in more.
  std::int64_t add_row(const std::string& folder, std::int64_t uid, const std::string& message_id = {},
                       std::int64_t date_ts = 0) {
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, message_id, subject, snippet, to_addrs, date_ts) "
        "VALUES (?1, ?2, ?3, ?4, 'Subject', 'Subject', 'synced@example.org', ?5)",
        kAccount, folder, uid, message_id, date_ts);
    // The new id is looked up by account, folder and UID, so a test should add each such triple
    // once.
    return store_.query_int("SELECT id FROM messages WHERE account_id=?1 AND folder=?2 AND uid=?3", kAccount,
                            folder, uid);
  }

  // Points the account at a proxy that refuses every connection.
  void stop_server() {
    // A cached connection would go on answering whatever port the row names, so changing the port
    // alone would not cut the server off.
    drop_account_connections(kAccount);
    store_.exec_bound("UPDATE accounts SET imap_port=?1 WHERE id=?2",
                      static_cast<std::int64_t>(stopped_.port()), kAccount);
  }

  Dovecot server_;
  SyncStore store_;
  MailAccount account_;
  // The initializer reads the server's port, so this member has to stay declared after server_.
  // SetUp stops the proxy at once, which leaves a known port where nothing answers.
  FreezableProxy stopped_{server_.port()};
};

// Two rows go through a first fetch and are then opened again without a server, which proves that
// what the first open stored is enough to answer later ones.
TEST_F(MessageFetch, GetMessageFetchesStoresAndBackfillsOnce) {
  server_.save("INBOX", mail("To: Ann <ann@example.org>, carl@example.org\r\nCc: dora@example.org\r\n"
                             "List-Unsubscribe: <https://example.org/u>, <mailto:u@example.org>\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n",
                             "Hello there, Ann.\r\n"));
  const std::int64_t fresh = add_row("INBOX", 1);
  const db::MessageDto got = get_message(store_.db(), fresh, false);
  EXPECT_EQ(got.body_text.value_or(""), "Hello there, Ann.\r\n");
  // The mail has no HTML part, yet the field is set; only its presence is checked, not its
  // content.
  EXPECT_TRUE(got.body_html.has_value());
  EXPECT_EQ(got.to_addrs, "Ann <ann@example.org>, carl@example.org");
  EXPECT_EQ(got.cc, "dora@example.org");
  // The header lists the https address first, but the mailto one is chosen. The second message
  // below has only an https address, and that one is then used.
  EXPECT_EQ(got.unsubscribe, "mailto:u@example.org");
  EXPECT_EQ(got.attachments_meta, "[]");
  EXPECT_EQ(got.snippet, "Subject");  // as read before the store
  // The stored snippet is now made from the body, without the line break at its end.
  EXPECT_EQ(store_.query_text("SELECT snippet FROM messages WHERE id=?1", fresh), "Hello there, Ann.");
  // Fetching a body must not mark the message as read on the server.
  EXPECT_EQ(server_.flags("INBOX", 1).find("\\Seen"), std::string::npos);

  // A cached body whose header fields were never recorded is fetched once more.
  server_.save("INBOX", mail("List-Unsubscribe: <https://example.org/later>\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n",
                             "Server text.\r\n"));
  const std::int64_t old = add_row("INBOX", 2);
  // NULL in unsubscribe means the header was never looked at, and that alone sends a row with a
  // cached body back to the server. An empty string would mean it was looked at and nothing was
  // found.
  store_.exec_bound("UPDATE messages SET body_text='Cached text.', unsubscribe=NULL WHERE id=?1", old);
  EXPECT_EQ(get_message(store_.db(), old, true).unsubscribe, "https://example.org/later");
  EXPECT_EQ(store_.query_text("SELECT unsubscribe FROM messages WHERE id=?1", old),
            "https://example.org/later");

  // From now on both are served from the store alone, even with the server gone.
  stop_server();
  // The cached text was replaced as well: the backfill stored the whole fetched message, not just
  // the missing header field.
  EXPECT_EQ(get_message(store_.db(), old, false).body_text.value_or(""), "Server text.\r\n");
  EXPECT_EQ(get_message(store_.db(), fresh, false).unsubscribe, "mailto:u@example.org");
  // A failed attempt to reach the server would have logged a line with this prefix, so its absence
  // shows that neither open tried.
  EXPECT_EQ(SyncStore::debug_log().find("get_message:"), std::string::npos) << SyncStore::debug_log();
}

// Three rows differ only in what they have cached: everything, a body without its header fields,
// or no usable body. With no server they answer normally, answer with a logged failure, and fail.
TEST_F(MessageFetch, GetMessageWithTheServerStopped) {
  server_.save("INBOX", sample_message("one"));
  const std::int64_t complete = add_row("INBOX", 1);
  // The empty unsubscribe value counts as recorded, so this row needs no backfill and never
  // touches the server.
  store_.exec_bound("UPDATE messages SET body_html='<p>Cached</p>', unsubscribe='' WHERE id=?1", complete);
  const std::int64_t backfill = add_row("INBOX", 2);
  store_.exec_bound("UPDATE messages SET body_text='Cached text.' WHERE id=?1", backfill);
  const std::int64_t bare = add_row("INBOX", 3);
  // Blank text is no body.
  store_.exec_bound("UPDATE messages SET body_text='  \n ' WHERE id=?1", bare);
  stop_server();

  EXPECT_EQ(get_message(store_.db(), complete, false).body_html.value_or(""), "<p>Cached</p>");
  // A failed backfill is not remembered, so each open tries again and adds one log line. The log
  // keeps growing, which is why the expected count equals the number of opens so far.
  for (int open = 1; open <= 2; ++open) {
    EXPECT_EQ(get_message(store_.db(), backfill, false).body_text.value_or(""), "Cached text.");
    const std::string log = SyncStore::debug_log();
    EXPECT_EQ(SyncStore::occurrences(log, "get_message: header backfill failed, serving cached body id=" +
                                              std::to_string(backfill) + " err=imap error: "),
              static_cast<std::size_t>(open))
        << log;
  }
  // Finding the prefix at position 0 is a starts-with check; the rest of the text depends on how
  // the connection failed.
  EXPECT_EQ(error_text([&] { get_message(store_.db(), bare, false); }).rfind("imap error: ", 0), 0u);
  // Both lines come from the backfill row. Serving the complete row and failing on the bare one
  // log nothing under this prefix.
  EXPECT_EQ(SyncStore::occurrences(SyncStore::debug_log(), "get_message:"), 2u);

  EXPECT_EQ(error_text([&] { get_message(store_.db(), 999, false); }), "message_gone:999");
  store_.exec_bound("DELETE FROM accounts WHERE id=?1", kAccount);
  // A cached body does not help once the account row is gone: the open fails instead of falling
  // back to the text. Which error it is stays open here.
  EXPECT_NE(error_text([&] { get_message(store_.db(), backfill, false); }), "(no error)");
}

TEST_F(MessageFetch, AttachmentOnlyMailAndOtherCharsetsAnswerAsValidText) {
  server_.save("INBOX", mail("Content-Type: application/pdf; name=\"scan.pdf\"\r\n"
                             "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n",
                             "JVBERi0xLjQK\r\n"));
  const std::int64_t scan = add_row("INBOX", 1);
  const db::MessageDto got = get_message(store_.db(), scan, false);
  EXPECT_TRUE(got.has_attach);
  // Either a missing or an empty text is accepted, since the message has no text part to show.
  EXPECT_FALSE(got.body_text.has_value() && !got.body_text->empty());
  // The size is that of the decoded file: 9 bytes, not the 12 base64 characters sent.
  EXPECT_EQ(got.attachments_meta, R"([{"filename":"scan.pdf","mime":"application/pdf","size":9}])");
  EXPECT_NE(SyncStore::debug_log().find("get_message: NO RENDERABLE PART id=" + std::to_string(scan) +
                                        " acct=1 folder=INBOX uid=1 attach=true"),
            std::string::npos)
      << SyncStore::debug_log();
  // The row was added without this flag, so the 1 was written by the fetch.
  EXPECT_EQ(store_.query_int("SELECT has_attach FROM messages WHERE id=?1", scan), 1);

  struct Case {
    const char* content_type;
    std::string body;
    std::string expected;  // in the answered text
  };
  // The first three cases are converted to UTF-8; in the Shift_JIS one, four bytes become two
  // characters of three bytes each. An unknown charset still lets plain ASCII through. The last
  // declares UTF-8 but holds a lone 0xE9, which comes back as the replacement character EF BF BD.
  // A hex escape takes every hex digit that follows it, so keep a non-hex character after each one
  // when changing these strings.
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "Gr\xfc\xdf Gott", "Gr\xc3\xbc\xc3\x9f Gott"},
      {"text/plain; charset=windows-1252", "\x93quoted\x94 \x80",
       "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac"},
      {"text/plain; charset=shift_jis", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"text/plain; charset=x-no-such-charset", "plain words", "plain words"},
      {"text/plain; charset=utf-8", "caf\xe9 time", "caf\xef\xbf\xbd time"},
  };
  std::uint32_t uid = 1;
  for (const Case& c : cases) {
    // The PDF mail above took UID 1, so counting up before use gives 2 to 6, the UIDs the server
    // hands out to these messages in turn.
    ++uid;
    server_.save("INBOX", mail(std::string("Content-Type: ") + c.content_type +
                                   "\r\nContent-Transfer-Encoding: 8bit\r\n",
                               c.body + "\r\n"));
    const std::int64_t id = add_row("INBOX", uid);
    const nlohmann::json answer = db::to_json(get_message(store_.db(), id, false));
    std::string dumped;
    ASSERT_NO_THROW(dumped = answer.dump()) << c.content_type;  // refuses invalid UTF-8
    // A search rather than an equality check, because the answered text may carry the line break
    // that ends the body.
    EXPECT_NE(answer["body_text"].get<std::string>().find(c.expected), std::string::npos)
        << c.content_type << ": " << dumped;
    // The stored row reads back through the strict row reader as well.
    EXPECT_NO_THROW(get_message(store_.db(), id, false)) << c.content_type;
  }
}

TEST_F(MessageFetch, AiReadIsOneAtATimeAndTimesOutOnAQuietServer) {
  // The fixture's own proxy is already stopped; this one has to pass traffic first and go quiet
  // later.
  FreezableProxy proxy(server_.port());
  server_.save("INBOX", sample_message("for the assistant"));
  store_.exec_bound("UPDATE accounts SET imap_port=?1 WHERE id=?2", static_cast<std::int64_t>(proxy.port()),
                    kAccount);
  const std::int64_t id = add_row("INBOX", 1);
  // No message with UID 2 was saved. That does not matter, because the read runs out of time
  // before the server can say so.
  const std::int64_t other = add_row("INBOX", 2);

  AiReadOutcome first = fetch_message_body(store_.db(), id);
  EXPECT_EQ(first.kind, AiReadOutcome::Kind::Fetched) << first.text;
  EXPECT_NE(SyncStore::debug_log().find("ai read: fetched the text of message " + std::to_string(id) +
                                        " from INBOX"),
            std::string::npos);
  EXPECT_NE(store_.query_text("SELECT body_text FROM messages WHERE id=?1", id).find("Hello."),
            std::string::npos);

  // The connection that served it goes quiet. The 20 s limit passes in 2 s, before the 25 s
  // download; the fresh connection the abandoned fetch then opens signs in with its full length.
  proxy.freeze();
  net::set_deadline_scale(net::DeadlinePhase::Work, 0.1);
  // Polls every 10 ms for up to 30 s and returns the last count, so a failed assertion shows how
  // many fetches were still running.
  const auto fetches_reach = [](int n) {
    for (int i = 0; i < 3000 && ai_read_fetches_running() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ai_read_fetches_running();
  };
  // If the first read were still counted, the wait for 1 below could be met by it instead of by
  // the second read.
  ASSERT_EQ(fetches_reach(0), 0);  // the first read's thread has ended
  std::future<AiReadOutcome> running =
      std::async(std::launch::async, [&] { return fetch_message_body(store_.db(), other); });
  ASSERT_EQ(fetches_reach(1), 1);  // the second read is under way
  // The text of this message is already stored, yet the answer is Busy: the limit covers all
  // messages together, not each one alone.
  EXPECT_EQ(fetch_message_body(store_.db(), id).kind, AiReadOutcome::Kind::Busy);
  const AiReadOutcome slow = running.get();
  EXPECT_EQ(slow.kind, AiReadOutcome::Kind::Failed);
  // The text names the full 20 seconds even though the scaled limit passed in 2.
  EXPECT_EQ(slow.text, "the mail server did not answer within 20 seconds");
  // The abandoned fetch gives up at its own 2.5 s download limit and retries on a fresh
  // connection; let it end here rather than outlive the server.
  EXPECT_EQ(fetches_reach(0), 0);
}

// No server is needed: the id does not exist, so each admitted read fails at once. That shows
// failures use up the allowance too.
TEST(AiReadLimit, ThirtyAnHourEvenWhenSomeFailed) {
  SyncStore store;
  testkit::FakeClock clock;
  // From here the limit sees a clock that moves only when advanced, so an hour passes without
  // waiting.
  testkit::ScopedClock installed(clock);
  for (int i = 0; i < kAiReadsPerHour; ++i) {
    const AiReadOutcome gone = fetch_message_body(store.db(), 4242);
    EXPECT_EQ(gone.kind, AiReadOutcome::Kind::Failed);
    EXPECT_EQ(gone.text, "that message is no longer on this computer");
    clock.advance(std::chrono::seconds(10));
  }
  // Reads were admitted at 0 s, 10 s, 20 s and so on. With thirty of them the clock now stands at
  // 300 s, all within the window, so one more is refused.
  EXPECT_EQ(fetch_message_body(store.db(), 4242).kind, AiReadOutcome::Kind::OverLimit);
  // An hour after the first admission one read is free again, and only one.
  clock.advance(kAiReadWindow - std::chrono::seconds(10 * kAiReadsPerHour));
  // The clock is now exactly one window past the first admission, which no longer counts, while
  // the second, made 10 s later, still does. This read takes the single free place, and the
  // refused one before it used none.
  EXPECT_EQ(fetch_message_body(store.db(), 4242).kind, AiReadOutcome::Kind::Failed);
  EXPECT_EQ(fetch_message_body(store.db(), 4242).kind, AiReadOutcome::Kind::OverLimit);
}

TEST_F(MessageFetch, MovedMessageIsServedFromAnotherCopyAllMailFirst) {
  server_.doveadm({"mailbox", "create", "-u", Dovecot::user(), "[Gmail]/All Mail"});
  server_.save("[Gmail]/All Mail", with_pdf("offer@example.org"));
  server_.save("Archive", with_pdf("offer@example.org"));
  // The asked-for row points at a UID that has left INBOX; the Archive copy is newer.
  const std::int64_t asked = add_row("INBOX", 7, "<offer@example.org>", 100);
  // All Mail has the oldest date of the copies, so being served first cannot be the result of date
  // order.
  const std::int64_t all_mail = add_row("[Gmail]/All Mail", 1, "<offer@example.org>", 50);
  add_row("Archive", 1, "<offer@example.org>", 200);
  add_row("Trash", 9, "<offer@example.org>", 300);  // gone from the server as well

  const std::vector<FetchedAttachment> got = fetch_attachments(store_.db(), kAccount, "INBOX", 7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].filename, "offer.pdf");
  EXPECT_EQ(got[0].mime, "application/pdf");
  EXPECT_EQ(got[0].data_b64, "JVBERi0xLjQK");
  EXPECT_EQ(got[0].size, 9u);
  const std::string log = SyncStore::debug_log();
  EXPECT_NE(log.find("attachments[1] INBOX uid=7 moved on the server; served from [Gmail]/All Mail uid=1 "
                     "(1 attachment(s))"),
            std::string::npos)
      << log;
  // The list is saved on the row that was asked for; the row whose copy supplied the data stays
  // untouched, as the NULL check below shows.
  EXPECT_EQ(store_.query_text("SELECT attachments_meta FROM messages WHERE id=?1", asked),
            R"([{"filename":"offer.pdf","mime":"application/pdf","size":9}])");
  EXPECT_EQ(store_.query_int("SELECT has_attach FROM messages WHERE id=?1", asked), 1);
  EXPECT_EQ(store_.query_int("SELECT attachments_meta IS NULL FROM messages WHERE id=?1", all_mail), 1);

  // With the All Mail copy gone too, the next copy by date answers; one that does not is logged.
  server_.doveadm({"expunge", "-u", Dovecot::user(), "mailbox", "[Gmail]/All Mail", "all"});
  // The list stored by the first call does not replace a fetch: the data itself still has to come
  // from a server copy.
  EXPECT_EQ(fetch_attachments(store_.db(), kAccount, "INBOX", 7).size(), 1u);
  const std::string later = SyncStore::debug_log();
  const std::size_t skipped = later.find(
      "attachments[1] other copy [Gmail]/All Mail uid=1 did not answer: imap error: message_moved: uid 1 is "
      "not "
      "in [Gmail]/All Mail any more (expected) (expected)");
  // The log covers both calls, but the first was served from All Mail, so a line naming Archive
  // belongs to the second.
  const std::size_t served = later.find("served from Archive uid=1 (1 attachment(s))");
  ASSERT_NE(skipped, std::string::npos) << later;
  EXPECT_GT(served, skipped);

  // No copy left: the moved error of the message asked for.
  server_.doveadm({"expunge", "-u", Dovecot::user(), "mailbox", "Archive", "all"});
  // The error names UID 7 in INBOX, not the copy that was tried last.
  EXPECT_EQ(error_text([&] { fetch_attachments(store_.db(), kAccount, "INBOX", 7); }),
            "imap error: message_moved: uid 7 is not in INBOX any more (expected)");
}

TEST_F(MessageFetch, AStoredListIsLeftUnchanged) {
  server_.save("INBOX", with_pdf("kept@example.org"));
  const std::int64_t id = add_row("INBOX", 1, "<kept@example.org>");
  // The stored list deliberately contradicts the message on the server, so any overwriting by the
  // fetch would show.
  store_.exec_bound("UPDATE messages SET attachments_meta='[]', has_attach=0 WHERE id=?1", id);
  EXPECT_EQ(fetch_attachments(store_.db(), kAccount, "INBOX", 1).size(), 1u);
  EXPECT_EQ(store_.query_text("SELECT attachments_meta FROM messages WHERE id=?1", id), "[]");
  EXPECT_EQ(store_.query_int("SELECT has_attach FROM messages WHERE id=?1", id), 0);
  // The row's own UID answered, so nothing is logged about other copies.
  EXPECT_EQ(SyncStore::debug_log().find("attachments["), std::string::npos);
}

using DeskApp = testkit::RecordingApp;

TEST_F(MessageFetch, GetMessageAnswersThroughTheCommandTable) {
  auto desk = std::make_shared<DeskApp>();
  // The command is given no database directly; it gets it from the app's registry, so this must
  // come before the first call.
  ASSERT_TRUE(desk->registry.manage(store_.shared_db()));
  // The command runs on a pool and replies through a channel, so the call waits for the reply box
  // and then reads it under its lock.
  const auto call = [&](const nlohmann::json& args) {
    auto box = std::make_shared<testkit::ReplyBox>();
    testkit::Outcome out;
    out.handled = app::dispatch_command(
        app::command_table(), core::command_pool(),
        app::CommandCall{"get_message", args.dump(), testkit::channel_into(box, "get_message"), desk});
    EXPECT_TRUE(box->wait());
    std::lock_guard<std::mutex> g(box->m);
    out.ok = box->ok;
    out.text = box->text;
    return out;
  };
  server_.save("INBOX", sample_message("through the page"));
  const std::int64_t id = add_row("INBOX", 1);

  const testkit::Outcome opened = call({{"id", id}});  // ahead absent: the page's click
  ASSERT_TRUE(opened.ok) << opened.text;
  const nlohmann::json message = nlohmann::json::parse(opened.text);
  EXPECT_EQ(message["id"], id);
  EXPECT_NE(message["body_text"].get<std::string>().find("Hello."), std::string::npos);
  // Mail without the header answers an empty string, the value that keeps later opens from
  // fetching again.
  EXPECT_EQ(message["unsubscribe"], "");
  EXPECT_TRUE(call({{"id", id}, {"ahead", true}}).ok);

  const testkit::Outcome gone = call({{"id", 4242}});
  EXPECT_FALSE(gone.ok);
  // Errors reach the page as JSON too, so the text includes the quotes of a JSON string.
  EXPECT_EQ(gone.text, R"("message_gone:4242")");
}

}  // namespace
}  // namespace taveno::mail::message
