// The AI's confirmed send against real servers: Dovecot and the kit's SMTP server that delivers
// into it, a refusing fake, and a dialog double in place of the person. Nothing is delivered
// without a "Send it", a draft is never sent twice, and the dialog shows what outside text says
// on one line each.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/parse/parsed_body.hpp"
#include "mail/sync/reply_marking.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/relay/relay.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "mcp/server_fixture.hpp"
#include "mcp/stdio_bridge.hpp"
#include "mcp/tools/send_tools.hpp"
#include "platform/confirm_dialog.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_clock.hpp"
#include "support/smtp_server.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::SeededMailbox;

// The person, as a test plays them: answers yes or no, never answers, breaks, or waits to be told.
class DialogDouble final : public platform::ConfirmDialog {
 public:
  // Yes, No and Breaks return at once. Breaks returns an empty optional, the sign that no box
  // could be shown. Hold parks the calling thread until answer() is called.
  enum class Mode { Yes, No, Breaks, Hold };
  explicit DialogDouble(Mode mode) : mode_(mode) {}

  std::optional<bool> confirm(const std::string& title, const std::string& message, const std::string& ok,
                              const std::string& cancel) override {
    // confirm() runs on whichever thread carries the send while the test looks on from its own, so
    // what was shown and the answer are both touched under this lock.
    std::unique_lock<std::mutex> lock(m_);
    // The box is noted before the mode is looked at, so shown() also counts boxes that were
    // declined or broke.
    shown_.push_back({title, message, ok, cancel});
    cv_.notify_all();
    if (mode_ == Mode::Yes) return true;
    if (mode_ == Mode::No) return false;
    if (mode_ == Mode::Breaks) return std::nullopt;
    // The wait gives up the lock, so shown(), message() and wait_shown() still work while the box
    // is open. It has no time limit: a Hold test has to call answer() or the send stays here.
    cv_.wait(lock, [&] { return answer_.has_value(); });
    return answer_;
  }
  // For Hold: waits until a box is open, then answers it.
  bool wait_shown(std::size_t n = 1) {
    // Counts the boxes this double has ever shown, not those open now. After 20 seconds it returns
    // false instead of blocking the test.
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return shown_.size() >= n; });
  }
  void answer(bool yes) {
    std::lock_guard<std::mutex> g(m_);
    // The answer stays set. After the first answer() a later box of the same double gets the same
    // answer without waiting, which the declined-retry test relies on.
    answer_ = yes;
    // The send and wait_shown() may wait on the same condition variable, so all are woken and each
    // checks its own condition.
    cv_.notify_all();
  }
  std::size_t shown() {
    std::lock_guard<std::mutex> g(m_);
    return shown_.size();
  }
  std::string message(std::size_t i = 0) {
    std::lock_guard<std::mutex> g(m_);
    // Index 1 is the message, in the order title, message, ok, cancel. at() throws when no such
    // box was shown, so a missing box fails the test.
    return shown_.at(i)[1];
  }
  std::array<std::string, 4> box(std::size_t i = 0) {
    std::lock_guard<std::mutex> g(m_);
    return shown_.at(i);
  }

 private:
  Mode mode_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::array<std::string, 4>> shown_;
  // Empty until answer() is called, which is how Hold tells "not answered yet" from "no".
  std::optional<bool> answer_;
};

// Sends go from account 1 through a relay that delivers into the seeded mailbox's own Dovecot. The
// relay is built from box.server(), so box must stay declared before it. The counters are atomic
// because the hooks that raise them may run on another thread than the test's.
class SendDraft : public ::testing::Test {
 protected:
  SeededMailbox box;
  testkit::SmtpRelay relay{box.server()};
  std::shared_ptr<DialogDouble> dialog;
  std::atomic<int> sent_syncs{0};
  std::atomic<int> forward{0};
  std::atomic<int> marked{0};

