// Invitations found in mail, against a private Dovecot: which messages are scanned, which parts
// are read, what the scan stores, what the invitation bar is told, and the REPLY sent through a
// real SMTP server that delivers into Dovecot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch_harness.hpp"
#include "calendar/invites.hpp"
#include "calendar/recurrence.hpp"
#include "core/base64.hpp"
#include "db/lock_timing.hpp"
#include "mail/connections.hpp"
#include "mail/sync_test_support.hpp"
#include "support/dovecot.hpp"
#include "support/fake_clock.hpp"
#include "support/smtp_server.hpp"

namespace taveno::calendar {
namespace {

using mail::sync::testing::SyncStore;
using testkit::Dovecot;

// Drives the invitation commands from a mail on the IMAP server to rows in the store and a reply
// over SMTP. A test saves a message and its row with deliver, then calls a command:
// sync_email_invites finds messages by their rows and reads the bodies from the server,
// message_invite answers for one message, and rsvp_invite sends the reply and, on acceptance,
// stores the meeting. The row and the server message must agree on folder and uid, or the command
// looks for a message that is not there. The fixture fixes the clock, because message ages and
// reply stamps are computed from it.
constexpr std::int64_t kNow = 1'750'000'000;
// Ages are given in days and subtracted from kNow, which is 15:06:40 UTC on 15 June 2025; the
// replies below carry that moment as their DTSTAMP.
constexpr std::int64_t kDay = 86400;

// An empty method leaves the METHOD line out entirely, which is a different case from a METHOD
// line without a value.
std::string vcalendar(const std::string& method, const std::string& event_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + (method.empty() ? "" : "METHOD:" + method + "\r\n") +
         "BEGIN:VEVENT\r\n" + event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}
// The organizer is inserted as the raw property value, so a test can pass one without an at sign
// or with several addresses. The meeting starts five days after the date of kNow.
std::string event_lines(const std::string& uid, const std::string& organizer = "mailto:ben@example.org",
                        const std::string& summary = "Planning") {
  return "UID:" + uid + "\r\nSUMMARY:" + summary + "\r\nORGANIZER;CN=Ben:" + organizer +
         "\r\nDTSTART:20250620T100000Z\r\nDTEND:20250620T110000Z\r\n";
}
// A message with a text part and the given MIME parts.
std::string mail_with(const std::vector<std::string>& parts, const std::string& subject = "Invitation") {
  std::string out = "From: Ben <ben@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject +
                    "\r\nDate: Sun, 15 Jun 2025 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                    "Content-Type: text/plain\r\n\r\nSee the invitation.\r\n";
  // Each part brings its own headers, blank line and final line break; the next boundary is only
  // recognised at the start of a line.
  for (const std::string& part : parts) out += "--b1\r\n" + part;
  return out + "--b1--\r\n";
}
// The calendar text is sent unencoded, so its last line break is taken as part of the boundary
// that follows and is missing from what the reader gets back.
std::string calendar_part(const std::string& ics) {
  return "Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n" + ics;
}
// The type says nothing about calendars, so such a part can be recognised only by its file name,
// here in capitals. Base64 keeps the text intact, including its last line break.
std::string ics_attachment(const std::string& ics, const std::string& name = "MEETING.ICS") {
  return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + core::base64_encode(ics) + "\r\n";
}

class Invites : public ::testing::Test {
 protected:
  // The clock is installed first so that all later work sees the fixed time. The account is added
  // with the IMAP port, and its SMTP port is then pointed at the relay, which delivers into the
  // same Dovecot.
  void SetUp() override {
    core::install_clock(&clock_);
    ASSERT_TRUE(app_->registry.manage(store_.shared_db()));
    store_.add_account(1, Dovecot::user(), server_.port(), Dovecot::password());
    store_.exec_bound("UPDATE accounts SET smtp_port=?1", static_cast<std::int64_t>(relay_.starttls_port()));
  }
  // Connections are dropped while the server still runs, since the members are destroyed only
  // after this. The clock must be uninstalled here too, or the global pointer would outlive
  // clock_. Account 2 exists in just one test.
  void TearDown() override {
    mail::drop_account_connections(1);
    mail::drop_account_connections(2);
    core::install_clock(nullptr);
  }
  // Saves the message on the server and its row in the store; answers its uid.
  std::int64_t deliver(const std::string& message, std::int64_t age, bool has_attach,
                       const std::string& folder = "INBOX") {
    server_.save(folder, message);
    // The message just saved is taken to be the last uid of the folder, so nothing else may be
    // delivered there in between.
    const std::int64_t uid = server_.uids(folder).back();
    // The age goes into date_ts alone; the Date header of the message is the same for every mail
    // built by mail_with. has_attach is likewise set by the caller and not derived from the
    // message.
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, subject, snippet, date_ts, has_attach) "
        "VALUES (1, ?1, ?2, 's', 's', ?3, ?4)",
        folder, uid, kNow - age, has_attach ? 1 : 0);
    return uid;
  }
  testkit::Outcome call(const std::string& name, const nlohmann::json& args) {
    return testkit::call_command(name, args, app_);
  }
  // A JSON null is a successful answer meaning there is nothing to reply to; a failed command is
  // reported as a test failure here.
  nlohmann::json invite(std::int64_t uid, std::int64_t account = 1) {
    const testkit::Outcome out =
        call("message_invite", {{"accountId", account}, {"folder", "INBOX"}, {"uid", uid}});
    EXPECT_TRUE(out.ok) << out.text;
    return nlohmann::json::parse(out.text);
  }
  testkit::Outcome rsvp(std::int64_t uid, const std::string& decision) {
    return call("rsvp_invite", {{"accountId", 1}, {"folder", "INBOX"}, {"uid", uid}, {"decision", decision}});
  }
  std::string stored() {
    return store_.query_text("SELECT group_concat(uid, ' ') FROM (SELECT uid FROM events ORDER BY uid)");
  }

