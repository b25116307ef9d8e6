// Reading one message, its thread and the writing voice over a mailbox synchronised from Dovecot:
// the answer's exact layout, the cut at 20,000 characters, the notes, a text downloaded for the
// AI without marking it read, the hourly allowance, a download already running, a stopped server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "mail/connections.hpp"
#include "mail/message/body_fetch.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "mcp/tool_table.hpp"
#include "net/tls_stream.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::answer;
using testing::SeededMailbox;

const std::string kBody = "\n\n--- body ---\n";

std::string trimmed_end(const std::string& text) {
  return std::string(core::trim_white_space_end(text));
}
// What follows the body marker.
std::string after_marker(const std::string& text) {
  const std::size_t at = text.find(kBody);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? std::string() : text.substr(at + kBody.size());
}

class Reading : public ::testing::Test {
 protected:
  void TearDown() override { net::set_deadline_scale(1.0); }
  std::string read(std::int64_t id) { return answer(box.call("read_message", {{"id", id}})); }
  std::string debug_log() { return testkit::debug_log_text(); }
  SeededMailbox box;
};

TEST_F(Reading, LayoutIsTheSummaryInDeclaredOrderThenTheBody) {
  const std::int64_t id = box.id(SeededMailbox::kPlain);
  const std::string text = read(id);
  const nlohmann::ordered_json head = nlohmann::ordered_json::parse(text.substr(0, text.find(kBody)));
  std::string keys;
  for (const auto& [key, value] : head.items()) keys += key + " ";
  EXPECT_EQ(keys, "id account_id folder date from_name from to cc subject snippet seen has_attachment ");
  EXPECT_EQ(text.substr(0, text.find(kBody)), head.dump(2));
  EXPECT_EQ(head["id"], id);
  EXPECT_EQ(head["from_name"], "Ann Baker");
  EXPECT_EQ(head["seen"], false);
  EXPECT_EQ(trimmed_end(after_marker(text)), "Our plain offer for cheese.");

  for (const json& bad : {json("12"), json(12.0), json(nullptr)})
    EXPECT_EQ(box.call("read_message", {{"id", bad}}).text(), "read_message needs an id");
  EXPECT_EQ(box.call("read_message", {{"id", 424242}}).text(),
            "No message with id 424242. It may have been deleted.");
  EXPECT_EQ(box.call("read_message", json::array()).text(), "read_message needs an id");
}