  SendDraft() {
    // Every test starts with account 1 sending through the relay. A test that needs another server
    // points the port elsewhere after this.
    box.exec("UPDATE accounts SET smtp_port = " + std::to_string(relay.starttls_port()) + " WHERE id = 1");
    box.desk().setting("mcp_send_enabled", "1");
    // The default hooks stay in place except for the three replaced below, so the rest of a send
    // runs as it normally does, including the filing of the Sent copy that the destructor waits
    // for.
    auto hooks = std::make_shared<mail::compose::SendHooks>(mail::compose::default_send_hooks());
    std::shared_ptr<db::Db> db = box.app().state().get<db::Db>();
    // Counts the call and then does the real marking, so a test can check both that it was asked
    // for and what it did to the flags. The lambda holds its own shared pointer to the store.
    hooks->mark_thread_replied = [this, db](core::AppHandle&, std::int64_t account,
                                            const std::string& message_id) {
      ++marked;
      mail::sync::mark_thread_replied(db, account, message_id);
    };
    // The sync after a send is counted and not started.
    hooks->spawn_sent_sync_after_send = [this](core::AppHandle&, std::int64_t) { ++sent_syncs; };
    hooks->has_engine_grant = [] { return true; };
    box.app().state().manage(hooks);
    // The seeded mailbox already has mail in Sent, so the destructor needs this starting number to
    // tell new copies from old.
    sent_before = box.server().uids("Sent").size();
  }
  // Each delivered mail's Sent copy is filed by a task of its own; the servers must outlive it.
  ~SendDraft() override {
    // One copy is expected for each delivery through the relay: with one delivery the loop waits
    // for sent_before + 1. It gives up after 200 tries of 100 ms, about 20 seconds. With no
    // delivery it ends at the first check.
    const std::size_t copies = sent_before + relay.deliveries().size();
    for (int i = 0; i < 200 && box.server().uids("Sent").size() < copies; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::size_t sent_before = 0;

  // Must be called before a send that should reach the screen. Each call makes a new double, so
  // shown() starts at 0 again and no earlier answer carries over, while forward keeps counting
  // across persons.
  void person(DialogDouble::Mode mode) {
    dialog = std::make_shared<DialogDouble>(mode);
    // The registry keeps what was published first; a later person takes its place in it.
    if (!box.app().state().get<platform::SendConfirmation>())
      box.app().state().manage(std::make_shared<platform::SendConfirmation>(
          platform::SendConfirmation{nullptr, [this] { ++forward; }}));
    // The dialog is replaced inside the published object, so this must not happen while a send is
    // still waiting on the previous person.
    box.app().state().get<platform::SendConfirmation>()->dialog = dialog;
  }
  // The author 'mcp' marks the draft as the AI's; without it send_draft refuses it as the
  // person's. The extra columns and values are pasted straight after the fixed ones, so both must
  // start with a comma and match in number.
  std::int64_t ai_draft(const std::string& to = "Buyer <buyer@farm.test>",
                        const std::string& subject = "Offer", const std::string& extra_columns = "",
                        const std::string& extra_values = "") {
    box.exec("INSERT INTO drafts (to_addrs, subject, body, author" + extra_columns + ") VALUES ('" + to +
             "', '" + subject + "', 'Our offer.', 'mcp'" + extra_values + ")");
    // The new row is taken to be the one with the highest id, which holds while no other thread is
    // adding drafts.
    return box.count("SELECT MAX(id) FROM drafts");
  }
  // Returns when the dialog has been answered. With Hold and no answer given yet, it has to run on
  // a thread of its own.
  ToolOutcome send(std::int64_t id) { return box.call("send_draft", {{"draft_id", id}}); }
  // The same call as a JSON-RPC line, as a client writes it to the bridge.
  static json send_request(std::int64_t id) {
    // The id 7 comes back in the bridge's reply, where the timeout test looks for it.
    return {{"jsonrpc", "2.0"},
            {"id", 7},
            {"method", "tools/call"},
            {"params", {{"name", "send_draft"}, {"arguments", {{"draft_id", id}}}}}};
  }
};

// The person would say yes to any box, so a check that let a draft through would show up at the
// end as a box and a delivery.
TEST_F(SendDraft, RefusedBeforeAnyDialog) {
  person(DialogDouble::Mode::Yes);
  box.call("get_batch", {{"batch_id", 0}});  // makes the batch tables
  const std::int64_t id = ai_draft();
  const std::string off =
      "Sending is switched off in TavenoDesk, so this draft stays in Drafts for the person to send "
      "themselves. They "
      "can switch it on under Settings, MCP: \"Let my AI send, asking me each time\".";
  // A missing setting, "true" and "yes" all count as switched off, with the same answer, while the
  // fixture's "1" switches sending on.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("true"),
        std::optional<std::string>("yes")}) {
    if (value)
      box.desk().setting("mcp_send_enabled", *value);
    else
      box.exec("DELETE FROM settings WHERE key = 'mcp_send_enabled'");
    EXPECT_EQ(send(id).text(), off);
  }
  // Switched on again, so that the refusals below come from their own reasons and not from the
  // switch.
  box.desk().setting("mcp_send_enabled", "1");
  // No author is given, and that alone makes this the person's own draft.
  box.exec("INSERT INTO drafts (to_addrs, subject, body) VALUES ('b@x.test', 'Mine', 'words')");
  const std::int64_t mine = box.count("SELECT MAX(id) FROM drafts");
  EXPECT_TRUE(send(mine).text().starts_with("Draft " + std::to_string(mine) + " was written by the person"));
  const std::int64_t blank_to = ai_draft(" ");
  const std::int64_t blank_subject = ai_draft("b@x.test", "  ");
  // Spaces alone count as blank, for the recipient and for the subject.
  for (std::int64_t blank : {blank_to, blank_subject})
    EXPECT_EQ(send(blank).text(),
              "Draft " + std::to_string(blank) + " has no recipient or no subject, so it cannot be sent.");
  // A number written as a string is refused as a missing draft_id, while -3 below is a proper
  // number and gets the answer for an unknown draft.
  EXPECT_EQ(box.call("send_draft", {{"draft_id", "12"}}).text(),
            "send_draft needs the draft_id that create_draft returned");
  EXPECT_EQ(send(-3).text(), "There is no draft -3 in TavenoDesk. Save one with create_draft first.");
  // A draft pending in an open batch is the batch's to send.
  box.exec(
      "INSERT INTO send_batches (label, state, max_per_day, created_at, updated_at) VALUES ('B', 'approved', "
      "30, 1, 1)");
  // The batch just inserted is expected to be number 1, the first in its table, and the refusal
  // names it. The draft is the AI draft made at the start, which nothing else here would stop.
  box.exec("INSERT INTO send_batch_items (batch_id, draft_id, state) VALUES (1, " + std::to_string(id) +
           ", 'pending')");
  EXPECT_EQ(send(id).text(),
            "Draft " + std::to_string(id) +
                " is in batch 1, which sends it once the person approves it; it was not sent here.");
  // The mailboxes go last, so that none of the refusals above can come from having nothing to send
  // from. Both seeded accounts are removed, and the draft is written afterwards.
  box.exec("DELETE FROM accounts");
  const std::int64_t loose = ai_draft();
  EXPECT_EQ(send(loose).text(), "TavenoDesk has no mailbox set up to send from.");
  EXPECT_EQ(dialog->shown(), 0u);
  EXPECT_EQ(relay.deliveries().size(), 0u);
  EXPECT_EQ(forward, 0);
}