  // The clock counts milliseconds, while kNow and the stored times are seconds.
  testkit::FakeClock clock_{kNow * 1000};
  SyncStore store_;
  Dovecot server_;
  // The relay is built from server_, so it must be declared after it; members are destroyed in
  // reverse order, and the relay therefore goes first.
  testkit::SmtpRelay relay_{server_};
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
};

TEST_F(Invites, ReadsCalendarPartsAndIcsAttachmentsInPartOrder) {
  const std::string a = vcalendar("REQUEST", event_lines("a"));
  // This part ends without an encoded line break, and the plain one after it belongs to the
  // boundary, so the decoded text stops right at END:VEVENT.
  const std::string qp =
      "Content-Type: text/calendar\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "BEGIN:VEVENT=0D=0AUID:q=0D=0ASUMMARY:Caf=C3=A9=0D=0AEND:VEVENT\r\n";
  const std::int64_t uid = deliver(mail_with({calendar_part(a), ics_attachment(a), qp,
                                              "Content-Type: text/plain; name=\"notes.txt\"\r\n\r\nno\r\n"}),
                                   kDay, true);
  // The store lock is held just long enough to load the account; the fetch from the server runs
  // after it is released.
  const mail::MailAccount account =
      db::lock_db(store_.db(), [](db::Connection& conn) { return mail::load_account(conn, 1); });
  const std::vector<std::string> texts = invite_parts_of_message(account, "INBOX", uid);
  // Two of the three are the same invitation in different wrappings: this call does not merge
  // duplicates. The plain text parts, including the named notes.txt, are left out.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], a.substr(0, a.size() - 2));  // the last line break belongs to the boundary
  EXPECT_EQ(texts[1], a);
  EXPECT_EQ(texts[2], "BEGIN:VEVENT\r\nUID:q\r\nSUMMARY:Café\r\nEND:VEVENT");
  try {
    invite_parts_of_message(account, "INBOX", uid + 10);
    ADD_FAILURE() << "a moved message must fail";
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.text(), "imap error: message_moved: uid " + std::to_string(uid + 10) +
                            " is not in INBOX any more (expected)");
  }
}