TEST_F(Reading, CutsNotesAndHtml) {
  const std::int64_t long_id = box.id(SeededMailbox::kLong);
  const std::string cut = after_marker(read(long_id));
  const std::string stored = box.text("SELECT body_text FROM messages WHERE id = " + std::to_string(long_id));
  ASSERT_GT(stored.size(), 25'000u);
  EXPECT_EQ(cut, stored.substr(0, 20'000) + "\n\n[TavenoDesk: message truncated at 20,000 characters]");
  box.exec("UPDATE messages SET body_text = substr(body_text, 1, 19999) || 'é' WHERE id = " +
           std::to_string(long_id));
  EXPECT_EQ(after_marker(read(long_id)).size(), 20'000u + 1u) << "exactly 20,000 characters is not cut";

  // Blank text with HTML: the page's own HTML reading, no download.
  const std::int64_t html = box.id(SeededMailbox::kHtml);
  box.exec("UPDATE messages SET body_text = '  ', body_html = '<p>Hi</p><script>x</script>' WHERE id = " +
           std::to_string(html));
  EXPECT_EQ(after_marker(read(html)), "Hi");
  box.exec("UPDATE messages SET body_text = NULL, body_html = '<br>' WHERE id = " + std::to_string(html));
  EXPECT_EQ(after_marker(read(html)), "\n\n[TavenoDesk: this message has no readable text.]");

  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  box.exec("UPDATE messages SET has_attach = 1, attachments_meta = '[]' WHERE id = " + std::to_string(plain));
  EXPECT_NE(read(plain).find("\n\n[TavenoDesk: this message has attachments. Call read_attachments with id " +
                             std::to_string(plain) + " to read them as text.]"),
            std::string::npos);
}

TEST_F(Reading, HistoryShowsTheFiveNewestChanges) {
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  const std::string ref = ",1|INBOX|" + std::to_string(box.uid_of(plain)) + ",";
  for (int i = 1; i <= 7; ++i) {
    const std::string source = i == 6 ? "reply" : "ai";
    box.exec("INSERT INTO read_changes (at, source, reason, seen, refs, count, undone_at) VALUES (" +
             std::to_string(1'000 * i) + ", '" + source + "', 'reason " + std::to_string(i) + "', " +
             std::to_string(i % 2) + ", '" + ref + "', 1, " + (i == 7 ? "8000" : "NULL") + ")");
  }
  // A change for uid 1 + the same digits must not match.
  box.exec(
      "INSERT INTO read_changes (at, source, reason, seen, refs, count) VALUES (9000, 'ai', 'other', 1, "
      "',1|INBOX|" +
      std::to_string(box.uid_of(plain)) + "0,', 1)");
  const std::string text = read(plain);
  const std::string history = text.substr(text.find("\n\n[TavenoDesk: read-state history]"));
  EXPECT_EQ(history,
            "\n\n[TavenoDesk: read-state history]"
            "\n- " +
                core::unix_to_rfc3339(7000) +
                ": marked read by an AI: reason 7 (undone)"
                "\n- " +
                core::unix_to_rfc3339(6000) +
                ": marked unread by TavenoDesk, when a reply was sent: reason 6"
                "\n- " +
                core::unix_to_rfc3339(5000) +
                ": marked read by an AI: reason 5"
                "\n- " +
                core::unix_to_rfc3339(4000) +
                ": marked unread by an AI: reason 4"
                "\n- " +
                core::unix_to_rfc3339(3000) + ": marked read by an AI: reason 3");
}

TEST_F(Reading, MissingTextIsDownloadedOnceAndStaysUnread) {
  const std::int64_t id = box.id(SeededMailbox::kNotFetched);
  const std::string before = debug_log();
  EXPECT_EQ(trimmed_end(after_marker(read(id))), "Fetched only when asked.");
  EXPECT_EQ(trimmed_end(after_marker(read(id))), "Fetched only when asked.");
  const std::string line = "ai read: fetched the text of message " + std::to_string(id);
  std::size_t n = 0;
  const std::string log = debug_log().substr(before.size());
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_EQ(box.server().flags("INBOX", static_cast<std::uint32_t>(box.uid_of(id))).find("\\Seen"),
            std::string::npos);
  EXPECT_EQ(box.count("SELECT seen FROM messages WHERE id = " + std::to_string(id)), 0);
}

TEST_F(Reading, TheThirtyFirstDownloadOfTheHourWaits) {
  testkit::InstalledFakeClock clock;
  const std::int64_t id = box.id(SeededMailbox::kNotFetched);
  const std::string wipe =
      "UPDATE messages SET body_text = NULL, body_html = NULL WHERE id = " + std::to_string(id);
  for (int i = 0; i < 30; ++i) {
    box.exec(wipe);
    ASSERT_EQ(trimmed_end(after_marker(read(id))), "Fetched only when asked.") << i;
  }
  box.exec(wipe);
  EXPECT_EQ(after_marker(read(id)),
            "\n\n[TavenoDesk: this message's text is not on this computer yet, and the hourly allowance for "
            "downloading mail for an AI (30) is used up. Ask again later, or open it in TavenoDesk.]");
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(trimmed_end(after_marker(read(id))), "Fetched only when asked.");
}

TEST_F(Reading, ASecondDownloadWhileOneIsHeldIsBusy) {
  testkit::FreezableProxy proxy(box.server().port());
  mail::drop_account_connections(SeededMailbox::kAccount);
  box.exec("UPDATE accounts SET imap_port = " + std::to_string(proxy.port()) + " WHERE id = 1");
  const std::int64_t first = box.id(SeededMailbox::kNotFetched);
  const std::int64_t second = box.id(SeededMailbox::kOld);
  // The first read opens the connection the held download will use.
  EXPECT_EQ(trimmed_end(after_marker(read(first))), "Fetched only when asked.");
  box.exec("UPDATE messages SET body_text = NULL, body_html = NULL WHERE id IN (" + std::to_string(first) +
           ", " + std::to_string(second) + ")");
  proxy.freeze();
  net::set_deadline_scale(0.1);
  // The AI reads' fetches running now, once it reaches `n` (or after 30 s).
  const auto fetches_reach = [](int n) {
    for (int i = 0; i < 3000 && mail::message::ai_read_fetches_running() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mail::message::ai_read_fetches_running();
  };
  ASSERT_EQ(fetches_reach(0), 0);  // the first read's thread has ended
  std::future<std::string> held = std::async(std::launch::async, [&] { return read(first); });
  ASSERT_EQ(fetches_reach(1), 1) << "the held download never began";
  EXPECT_EQ(
      after_marker(read(second)),
      "\n\n[TavenoDesk: this message's text is not on this computer yet, and another download is running. "
      "Ask again in a few seconds.]");
  // The busy answer came while the held read still waited: it did not wait its turn.
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(
      after_marker(held.get()),
      "\n\n[TavenoDesk: this message's text is not on this computer yet, and downloading it from the mail "
      "server failed. Opening it in TavenoDesk tries again.]");
  // The given-up fetch ends by its own deadlines; the server must outlive it.
  EXPECT_EQ(fetches_reach(0), 0);
}

TEST_F(Reading, AStoppedServerGivesTheFailedNoteAndALogLine) {
  const std::int64_t id = box.id(SeededMailbox::kNotFetched);
  box.stop_server();
  const std::string text = read(id);
  EXPECT_EQ(
      after_marker(text),
      "\n\n[TavenoDesk: this message's text is not on this computer yet, and downloading it from the mail "
      "server failed. Opening it in TavenoDesk tries again.]");
  EXPECT_NE(debug_log().find("ai read: could not fetch the text of message " + std::to_string(id) + ": "),
            std::string::npos);
}

TEST_F(Reading, ThreadsRepliesAndRepeats) {
  const json thread =
      json::parse(answer(box.call("get_thread", {{"id", box.id(SeededMailbox::kThreadFirst)}})));
  ASSERT_EQ(thread["count"], 3) << thread.dump(2);
  const json& m = thread["messages"];
  EXPECT_EQ(m[0]["subject"], SeededMailbox::kThreadFirst);
  EXPECT_EQ(m[0]["replied_after"], true);
  EXPECT_EQ(m[1]["folder"], "SENT");
  EXPECT_EQ(m[1]["sent_by_you"], true);
  EXPECT_EQ(m[1]["replied_after"], false);
  EXPECT_EQ(m[2]["replied_after"], false);
  EXPECT_EQ(m[2]["sent_by_you"], false);

  // The same mail stored a second time, later, in another folder, and two rows without Message-ID.
  box.exec(
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, date_ts, thread_key) SELECT 1, "
      "'Archive', 1, message_id, 'copy', 400, thread_key FROM messages WHERE subject = 'Order 7'");
  box.exec(
      "INSERT INTO messages (account_id, folder, uid, message_id, subject, date_ts, thread_key) SELECT 1, "
      "'Archive', uid + 10, '  ', 'blank', 500 + uid, thread_key FROM messages WHERE folder = 'INBOX' AND "
      "subject LIKE '%Order 7'");
  const json more =
      json::parse(answer(box.call("get_thread", {{"id", box.id(SeededMailbox::kThreadFirst)}})));
  EXPECT_EQ(more["count"], 5);
  for (const json& e : more["messages"]) EXPECT_NE(e["subject"], "copy");

  box.exec("UPDATE messages SET thread_key = NULL WHERE subject = 'Plain offer'");
  const json alone = json::parse(answer(box.call("get_thread", {{"id", box.id(SeededMailbox::kPlain)}})));
  EXPECT_EQ(alone["count"], 1);
  EXPECT_EQ(box.call("get_thread", {{"id", "3"}}).text(), "get_thread needs a message id");
  EXPECT_EQ(box.call("get_thread", {{"id", 424242}}).text(),
            "No message with id 424242. It may have been deleted.");
}

TEST_F(Reading, ARawEightBitSubjectIsListedAndRead) {
  const std::int64_t id = box.count("SELECT id FROM messages WHERE message_id LIKE '%raw@test%'");
  ASSERT_GT(id, 0);
  const std::string text = answer(box.call("read_message", {{"id", id}}));
  const std::string subject = nlohmann::ordered_json::parse(text.substr(0, text.find(kBody)))["subject"];
  EXPECT_EQ(subject.rfind("Caf", 0), 0u) << subject;
  EXPECT_TRUE(core::is_valid_utf8(subject));
  const json listed = json::parse(answer(box.call("list_recent", {{"limit", 50}})));
  EXPECT_EQ(std::count_if(listed["messages"].begin(), listed["messages"].end(),
                          [&](const json& m) { return m["id"] == id && m["subject"] == subject; }),
            1);
}

TEST_F(Reading, WritingVoiceIgnoresArguments) {
  const std::string text = answer(box.call("get_writing_voice", {{"anything", 1}}));
  EXPECT_EQ(text.rfind("TavenoDesk has not learned this person's voice yet.", 0), 0u);
  EXPECT_EQ(answer(box.call("get_writing_voice", "x")), text);
}

// The thirteen reading tools answer from their rows, and arguments that are no object give each
// its missing-argument refusal or its defaults, never a failure, and change nothing.
TEST_F(Reading, EveryReadingToolIsBuiltAndTakesAnyArguments) {
  box.desk().setting("mcp_mark_enabled", "1");
  const std::string before = box.digest();
  const char* const tools[] = {"search_mail",      "list_recent",    "list_accounts", "list_folders",
                               "last_exchange",    "read_message",   "get_thread",    "get_writing_voice",
                               "read_attachments", "get_attachment", "mark_read",     "mark_unread",
                               "undo_read_change"};
  for (const char* name : tools) {
    const auto row = std::find_if(tool_table().begin(), tool_table().end(),
                                  [&](const ToolRow& r) { return r.name == name; });
    ASSERT_NE(row, tool_table().end()) << name;
    EXPECT_NE(row->handler, nullptr) << name;
    for (const json& arguments : {json::array({1}), json("id"), json(nullptr)}) {
      const ToolOutcome out = box.call(name, arguments);
      EXPECT_NE(out.kind(), ToolOutcome::Kind::Failure) << name << " " << arguments << ": " << out.text();
    }
  }
  EXPECT_EQ(box.digest(), before);
}

}  // namespace
}  // namespace taveno::mcp