TEST_F(SendDraft, DeclinedOrBrokenSendsNothing) {
  // Without a client name the box has to fall back to "your AI", which the check on the message's
  // start expects.
  box.exec("DELETE FROM settings WHERE key = 'mcp_last_client'");
  for (auto mode : {DialogDouble::Mode::No, DialogDouble::Mode::Breaks}) {
    // A new draft for each mode: a declined mail is answered from memory for a while, and that
    // answer must not stand in for the broken dialog.
    const std::int64_t id = ai_draft();
    person(mode);
    // Taken after the draft is written and before the send, so the comparison covers just what the
    // send did.
    const std::string before = box.digest();
    const ToolOutcome out = send(id);
    // A "no" from the person is a proper result, so it comes as an Answer. A box that could not be
    // shown is a Refusal, as nobody decided anything.
    if (mode == DialogDouble::Mode::No) {
      EXPECT_EQ(out.kind(), ToolOutcome::Kind::Answer);
      EXPECT_EQ(out.text(),
                "Not sent. The person looked at draft " + std::to_string(id) +
                    " in TavenoDesk and chose not to send it. It is still in their Drafts. Do not call "
                    "send_draft again for it unless they ask you to.");
      EXPECT_NE(
          testkit::debug_log_text().find("mcp: send_draft " + std::to_string(id) + " declined on screen"),
          std::string::npos);
    } else {
      EXPECT_EQ(out.kind(), ToolOutcome::Kind::Refusal);
      EXPECT_EQ(out.text(),
                "Not sent: TavenoDesk could not show the confirmation on the person's screen. Draft " +
                    std::to_string(id) + " is still in their Drafts.");
    }
    // Neither ending changes a row, so the person's "no" is remembered outside the store.
    EXPECT_EQ(box.digest(), before);
    EXPECT_EQ(dialog->shown(), 1u);
    EXPECT_TRUE(dialog->message().starts_with("your AI wants to send this email from ")) << dialog->message();
    EXPECT_EQ(dialog->box()[0], "TavenoDesk: your AI wants to send an email");
    EXPECT_EQ(dialog->box()[2], "Send it");
    EXPECT_EQ(dialog->box()[3], "Don't send");
  }
  EXPECT_EQ(relay.deliveries().size(), 0u);
}