TEST_F(Invites, ScansRecentInboxMailAndStoresEachEventOnce) {
  // Of the six messages two are stored. At 50 days a message is scanned if its row has an
  // attachment and passed over if not; at 400 days even the attachment does not help. The one in
  // Sent is ignored for its folder and "deleted" for its dismissed uid. A CANCEL is stored like a
  // request.
  deliver(mail_with({calendar_part(vcalendar("REQUEST", event_lines("attached50")))}), 50 * kDay, true);
  deliver(mail_with({calendar_part(vcalendar("REQUEST", event_lines("plain50")))}), 50 * kDay, false);
  deliver(mail_with({calendar_part(vcalendar("REQUEST", event_lines("old400")))}), 400 * kDay, true);
  deliver(mail_with({calendar_part(vcalendar("REQUEST", event_lines("sent")))}), kDay, false, "Sent");
  deliver(mail_with({ics_attachment(vcalendar("CANCEL", event_lines("cancelled")))}), 2 * kDay, true);
  deliver(mail_with({calendar_part(vcalendar("", event_lines("deleted")))}), 3 * kDay, false);
  store_.exec_bound("INSERT INTO dismissed_events (uid) VALUES ('deleted')");
  // A second account whose server is gone: the scan goes on without it.
  store_.exec_bound(
      "INSERT INTO accounts (id, name, email, imap_host, imap_port, secret_ref) VALUES (2, 'B', 'b@x.test', "
      "'127.0.0.1', 1, 'b@x.test')");
  store_.exec_bound(
      "INSERT INTO messages (account_id, folder, uid, subject, snippet, date_ts) VALUES (2, 'INBOX', 1, 's', "
      "'s', ?1)",
      kNow - kDay);

  // The second run answers 2 again although it adds no row, so the number counts events written,
  // not events that are new.
  for (int run = 0; run < 2; ++run) {
    const testkit::Outcome out = call("sync_email_invites", nlohmann::json::object());
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "2");
  }
  EXPECT_EQ(stored(), "attached50 cancelled");
  // A single row also shows that the account whose server could not be reached got no calendar.
  EXPECT_EQ(store_.query_text("SELECT group_concat(url || '|' || display_name || '|' || account_id || '|' || "
                              "COALESCE(color,'none') || '|' || writable) FROM calendars"),
            "tavenomail://invites/1|Invites|1|none|0");
}

// A weekly meeting's invitation becomes its dates, and a second scan stores the same rows.
TEST_F(Invites, AWeeklyInvitationBecomesItsDates) {
  deliver(mail_with(
              {calendar_part(vcalendar("REQUEST", event_lines("weekly") + "RRULE:FREQ=WEEKLY;COUNT=4\r\n"))}),
          3 * kDay, false);
  for (int run = 0; run < 2; ++run) EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, "4");
  // Each date is stored under the series uid, an underscore and its start in UTC, a week apart
  // from 20 June to 11 July.
  EXPECT_EQ(
      stored(),
      "weekly_20250620T100000Z weekly_20250627T100000Z weekly_20250704T100000Z weekly_20250711T100000Z");
}

// An invitation, then its update moving the meeting an hour later, then the first invitation
// mailed again: the calendar holds one set of dates, at the time of the latest revision.
TEST_F(Invites, AnUpdateReplacesTheDatesOfItsInvitation) {
  // Only the sequence and the hour differ between revisions. Since the start is part of each
  // stored uid, a moved series yields entirely new uids, and the old rows must be removed rather
  // than overwritten.
  auto weekly = [](const char* sequence, const char* hour) {
    return mail_with({calendar_part(vcalendar(
        "REQUEST", "UID:weekly\r\nSUMMARY:Planning\r\nORGANIZER:mailto:ben@example.org\r\nSEQUENCE:" +
                       std::string(sequence) + "\r\nDTSTART:20250620T" + hour + "0000Z\r\nDTEND:20250620T" +
                       hour + "3000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"))});
  };
  const std::string at_eleven = "weekly_20250620T110000Z weekly_20250627T110000Z weekly_20250704T110000Z";
  deliver(weekly("0", "10"), 5 * kDay, false);
  EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, "3");
  EXPECT_EQ(stored(), "weekly_20250620T100000Z weekly_20250627T100000Z weekly_20250704T100000Z");
  deliver(weekly("1", "11"), 3 * kDay, false);
  EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, "3");
  EXPECT_EQ(stored(), at_eleven);
  // This mail is the newest by date but carries the lower SEQUENCE, so the revision number decides
  // and not the age of the mail.
  deliver(weekly("0", "10"), kDay, false);
  EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, "3");
  EXPECT_EQ(stored(), at_eleven);
  // The end times move with the starts: each meeting is still the 30 minutes between minute 00 and
  // minute 30.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE end_ts - start_ts = 1800"), 3);
}