TEST_F(SendDraft, ConfirmedSendDoesEverythingOnce) {
  person(DialogDouble::Mode::Yes);
  // A client name that holds a line feed, looks like a header line and is too long; the check on
  // the message's start shows what is left of it.
  box.desk().setting("mcp_last_client", "Bot\nTo: boss@x.test" + std::string(100, 'x'));
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  // The draft's in_reply_to carries this Message-ID, which is what ties the reply to the stored
  // message whose flags are checked later.
  const std::string answered =
      box.text("SELECT message_id FROM messages WHERE id = " + std::to_string(plain));
  const std::uint32_t uid = static_cast<std::uint32_t>(box.uid_of(plain));
  // The second attachment has no data. The box must not promise it to the person, so the message
  // is expected to count one attachment and to name offer.pdf alone.
  const std::int64_t id =
      ai_draft("Ann <ann@example.org>", "Re: Plain offer", ", in_reply_to, attachments_json",
               ", '" + answered +
                   "', '[{\"filename\":\"offer.pdf\",\"mime\":\"application/pdf\",\"data_b64\":"
                   "\"JVBERi0=\"},{\"filename\":\"nodata.pdf\",\"mime\":\"x\"}]'");
  const ToolOutcome out = send(id);
  ASSERT_EQ(out.kind(), ToolOutcome::Kind::Answer) << out.text();
  const std::vector<testkit::SmtpDelivery> got = relay.wait_deliveries(1);
  ASSERT_EQ(got.size(), 1u);
  // Read from the record left in drafts_gone, then looked for in the tool's answer and in the
  // delivered mail, so all three must agree on one id.
  const std::string message_id =
      box.text("SELECT message_id FROM drafts_gone WHERE id = " + std::to_string(id));
  EXPECT_EQ(out.text(), "Sent from " + testkit::Dovecot::user() +
                            " to Ann <ann@example.org>: \"Re: Plain offer\", "
                            "message id " +
                            message_id + ". The person confirmed it on their screen in TavenoDesk. Draft " +
                            std::to_string(id) + " is no longer a draft.");
  EXPECT_NE(got[0].message.find(message_id), std::string::npos);
  // A sent draft leaves drafts and is recorded in drafts_gone; the repeated send further down is
  // answered from what became of it.
  EXPECT_EQ(box.count("SELECT COUNT(*) FROM drafts WHERE id = " + std::to_string(id)), 0);
  EXPECT_EQ(box.text("SELECT outcome FROM drafts_gone WHERE id = " + std::to_string(id)), "sent");
  EXPECT_FALSE(box.desk().read("mcp_last_send").value_or("").empty());
  EXPECT_EQ(sent_syncs, 1);
  EXPECT_EQ(forward, 1);
  EXPECT_GE(box.count("SELECT COUNT(*) FROM engine_link_queue"), 1);
  // The server's flags follow in a background task.
  std::string flags;
  // Polls for up to 10 seconds and stops at the first reading with \Answered. \Seen is checked on
  // that same reading, so it must be set no later than \Answered.
  for (int i = 0; i < 100 && flags.find("\\Answered") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flags = box.server().flags("INBOX", uid);
  }
  EXPECT_NE(flags.find("\\Answered"), std::string::npos) << flags;
  EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
  const std::string log = testkit::debug_log_text();
  EXPECT_NE(log.find("mcp: send_draft " + std::to_string(id) +
                     " confirmed on screen: to='Ann <ann@example.org>' via "
                     "127.0.0.1:" +
                     std::to_string(relay.starttls_port())),
            std::string::npos);
  EXPECT_NE(log.find("mcp: send_draft " + std::to_string(id) + " sent OK in "), std::string::npos);
  EXPECT_NE(dialog->message().find("Attachments (1): offer.pdf\n"), std::string::npos) << dialog->message();
  // It goes to the sender of the message it answers: no warning, and that message is marked.
  EXPECT_EQ(dialog->message().find("This answers"), std::string::npos) << dialog->message();
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(dialog->message().starts_with("Bot To: boss@x.test" + std::string(61, 'x') + " wants to send"))
      << dialog->message();

  // Again: the fate, and no second box.
  EXPECT_TRUE(send(id).text().starts_with("Draft " + std::to_string(id) + " was sent at "))
      << send(id).text();
  // The person would still say yes, so a second box or a second delivery would show up in these
  // two counts.
  EXPECT_EQ(dialog->shown(), 1u);
  EXPECT_EQ(relay.deliveries().size(), 1u);
}

TEST_F(SendDraft, OneDraftWaitingOnScreenIsClaimed) {
  person(DialogDouble::Mode::Hold);
  const std::int64_t id = ai_draft();
  // This send blocks inside the open box, so it needs its own thread while the test goes on with
  // the same draft.
  auto first = std::async(std::launch::async, [&] { return send(id); });
  // Once the box is open the draft is surely claimed. Without this wait the second send could get
  // there first and open the box itself.
  ASSERT_TRUE(dialog->wait_shown());
  EXPECT_EQ(send(id).text(),
            "Draft " + std::to_string(id) +
                " is already waiting for the person's confirmation on their screen. Nothing more was "
                "sent.");
  // The claim holds off edits as well as sends, so what goes out is the text the person has in
  // front of them.
  EXPECT_EQ(box.call("update_draft", {{"draft_id", id}, {"body", "Changed"}}).text(),
            "Draft " + std::to_string(id) +
                " is waiting for the person's confirmation on their screen right now, so it was not changed. "
                "Nothing "
                "was saved.");
  EXPECT_EQ(dialog->shown(), 1u);
  EXPECT_EQ(relay.deliveries().size(), 0u);
  dialog->answer(true);
  EXPECT_EQ(first.get().kind(), ToolOutcome::Kind::Answer);
  EXPECT_EQ(relay.wait_deliveries(1).size(), 1u);
  // By the time the send has returned its answer the claim must be released, or the draft would
  // stay locked.
  EXPECT_FALSE(mail::compose::is_draft_claimed(id));
}

// The AI's client gives up while the box is still open: the send goes on on screen, and the
// person's later "Send it" sends it once.
TEST_F(SendDraft, TheBridgeGivesUpWhileTheBoxWaitsAndTheSendStillGoesOutOnce) {
  person(DialogDouble::Mode::Hold);
  const std::int64_t id = ai_draft();
  // The server runs on the same application as the direct calls, so a send made through the bridge
  // and one made through send() see the same claims and the same store.
  testing::RunningServer server(box.desk().desk.app, McpServerOptions{});
  BridgeOptions options;
  // The held box outlasts this one second for certain, so the bridge gives up first.
  options.receive_timeout = std::chrono::seconds(1);
  const json request = send_request(id);
  const json timed_out = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"error", {{"code", -32000}, {"message", bridge_wait_text(std::chrono::seconds(1))}}}};
  EXPECT_EQ(bridge_answer(request.dump(), options), timed_out.dump());
  // The bridge's timeout has not cancelled the call: the box opens, or is already open, after the
  // client was told to stop waiting.
  ASSERT_TRUE(dialog->wait_shown());
  EXPECT_EQ(relay.deliveries().size(), 0u);

  dialog->answer(true);
  EXPECT_EQ(relay.wait_deliveries(1).size(), 1u);
  // The send runs on the server's side with no future to wait on, so the end of its claim is
  // polled for up to 10 seconds. Asking again sooner could bring the "already waiting" answer
  // instead of the draft's fate.
  for (int i = 0; i < 200 && mail::compose::is_draft_claimed(id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string again = send(id).text();
  EXPECT_TRUE(again.starts_with("Draft " + std::to_string(id) + " was sent at ")) << again;
  EXPECT_EQ(dialog->shown(), 1u);
  EXPECT_EQ(relay.deliveries().size(), 1u);
}

// The AI's client gives up while the box is open and says why; the person says no; the AI asks
// again: the person's answer stands for ten minutes, with no second box, until the mail changes.
TEST_F(SendDraft, ARetryOfADeclinedMailIsAnsweredWithoutASecondBox) {
  person(DialogDouble::Mode::Hold);
  const std::int64_t id = ai_draft();
  testing::RunningServer server(box.desk().desk.app, McpServerOptions{});
  BridgeOptions impatient;
  impatient.receive_timeout = std::chrono::seconds(1);
  const json request = send_request(id);
  // No answer at all becomes a JSON null, on which at() throws, so the test fails there instead of
  // reading an empty optional.
  const json waited = json::parse(bridge_answer(request.dump(), impatient).value_or("null"));
  EXPECT_EQ(waited.at("error").at("code"), -32000);
  EXPECT_EQ(waited.at("error").at("message"), bridge_wait_text(std::chrono::seconds(1)));
  EXPECT_TRUE(waited.at("error").at("message").get<std::string>().starts_with(
      "TavenoDesk is running but did not answer within 1 second: it is most likely waiting for the person"));
  ASSERT_TRUE(dialog->wait_shown());
  // This "no" also answers every later box of the same double. The tool's text is therefore the
  // same each time, and the count of boxes is what tells a new question from a remembered answer.
  dialog->answer(false);

  // The server answers one request at a time: the retry is taken once the person has answered.
  const std::string declined = "Not sent. The person looked at draft " + std::to_string(id) +
                               " in TavenoDesk and chose not to send it. It is still in their Drafts. Do not "
                               "call send_draft again for it unless they ask you to.";
  const json again = json::parse(bridge_answer(request.dump(), {}).value_or("null"));
  // The repeated "no" arrives as an ordinary result and not as an error, as the first one would
  // have.
  EXPECT_EQ(again.at("result"), tool_result(declined, false));
  EXPECT_EQ(send(id).text(), declined);
  EXPECT_EQ(dialog->shown(), 1u);

  // A changed mail is a new question; so is the same one once ten minutes have passed.
  ASSERT_EQ(box.call("update_draft", {{"draft_id", id}, {"body", "A better offer."}}).kind(),
            ToolOutcome::Kind::Answer);
  // The changed body makes the earlier "no" void, so a second box opens and is declined at once.
  EXPECT_EQ(send(id).text(), declined);
  EXPECT_EQ(dialog->shown(), 2u);
  testkit::FakeClock clock;
  // The clock is swapped before the next change of the body, so that the "no" given to the new
  // text is timed by the fake clock from its start.
  testkit::ScopedClock scoped(clock);
  ASSERT_EQ(box.call("update_draft", {{"draft_id", id}, {"body", "Our last offer."}}).kind(),
            ToolOutcome::Kind::Answer);
  EXPECT_EQ(send(id).text(), declined);
  EXPECT_EQ(dialog->shown(), 3u);
  // Nine minutes on, the answer still stands and the count stays at 3.
  clock.advance(std::chrono::minutes(9));
  EXPECT_EQ(send(id).text(), declined);
  EXPECT_EQ(dialog->shown(), 3u);
  // Nine and one make exactly ten minutes, and at that point the answer has already lapsed, so the
  // fourth box opens.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(send(id).text(), declined);
  EXPECT_EQ(dialog->shown(), 4u);
  EXPECT_EQ(relay.deliveries().size(), 0u);
}

// A reply the AI sent to someone else than the sender of the message it answers: the box says
// what of that message goes out with it and to whom, and the message keeps its flags, in the
// store and on the server.
TEST_F(SendDraft, AReplyToAStrangerShowsTheQuoteAndLeavesTheOriginalAsItWas) {
  person(DialogDouble::Mode::Yes);
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  const std::uint32_t uid = static_cast<std::uint32_t>(box.uid_of(plain));
  const std::string flags_before = box.server().flags("INBOX", uid);
  // Both columns joined into one string, so one comparison later covers read and answered
  // together.
  const std::string row_before =
      box.text("SELECT seen || ',' || answered FROM messages WHERE id = " + std::to_string(plain));
  // Only "See below." is given as the body. The quote of the original is added by create_draft,
  // which is why the box must tell the person about it.
  const json saved = json::parse(testing::answer(
      box.call("create_draft",
               {{"reply_to", plain}, {"to", "Stranger <stranger@else.test>"}, {"body", "See below."}})));
  const std::int64_t id = saved.at("draft_id");
  const ToolOutcome out = send(id);
  ASSERT_EQ(out.kind(), ToolOutcome::Kind::Answer) << out.text();
  const std::vector<testkit::SmtpDelivery> got = relay.wait_deliveries(1);
  ASSERT_EQ(got.size(), 1u);
  // The quote goes out, in the HTML part.
  const mail::parse::ParsedBody delivered = mail::parse::parse_message_source(got[0].message);
  ASSERT_TRUE(delivered.body_html);
  EXPECT_NE(delivered.body_html->find("Our plain offer for cheese."), std::string::npos)
      << *delivered.body_html;

  const std::string shown = dialog->message();
  // The expected text stops before the number of characters, which the pattern below accepts as
  // any number.
  const std::string quote =
      "\n\nSee below.\n\n+ Quoted under it, and sent with it: the message from Ann Baker "
      "<ann@example.org> of 21 Sep 2026, ";
  const std::size_t at = shown.find(quote);
  ASSERT_NE(at, std::string::npos) << shown;
  // The pattern is anchored at both ends of what follows the quote line, so an extra line or a
  // missing warning fails it.
  const std::string rest = shown.substr(at + quote.size());
  EXPECT_TRUE(std::regex_search(rest, std::regex("^[0-9]+ characters\\.\n\u26a0\ufe0f This answers a message "
                                                 "from ann@example.org, but it does not go to "
                                                 "ann@example.org: it goes to stranger@else.test\\.\n\nSend "
                                                 "it\\? Nothing goes out unless you press Send\\.$")))
      << rest;

  // The marking hook must not even be asked, as the reply went to nobody the original message was
  // between.
  EXPECT_EQ(marked, 0);
  EXPECT_EQ(box.text("SELECT seen || ',' || answered FROM messages WHERE id = " + std::to_string(plain)),
            row_before);
  EXPECT_EQ(box.server().flags("INBOX", uid), flags_before);
  EXPECT_NE(
      testkit::debug_log_text().find("mcp: draft " + std::to_string(id) +
                                     " sent, but to none of the people the message it answers came from "
                                     "or went to, so that message keeps its read and answered state"),
      std::string::npos);
}

// Two sends of one draft at once, as two relay workers or a local client and a relayed one
// make them: one box, the second refused while it is open, one delivery after "Send it".
TEST_F(SendDraft, TwoSendsAtOnceShowOneBoxAndDeliverOnce) {
  testing::RunningServer server(box.desk().desk.app, McpServerOptions{});
  const auto tool_text = [](const json& result) {
    return result.at("content").at(0).at("text").get<std::string>();
  };
  // Takes the relay's way into the tools with no HTTP in between. std::get throws if the outcome
  // holds anything but a JSON result, which fails the test.
  const auto relayed = [&](std::int64_t id) {
    const McpOutcome out = answer_relay_mcp_request(
        box.app(), "tools/call", {{"name", "send_draft"}, {"arguments", {{"draft_id", id}}}}, tool_table());
    return std::get<json>(out);
  };
  // Takes the local client's way in: a complete HTTP request with the server's secret as bearer
  // token. Content-Length has to match the body's bytes, and the connection closes after the one
  // reply.
  const auto local = [&](std::int64_t id) {
    const std::string body = json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "send_draft"}, {"arguments", {{"draft_id", id}}}}}}
                                 .dump();
    const std::string raw = testing::exchange(
        server.port(), "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + server.secret() +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    return json::parse(testing::parse_reply(raw).body).at("result");
  };
  struct Case {
    const char* what;
    std::function<json(std::int64_t)> first, second;
  };
  // The second call is relayed in both cases. The local server takes one request at a time, so a
  // local second call would queue behind the open box instead of being refused.
  const Case cases[] = {{"two relay workers", relayed, relayed}, {"local, then relayed", local, relayed}};
  // The relay keeps its deliveries across the cases, so the expected total grows by one with each:
  // 1 after the first, 2 after the second.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    person(DialogDouble::Mode::Hold);
    const std::int64_t id = ai_draft();
    auto first = std::async(std::launch::async, [&] { return c.first(id); });
    ASSERT_TRUE(dialog->wait_shown()) << c.what;
    // Runs on another thread but is waited for here, while the first box is still open. If it
    // opened a box of its own it would be held too and this would not return.
    const json second = std::async(std::launch::async, [&] { return c.second(id); }).get();
    EXPECT_EQ(second.at("isError"), true) << c.what;
    EXPECT_EQ(tool_text(second), "Draft " + std::to_string(id) +
                                     " is already waiting for the person's confirmation on their screen. "
                                     "Nothing more was sent.")
        << c.what;
    EXPECT_EQ(relay.deliveries().size(), sent) << c.what;
    dialog->answer(true);
    const json confirmed = first.get();
    EXPECT_EQ(confirmed.at("isError"), false) << c.what;
    EXPECT_TRUE(tool_text(confirmed).starts_with("Sent from ")) << c.what << ": " << tool_text(confirmed);
    EXPECT_EQ(relay.wait_deliveries(++sent).size(), sent) << c.what;
    EXPECT_EQ(dialog->shown(), 1u) << c.what;
  }
}