// One mail from a stranger naming a thousand daily series: the scan stores the bound, writes it
// in holds of the store lock that keep every other command going, and says what it left out.
TEST_F(Invites, AThousandSeriesInOneMailStoreTheBoundInShortHolds) {
  std::string events;
  // Each series has no end and 166 starts from 1 January up to kNow, so a thousand of them give
  // 166,000 dates by then, far more than the bound.
  for (int i = 0; i < 1000; ++i)
    events += "BEGIN:VEVENT\r\nUID:flood-" + std::to_string(i) +
              "\r\nSUMMARY:Offer\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
  deliver(mail_with({calendar_part("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n" + events +
                                   "END:VCALENDAR\r\n")}),
          kDay, false);
  EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, std::to_string(kMaxStoredInstances));
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), static_cast<std::int64_t>(kMaxStoredInstances));
  for (const char* file : {"src/calendar/calendar_store.cpp", "src/calendar/invites.cpp"}) {
    SCOPED_TRACE(file);
    const db::FileHolds holds = db::holds_in(file);
    // Without this check the next one would prove nothing if no hold had been recorded for the
    // file.
    EXPECT_GT(holds.holds, 0);
    EXPECT_LT(holds.longest, db::kHoldGoal) << holds.longest_site;
  }
  const nlohmann::json listed = nlohmann::json::parse(call("list_calendars", nlohmann::json::object()).text);
  ASSERT_EQ(listed.size(), 1u);
  const std::string note = listed[0]["sync_note"];
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the note open.
  EXPECT_EQ(
      note.rfind("The invitations in this mailbox hold more events than the desk stores at once: the first "
                 "20,000 are shown; ",
                 0),
      0u)
      << note;
  EXPECT_NE(testkit::debug_log_text().find("sync_email_invites: message "), std::string::npos);
}

// The limit counts messages, newest first by date_ts. Message i is dated kNow - 60 + i, so the
// forty newest are m20 to m59, and m19 is the first one left out.
TEST_F(Invites, TakesOnlyTheFortyNewestAndMakesNoCalendarWithoutInvitations) {
  std::vector<std::string> messages;
  for (int i = 0; i < 60; ++i)
    messages.push_back(
        mail_with({calendar_part(vcalendar("REQUEST", event_lines("m" + std::to_string(i))))}));
  server_.append_all("INBOX", messages);
  // Rows and messages are matched by position, which relies on the server numbering them in the
  // order they were appended.
  const std::vector<std::uint32_t> uids = server_.uids("INBOX");
  ASSERT_EQ(uids.size(), 60u);
  for (int i = 0; i < 60; ++i)
    store_.exec_bound(
        "INSERT INTO messages (account_id, folder, uid, subject, snippet, date_ts) VALUES (1, 'INBOX', ?1, "
        "'s', 's', ?2)",
        static_cast<std::int64_t>(uids[static_cast<std::size_t>(i)]), kNow - 60 + i);
  EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, "40");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid IN ('m19', 'm0')"), 0);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events WHERE uid IN ('m20', 'm59')"), 2);

  store_.exec_bound("DELETE FROM calendars");
  // The sixty invitations remain on the server; without their rows the scan no longer looks at
  // them, and only the plain message is left.
  store_.exec_bound("DELETE FROM messages");
  deliver(testkit::sample_message("No invitation here"), kDay, false);
  EXPECT_EQ(call("sync_email_invites", nlohmann::json::object()).text, "0");
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars"), 0);
}