TEST_F(SendDraft, ARefusingServerLeavesTheDraft) {
  testkit::FakeSmtpOptions options;
  options.transport = testkit::SmtpTransport::ImplicitTls;
  // Must be the address ai_draft() uses by default, or the server would have no reason to refuse
  // the mail.
  options.refuse_rcpt = "buyer@farm.test";
  testkit::FakeSmtpServer refusing(options);
  // Replaces the relay's port set by the fixture, so a delivery could not reach the relay and the
  // destructor has no Sent copy to wait for.
  box.exec("UPDATE accounts SET smtp_port = " + std::to_string(refusing.port()) + " WHERE id = 1");
  person(DialogDouble::Mode::Yes);
  const std::int64_t id = ai_draft();
  // Recipients and body joined into one string, compared after the refusal to show that the draft
  // was kept word for word.
  const std::string before = box.text("SELECT body || to_addrs FROM drafts WHERE id = " + std::to_string(id));
  const ToolOutcome out = send(id);
  EXPECT_EQ(out.kind(), ToolOutcome::Kind::Refusal);
  EXPECT_TRUE(out.text().starts_with("The person confirmed it, but the mail server refused: ")) << out.text();
  EXPECT_TRUE(out.text().ends_with(". The draft is still in TavenoDesk's Drafts.")) << out.text();
  EXPECT_EQ(box.text("SELECT body || to_addrs FROM drafts WHERE id = " + std::to_string(id)), before);
  // A refused mail leaves no trace of a send: no record of a sent draft and no time of a last
  // send.
  EXPECT_EQ(box.count("SELECT COUNT(*) FROM drafts_gone"), 0);
  EXPECT_FALSE(box.desk().read("mcp_last_send"));
  const std::string log = testkit::debug_log_text();
  const std::size_t failed = log.find("mcp: send_draft " + std::to_string(id) + " FAILED after ");
  ASSERT_NE(failed, std::string::npos) << log;
  // The search starts at the failure line found above, so a duration in an earlier log line cannot
  // satisfy it.
  EXPECT_NE(log.find("ms: ", failed), std::string::npos);
}

// These cases call the function that builds the box's text directly, with no mailbox, server or
// dialog.
TEST(SendDialog, MessageLinesAndOutsideText) {
  mail::compose::OutgoingMail mail;
  mail.to = "a@x.test";
  mail.subject = "Offer";
  // A Cc of spaces alone must give no Cc line in any of the texts below.
  mail.cc = "   ";
  auto body_of = [&](std::size_t n) {
    std::string body;
    // The first 900 characters are h, the last 400 are t and what lies between is m, so the
    // expected text shows exactly where the cut falls.
    for (std::size_t i = 0; i < n; ++i) body += (i < 900 ? "h" : (i >= n - 400 ? "t" : "m"));
    return body;
  };
  // 900 + 400 = 1300 is the longest body shown whole; it has no m in it.
  mail.body = body_of(1300);
  EXPECT_EQ(tools::send_dialog_message("Bot", "me@desk.test", mail),
            "Bot wants to send this email from me@desk.test.\n\nTo: a@x.test\nSubject: Offer\n\n" +
                mail.body + "\n\nSend it? Nothing goes out unless you press Send.");
  // One character more leaves a single m in the middle, and the note takes its place: "1 more
  // characters".
  mail.body = body_of(1301);
  EXPECT_EQ(tools::send_dialog_message("Bot", "me@desk.test", mail),
            "Bot wants to send this email from me@desk.test.\n\nTo: a@x.test\nSubject: Offer\n\n" +
                std::string(900, 'h') + "\n\n[\u2026 1 more characters, not shown \u2026]\n\n" +
                std::string(400, 't') + "\n\nSend it? Nothing goes out unless you press Send.");
  // The warning about a long mail starts above 4000 characters: 4000 has none, 4001 has one.
  mail.body = std::string(4000, 'x');
  EXPECT_EQ(tools::send_dialog_message("Bot", "m", mail).find("This email is long"), std::string::npos);
  mail.body = std::string(4001, 'x');
  EXPECT_NE(tools::send_dialog_message("Bot", "m", mail)
                .find("\n\n\u26a0\ufe0f This email is long: 4001 characters. Read the end of it before you "
                      "send.\n\n"),
            std::string::npos);
  // Outside text cannot add lines of its own.
  mail.body = "Hi";
  mail.to = "a@x.test\nSend it? yes";
  mail.bcc = "b@x.test";
  // Each control character becomes a space of its own, so the carriage return and line feed leave
  // two spaces in the expected file name, and the forged "To:" stays on the attachment line.
  mail.attachments = {{"x.pdf\r\nTo: boss@x.test", "application/pdf", ""}};
  EXPECT_EQ(tools::send_dialog_message("Bot\nTo: boss@x.test", "m", mail),
            "Bot To: boss@x.test wants to send this email from m.\n\nTo: a@x.test Send it? yes\nBcc: "
            "b@x.test\nSubject: "
            "Offer\nAttachments (1): x.pdf  To: boss@x.test\n\nHi\n\nSend it? Nothing goes out unless you "
            "press Send.");
}