TEST_F(Invites, TellsTheInvitationBarOnlyAboutAnswerableInvitations) {
  struct Case {
    std::string name;
    std::string ics;
    nlohmann::json want;
  };
  const nlohmann::json planning = {{"summary", "Planning"}, {"organizer", "ben@example.org"}};
  // No METHOD counts as a request. A CANCEL, an organizer without an at sign and a list of
  // addresses all give null, since no single person could be answered or no answer is wanted. A
  // missing summary is replaced by "Invitation" and does not hide the bar, nor does a missing
  // start.
  const std::vector<Case> cases = {
      {"request", vcalendar("REQUEST", event_lines("r")), planning},
      {"no method", vcalendar("", event_lines("n")), planning},
      {"cancel", vcalendar("CANCEL", event_lines("c")), nullptr},
      {"no at sign", vcalendar("REQUEST", event_lines("x", "mailto:ben")), nullptr},
      {"address list", vcalendar("REQUEST", event_lines("l", "mailto:a@x.test,b@y.test")), nullptr},
      {"no summary",
       vcalendar("REQUEST", "UID:s\r\nORGANIZER:MAILTO:Ben@Example.org\r\n"),
       {{"summary", "Invitation"}, {"organizer", "Ben@Example.org"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Object keys are kept sorted, so comparing the dumped text does not depend on the order they
    // were written in.
    EXPECT_EQ(invite(deliver(mail_with({calendar_part(c.ics)}), kDay, false)).dump(), c.want.dump());
  }
  EXPECT_TRUE(invite(999).is_null());  // moved away on the server
  // An account that does not exist is an error, unlike a message that is gone, which gives null.
  const testkit::Outcome unknown =
      call("message_invite", {{"accountId", 7}, {"folder", "INBOX"}, {"uid", 1}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "\"database error: Query returned no rows\"");
}

TEST_F(Invites, AcceptingMailsTheReplyAndStoresTheMeeting) {
  store_.exec_bound("INSERT INTO settings (key, value) VALUES ('full_name', 'Anna Example')");
  // The uid is dismissed beforehand: accepting must lift that and store the meeting, where a scan
  // would skip it.
  store_.exec_bound("INSERT INTO dismissed_events (uid) VALUES ('plan-1')");
  // The time zone block has a DTSTART of its own ahead of the event's. The reply must carry the
  // event's line, so the look-up cannot simply take the first DTSTART of the text.
  const std::string ics =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\n"
      "DTSTART:16010101T030000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:plan-1\r\n"
      "SUMMARY:Planning\r\nSEQUENCE:2\r\nORGANIZER;CN=Ben:mailto:ben@example.org\r\n"
      "DTSTART;TZID=Europe/Berlin:20250620T100000\r\nDTEND;TZID=Europe/Berlin:20250620T110000\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::int64_t uid = deliver(mail_with({calendar_part(ics)}), kDay, false);
  const testkit::Outcome out = rsvp(uid, "accept");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");

  const std::vector<testkit::SmtpDelivery> sent = relay_.wait_deliveries(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "ben@example.org");
  const std::string& message = sent[0].message;
  EXPECT_NE(message.find("Subject: Accepted: Planning"), std::string::npos) << message;
  EXPECT_NE(message.find("Anna Example has responded \"accepted\" to \"Planning\"."), std::string::npos);
  EXPECT_NE(message.find("text/calendar; method=REPLY; charset=utf-8"), std::string::npos);
  EXPECT_NE(message.find("invite.ics"), std::string::npos);
  const std::string reply =
      "BEGIN:VCALENDAR\r\nPRODID:-//TavenoDesk//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
      "UID:plan-1\r\nDTSTAMP:20250615T150640Z\r\nORGANIZER:mailto:ben@example.org\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@example.test\r\nSUMMARY:Planning\r\nSEQUENCE:2\r\n"
      "DTSTART;TZID=Europe/Berlin:20250620T100000\r\nDTEND;TZID=Europe/Berlin:20250620T110000\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // The encoded attachment is wrapped over several lines in the mail. With all line breaks removed
  // it is one run again and can be found as a whole.
  std::string unfolded;
  for (char c : message)
    if (c != '\r' && c != '\n') unfolded += c;
  EXPECT_NE(unfolded.find(core::base64_encode(reply)), std::string::npos) << message;

  EXPECT_EQ(stored(), "plan-1");
  EXPECT_EQ(store_.query_text("SELECT c.url FROM events e JOIN calendars c ON c.id = e.calendar_id"),
            "tavenomail://invites/1");
  // 10:00 in Berlin is 08:00 UTC in June, which is 1750406400.
  EXPECT_EQ(store_.query_int("SELECT start_ts FROM events"), 1750406400);
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM dismissed_events"), 0);
  // Waits at most 200 times 50 ms, ten seconds, and stops at the first copy; the check after it
  // then requires exactly one.
  for (int i = 0; i < 200 && server_.uids("Sent").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_.uids("Sent").size(), 1u);
}

TEST_F(Invites, RepliesOtherwiseAsTheDecisionAndTheInvitationSay) {
  // A name of blanks counts as none, so the reply text below uses the account's address.
  store_.exec_bound("INSERT INTO settings (key, value) VALUES ('full_name', '   ')");
  // This invitation has nothing but an organizer, and its method is CANCEL. message_invite answers
  // null for a CANCEL, yet rsvp_invite still replies to it.
  const std::int64_t bare = deliver(
      mail_with({calendar_part(vcalendar("CANCEL", "ORGANIZER:mailto:ben@example.org\r\n"))}), kDay, false);
  const std::int64_t listed =
      deliver(mail_with({calendar_part(vcalendar("REQUEST", event_lines("l", "mailto:a@x.test,b@y.test")))}),
              kDay, false);
  const std::int64_t none = deliver(testkit::sample_message("No invitation"), kDay, false);

  // The decision must match exactly, so the capital letter alone is refused. All three refusals
  // come before any mail is sent, as the count of the relay shows.
  EXPECT_EQ(rsvp(bare, "Accept").text, "\"unknown RSVP decision\"");
  EXPECT_EQ(rsvp(listed, "accept").text, "\"this invite has no organizer to reply to\"");
  EXPECT_EQ(rsvp(none, "accept").text, "\"no meeting invite found in this email\"");
  EXPECT_EQ(relay_.accepted(), 0u);

  const testkit::Outcome out = rsvp(bare, "decline");
  ASSERT_TRUE(out.ok) << out.text;
  const std::vector<testkit::SmtpDelivery> sent = relay_.wait_deliveries(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].message.find("Subject: Declined: Invitation"), std::string::npos);
  // The blank line in front fixes this sentence as the start of the body, with no name or blanks
  // before the address.
  EXPECT_NE(sent[0].message.find("\r\n\r\nalice@example.test has responded \"declined\" to \"Invitation\"."),
            std::string::npos)
      << sent[0].message;
  std::string unfolded;
  for (char c : sent[0].message)
    if (c != '\r' && c != '\n') unfolded += c;
  // What the invitation lacks shows here: an empty UID line, the summary "Invitation", SEQUENCE 0
  // and no start or end line.
  EXPECT_NE(
      unfolded.find(core::base64_encode(
          "BEGIN:VCALENDAR\r\nPRODID:-//TavenoDesk//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
          "UID:\r\nDTSTAMP:20250615T150640Z\r\nORGANIZER:mailto:ben@example.org\r\n"
          "ATTENDEE;PARTSTAT=DECLINED:mailto:alice@example.test\r\nSUMMARY:Invitation\r\nSEQUENCE:0\r\n"
          "END:VEVENT\r\nEND:VCALENDAR\r\n")),
      std::string::npos)
      << sent[0].message;
  // Declining mails the reply but stores nothing, not even the calendar that accepting would
  // create.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM calendars"), 0);
  // The reply's Sent copy is filed by a task of its own, which must be done before the servers stop.
  for (int i = 0; i < 200 && server_.uids("Sent").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_.uids("Sent").size(), 1u);
}

TEST_F(Invites, ARefusedSendStoresNothing) {
  testkit::FakeSmtpOptions options;
  options.refuse_rcpt = "ben@example.org";
  testkit::FakeSmtpServer refusing(options);
  // Replaces the relay set in SetUp with a server that rejects the organizer's address.
  store_.exec_bound("UPDATE accounts SET smtp_port=?1", static_cast<std::int64_t>(refusing.port()));
  const std::int64_t uid =
      deliver(mail_with({calendar_part(vcalendar("REQUEST", event_lines("r")))}), kDay, false);
  const testkit::Outcome out = rsvp(uid, "accept");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("no such user"), std::string::npos) << out.text;
  // The reply is sent before the meeting is stored, so a refused recipient leaves no event the
  // organizer never heard about.
  EXPECT_EQ(store_.query_int("SELECT COUNT(*) FROM events"), 0);
}

}  // namespace
}  // namespace taveno::calendar