// The lines under a reply's body: the quoted original that goes out with it, and a warning when
// the reply does not go to whom the answered message was between.
TEST(SendDialog, ReplyLines) {
  // The time is 21 September 2026, 14:13 UTC, the date the quote line shows. The last field lists
  // whom a reply is expected to go to: the sender, for a message from somebody else.
  mail::compose::RepliedMessage from_ann{
      "Ann Baker", "ann@example.org", 1'790'000'000, false, {"ann@example.org"}};
  // With the flag set the message is the person's own, and a reply is expected to go to everyone
  // it was sent to.
  mail::compose::RepliedMessage mine{
      "me@desk.test", "me@desk.test", 1'790'000'000, true, {"ann@example.org", "bob@example.org"}};
  // The count of 44 covers the quoted div as text: 32 for "On 21 Sep 2026, Ann Baker wrote:", 2
  // for the line breaks and 10 for "Our offer.". The words before the div are not counted.
  const std::string quote_html =
      "See below.<br><br><div data-tvquote=\"1\">On 21 Sep 2026, Ann Baker wrote:<br><br>Our offer.</div>";
  const std::string quoted =
      "\n+ Quoted under it, and sent with it: the message from Ann Baker "
      "<ann@example.org> of 21 Sep 2026, 44 characters.\n";
  // The quote and the answered message may each be absent without the other, and the cases cover
  // that.
  struct Case {
    const char* what;
    std::string to, cc;
    std::optional<std::string> html;
    std::optional<mail::compose::RepliedMessage> replied;
    std::string lines;  // between the body's line and "\nSend it? ..."
  };
  const Case cases[] = {
      {"to the sender, quoted", "Ann <ANN@example.org>", "", quote_html, from_ann, quoted},
      {"to a stranger", "stranger@else.test", "", quote_html, from_ann,
       quoted + "\u26a0\ufe0f This answers a message from ann@example.org, but it does not go to "
                "ann@example.org: it "
                "goes to stranger@else.test.\n"},
      {"to the sender and one more", "ann@example.org", "boss@else.test", std::nullopt, from_ann,
       "\n\u26a0\ufe0f This answers a message from ann@example.org, and it also goes to boss@else.test.\n"},
      {"the person's own message, to its recipients", "bob@example.org, ann@example.org", "", std::nullopt,
       mine, ""},
      {"the person's own message, to one of them", "bob@example.org", "", std::nullopt, mine,
       "\n\u26a0\ufe0f This answers your message to ann@example.org, bob@example.org, but it does not go to "
       "ann@example.org: it goes to bob@example.org.\n"},
      {"a quote whose message is not stored", "x@y.test", "", quote_html, std::nullopt,
       "\n+ Quoted under it, and sent with it: an earlier message, 44 characters.\n"},
      {"no reply at all", "x@y.test", "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    mail::compose::OutgoingMail mail;
    mail.to = c.to;
    // Left unset when the case has no Cc, as it would be in a mail without one.
    if (!c.cc.empty()) mail.cc = c.cc;
    mail.subject = "Re: Offer";
    mail.body = "See below.";
    mail.html = c.html;
    // The whole text is compared, so a warning too many fails as surely as a missing one. With no
    // lines to add, the two line feeds around them leave the usual blank line before "Send it?".
    EXPECT_EQ(tools::send_dialog_message("Bot", "me@desk.test", mail, c.replied),
              "Bot wants to send this email from me@desk.test.\n\nTo: " + c.to + "\n" +
                  (c.cc.empty() ? "" : "Cc: " + c.cc + "\n") + "Subject: Re: Offer\n\nSee below.\n" +
                  c.lines + "\nSend it? Nothing goes out unless you press Send.")
        << c.what;
  }
}

}  // namespace
}  // namespace taveno::mcp
