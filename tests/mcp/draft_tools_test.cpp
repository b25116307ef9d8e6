// The AI's own drafts over a mailbox synchronised from Dovecot: listing, reading and deleting
// them, writing new mail and replies the desk builds around the AI's words, and the person's
// drafts and windows left alone.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/time_format.hpp"
#include "mail/compose/ai_drafts.hpp"
#include "mail/compose/draft_claims.hpp"
#include "mail/compose/open_drafts.hpp"
#include "mail/compose/send_command.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "mcp/tools/draft_tools.hpp"
#include "mcp/tools/draft_writing.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::answer;
using testing::refusal;
using testing::SeededMailbox;

// Each test gets its own mailbox and store in box, so row counts and ids from one test do not
// reach another. The helpers write rows straight into the store by SQL, past the tools, to set up
// states the tools are then asked about.
class DraftTools : public ::testing::Test {
 protected:
  SeededMailbox box;
  // The set of open drafts is kept outside box, through free functions. Left in place, an id from
  // one test could make a draft with the same id in the next look open.
  void TearDown() override { mail::compose::testing::reset_open_drafts(); }

  // The author 'mcp' is what makes the draft the AI's own. The extra columns and values are pasted
  // in behind it, so both must start with a comma and match in number, and a quote in a value must
  // already be SQL-escaped. The id returned is the highest in the table, which is the new row as
  // long as ids grow.
  std::int64_t ai_draft(const std::string& to, const std::string& subject, const std::string& body = "Hello.",
                        const std::string& extra_columns = "", const std::string& extra_values = "") {
    box.exec("INSERT INTO drafts (to_addrs, subject, body, author" + extra_columns + ") VALUES ('" + to +
             "', '" + subject + "', '" + body + "', 'mcp'" + extra_values + ")");
    return box.count("SELECT MAX(id) FROM drafts");
  }
  // No author is given, so the row takes the column's default, which the tools treat as the
  // person's.
  std::int64_t person_draft() {
    box.exec("INSERT INTO drafts (to_addrs, subject, body) VALUES ('boss@x.test', 'Mine', 'Secret words')");
    return box.count("SELECT MAX(id) FROM drafts");
  }
  json created(const json& arguments) { return json::parse(answer(box.call("create_draft", arguments))); }
  // A NULL reads as "<null>", which keeps it apart from an empty string, and numbers read as text,
  // so account 1 compares as "1". The name goes into the statement as SQL and must be a real
  // column.
  std::string column(std::int64_t draft, const std::string& name) {
    return box.text("SELECT COALESCE(CAST(" + name +
                    " AS TEXT), '<null>') FROM drafts WHERE id = " + std::to_string(draft));
  }
  // A saved file of `size` bytes, as the person pins it.
  std::int64_t pin(const std::string& name, std::int64_t size) {
    // The content is the same few bytes whatever `size` says. The limit test can thus reach 18 MB
    // without holding that much, and it works only because the limit goes by the size column.
    box.exec("INSERT INTO pinned_files (filename, mime, size, data_b64) VALUES ('" + name +
             "', 'application/pdf', " + std::to_string(size) + ", 'JVBERi0=')");
    return box.count("SELECT MAX(id) FROM pinned_files");
  }
};

TEST_F(DraftTools, ListPagesOnlyTheAisDrafts) {
  // This draft stays in the table for the whole test. The first listing must still say there are
  // none, and the total below must be 50, not 51.
  person_draft();
  EXPECT_EQ(
      answer(box.call("list_drafts")),
      "You have no drafts in TavenoDesk. (The person's own drafts are not listed: they are not yours to "
      "change.)");
  // 48 drafts here and two below make 50, exactly one full page.
  for (int i = 0; i < 48; ++i) ai_draft("a" + std::to_string(i) + "@x.test", "S");
  ai_draft("whole@x.test", "S", std::string(200, 'w'));
  const std::int64_t long_one = ai_draft("ann@example.org", "Long", std::string(201, 'x'));
  // The far-off updated_at puts this draft at the top of the list. Its attachment list is not
  // JSON, yet both listing and reading must still work, showing 0 and an empty list. The account
  // gives it a "from", which the other drafts lack.
  box.exec(
      "UPDATE drafts SET attachments_json = 'not json', updated_at = 99999999999, account_id = 1 WHERE id "
      "= " +
      std::to_string(long_one));
  const json page = json::parse(answer(box.call("list_drafts")));
  EXPECT_EQ(page["total"], 50);
  EXPECT_EQ(page["showing"], 50);
  // A full page hands out a cursor even when nothing follows it. All 50 drafts are already shown
  // here, and the next call answers that there are no more.
  EXPECT_EQ(page["next_cursor"], "s:50");
  const json& first = page["drafts"][0];
  EXPECT_EQ(first["draft_id"], long_one);
  // The opening words are cut at 200 characters: 201 come back as 200, and the draft of exactly
  // 200 comes back whole.
  EXPECT_EQ(first["start"], std::string(200, 'x'));
  EXPECT_EQ(first["attachments"], 0);
  EXPECT_EQ(first["from"], testkit::Dovecot::user());
  EXPECT_EQ(first["status"], "draft");
  EXPECT_EQ(page["drafts"][1]["start"], std::string(200, 'w'));
  EXPECT_EQ(page["drafts"][1]["account_id"], nullptr);
  EXPECT_EQ(page["drafts"][2]["start"], "Hello.");
  EXPECT_EQ(json::parse(answer(box.call("get_draft", {{"draft_id", long_one}})))["attachments"],
            json::array());
  EXPECT_EQ(answer(box.call("list_drafts", {{"cursor", "s:50"}})), "No more drafts past that cursor.");
  // A cursor is taken only in the form it was handed out, so the bare number without "s:" is
  // refused instead of being read as a position.
  EXPECT_EQ(refusal(box.call("list_drafts", {{"cursor", "50"}})), tools::kSearchCursorRefusal);
}

TEST_F(DraftTools, GetAndDeleteExplainWhatBecameOfADraft) {
  const std::int64_t mine = person_draft();
  const json person = json::parse(answer(box.call("get_draft", {{"draft_id", mine}})));
  // The whole object is compared, so a subject, body or address slipping into the answer would
  // fail the test. Reading the person's draft is answered with this explanation, while deleting it
  // is refused.
  EXPECT_EQ(person, (json{{"author", "person"},
                          {"draft_id", mine},
                          {"status", "draft"},
                          {"status_text", "Draft " + std::to_string(mine) +
                                              " is the person's own draft, not yours to read or change."}}));
  EXPECT_EQ(
      refusal(box.call("delete_draft", {{"draft_id", mine}})),
      "Draft " + std::to_string(mine) +
          " was written by the person, not by you, so it is not yours to change or delete. Write your own "
          "with create_draft.");
  EXPECT_EQ(box.count("SELECT COUNT(*) FROM drafts WHERE id = " + std::to_string(mine)), 1);

  // The second attachment has no filename, so only a.pdf can be listed further down. No html is
  // stored, and the key is then left out of the answer rather than given as null.
  const std::int64_t ai =
      ai_draft("ann@example.org", "Offer", "Words", ", attachments_json",
               ", '[{\"filename\":\"a.pdf\",\"mime\":\"x\",\"data_b64\":\"\"},{\"mime\":\"y\"}]'");
  // Being open is reported by get_draft but does not stop delete_draft below, unlike create_draft,
  // which refuses to replace a draft that is open.
  mail::compose::set_open_drafts({ai});
  const json got = json::parse(answer(box.call("get_draft", {{"draft_id", ai}})));
  EXPECT_EQ(got["author"], "you");
  EXPECT_EQ(got["attachments"], json::array({"a.pdf"}));
  EXPECT_EQ(got["open_on_screen"], true);
  EXPECT_EQ(got["body"], "Words");
  EXPECT_FALSE(got.contains("html"));

  EXPECT_EQ(answer(box.call("delete_draft", {{"draft_id", ai}})),
            "Draft " + std::to_string(ai) + " deleted from TavenoDesk's Drafts. No email was touched.");
  // The first delete left a record behind, so the second is refused with what happened and not
  // with "there is no draft". Only the start is compared because the time of deletion follows it.
  const std::string again = refusal(box.call("delete_draft", {{"draft_id", ai}}));
  EXPECT_TRUE(again.starts_with("Draft " + std::to_string(ai) + " was deleted by you (the AI) at ")) << again;
  const json gone = json::parse(answer(box.call("get_draft", {{"draft_id", ai}})));
  EXPECT_EQ(gone["status"], "deleted_by_ai");
  EXPECT_EQ(gone["message_id"], nullptr);
  EXPECT_EQ(gone["answered_message_id"], nullptr);

  // A sent one names the mail it answered once the Sent copy is in the store.
  const std::int64_t sent = ai_draft("ann@example.org", "Re: Order 7");
  // Writing the record and then removing the draft puts the store in the state of a sent draft
  // without sending anything. The record must carry the draft's own id, since get_draft is asked
  // for that id. The time 1790000000 is the 2026-09-21T14:13:20Z expected below.
  box.exec("INSERT INTO drafts_gone (id, outcome, message_id, at, author) VALUES (" + std::to_string(sent) +
           ", 'sent', '<t2@test>', 1790000000, 'mcp')");
  box.exec("DELETE FROM drafts WHERE id = " + std::to_string(sent));
  const json fate = json::parse(answer(box.call("get_draft", {{"draft_id", sent}})));
  EXPECT_EQ(fate["status_text"],
            "Draft " + std::to_string(sent) +
                " was sent at 2026-09-21T14:13:20Z, message id <t2@test>. It is no longer a "
                "draft.");
  // The record holds only the id of the sent message, so the mail it answered has to be found
  // through the stored copy of <t2@test>.
  EXPECT_EQ(fate["answered_message_id"], box.id(SeededMailbox::kThreadFirst));
  EXPECT_EQ(fate["answered_message_read"], false);

  EXPECT_EQ(refusal(box.call("get_draft", {{"draft_id", 9999}})),
            "There is no draft 9999 in TavenoDesk and no record of one. list_drafts shows yours.");
  EXPECT_EQ(refusal(box.call("delete_draft", {{"draft_id", 9999}})),
            "There is no draft 9999 in TavenoDesk. list_drafts shows the ones you saved.");
  // The id "12" is text, not a whole number, and is treated as missing rather than converted.
  EXPECT_EQ(refusal(box.call("get_draft", {{"draft_id", "12"}})), "get_draft needs a draft_id");
  EXPECT_EQ(refusal(box.call("delete_draft", {{"draft_id", "12"}})),
            "delete_draft needs the draft_id that create_draft returned");
}

TEST_F(DraftTools, AReplyIsBuiltFromTheAnsweredMessage) {
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  // One o'clock in the morning, UTC, on 5 March 2026: whole days since 1970 times 86,400 seconds,
  // plus 3,600. The quote's heading must give that day.
  const std::int64_t march = core::days_from_civil(2026, 3, 5) * 86'400 + 3600;
  // Each value exercises one step of building the reply: & and < in the name and text must be
  // escaped, "RE:" must not gain a second prefix, \r\n must become one line break, and the
  // trailing spaces must go. body_html is NULL so that the quote is made from the plain text.
  box.exec(
      "UPDATE messages SET date_ts = " + std::to_string(march) +
      ", from_name = 'Ann & <Co>', subject = 'RE: Offer', body_html = NULL, body_text = 'A < B\r\nline2  ' "
      "WHERE id = " +
      std::to_string(plain));
  // Account 10 is given on purpose although the message belongs to account 1. A reply goes out
  // from the mailbox that holds the message, so the draft is stored with 1 and the answer says
  // that the choice was replaced.
  const json reply = created({{"reply_to", plain}, {"body", "Thanks!\nSee you."}, {"account_id", 10}});
  const std::int64_t id = reply["draft_id"];
  EXPECT_EQ(reply["replaced"], false);
  EXPECT_EQ(column(id, "to_addrs"), "ann@example.org");
  EXPECT_EQ(column(id, "subject"), "RE: Offer");
  EXPECT_EQ(column(id, "account_id"), "1");
  EXPECT_EQ(column(id, "in_reply_to"),
            box.text("SELECT message_id FROM messages WHERE id = " + std::to_string(plain)));
  EXPECT_EQ(column(id, "body"), "Thanks!\nSee you.");
  // The new words come first, with their line break as <br>, then an empty line, then the quote.
  // The data-tvquote mark is what this test later looks for to see that the quote outlived an
  // update.
  EXPECT_EQ(column(id, "html"),
            "Thanks!<br>See you.<br><br><div data-tvquote=\"1\" style=\"color:#6B6B72;border-left:2px solid "
            "#ECECEF;padding-left:12px\">On 5 Mar 2026, Ann &amp; &lt;Co&gt; wrote:<br><br>A &lt; "
            "B<br>line2</div>");
  const std::string message = reply["message"];
  EXPECT_NE(
      message.find(" as a reply in the same conversation, to ann@example.org, subject \"RE: Offer\". The "
                   "mailbox you gave was replaced"),
      std::string::npos)
      << message;

  // The same message again replaces it in place, unless the person has it open.
  const json again = created({{"reply_to", plain}, {"body", "Second try."}});
  EXPECT_EQ(again["draft_id"], id);
  EXPECT_EQ(again["replaced"], true);
  mail::compose::set_open_drafts({id});
  EXPECT_EQ(refusal(box.call("create_draft", {{"reply_to", plain}, {"body", "Third."}})),
            tools::open_draft_refusal(id));
  // The refusal must come before any write, so the words of the second attempt are still there.
  EXPECT_EQ(column(id, "body"), "Second try.");
  mail::compose::testing::reset_open_drafts();

  // update_draft keeps the quote, with its <br><br>, under new words.
  EXPECT_EQ(
      answer(box.call("update_draft", {{"draft_id", id}, {"body", "New words"}, {"cc", "c@x.test"}})),
      "Draft " + std::to_string(id) +
          " updated: to ann@example.org, subject \"RE: Offer\", 0 attachment(s). Nothing has been sent.");
  EXPECT_TRUE(column(id, "html").starts_with("New words<br><br><div data-tvquote=\"1\""))
      << column(id, "html");
  EXPECT_EQ(column(id, "cc"), "c@x.test");
  // Three cases for cc: a value sets it, leaving it out keeps what is stored, and an empty string
  // clears it to NULL.
  answer(box.call("update_draft", {{"draft_id", id}, {"subject", "Fine"}}));
  EXPECT_EQ(column(id, "cc"), "c@x.test");
  answer(box.call("update_draft", {{"draft_id", id}, {"cc", ""}}));
  EXPECT_EQ(column(id, "cc"), "<null>");
  // Unlike cc, the body and the recipient cannot be cleared. A text of spaces only counts as
  // empty, and the refusal changes nothing.
  EXPECT_EQ(
      refusal(box.call("update_draft", {{"draft_id", id}, {"body", "  "}})),
      "An empty body would erase the draft's words; nothing was changed. Use delete_draft to remove it.");
  EXPECT_EQ(
      refusal(box.call("update_draft", {{"draft_id", id}, {"to", " "}})),
      "Draft " + std::to_string(id) + " would be left with no recipient or no subject; nothing was changed.");

  // A reply to the person's own mail goes to its recipients.
  const std::int64_t sent = box.id(SeededMailbox::kThreadReply, "SENT");
  box.exec("UPDATE accounts SET email = 'ME@desk.test' WHERE id = 10");
  // The message answered here is a copy in Sent. Writing back to its sender would address the
  // person themselves, so the draft takes that message's recipients.
  const json own = created({{"reply_to", sent}, {"body", "Follow-up"}});
  EXPECT_EQ(column(own["draft_id"], "to_addrs"),
            box.text("SELECT to_addrs FROM messages WHERE id = " + std::to_string(sent)));
  EXPECT_EQ(column(own["draft_id"], "subject"), "Re: Order 7");
}

TEST_F(DraftTools, ARawInReplyToReplacesAndAMissingTextIsNoted) {
  const json first =
      created({{"to", "x@y.test"}, {"subject", "S"}, {"body", "One"}, {"in_reply_to", "<raw@x>"}});
  // The spaces around the id are dropped before it is compared, so this finds the first draft and
  // replaces it instead of adding another.
  const json second =
      created({{"to", "x@y.test"}, {"subject", "S"}, {"body", "Two"}, {"in_reply_to", " <raw@x> "}});
  EXPECT_EQ(second["draft_id"], first["draft_id"]);
  EXPECT_EQ(second["replaced"], true);
  // Only a raw id was given, with no message to take the mailbox from, so none is stored.
  EXPECT_EQ(column(first["draft_id"], "account_id"), "<null>");

  // The text is not on this computer and the server is gone: saved without a quote.
  box.stop_server();
  const json reply = created({{"reply_to", box.id(SeededMailbox::kNotFetched)}, {"body", "Hi"}});
  EXPECT_NE(reply["message"].get<std::string>().find(
                " The original's text is not on this computer, so nothing is quoted underneath."),
            std::string::npos);
  EXPECT_EQ(column(reply["draft_id"], "html"), "Hi");

  // A blank body is refused like a missing one. The cases after it cover a new mail without a
  // subject, a message id that is not in the store, and attachments that are not a list.
  EXPECT_EQ(refusal(box.call("create_draft", {{"to", "x@y.test"}, {"subject", "S"}, {"body", " "}})),
            "create_draft needs a body");
  EXPECT_EQ(refusal(box.call("create_draft", {{"to", "x@y.test"}, {"body", "B"}})),
            "A new email needs to and subject. To answer a message, give reply_to with its id instead.");
  EXPECT_EQ(refusal(box.call("create_draft", {{"reply_to", 424242}, {"body", "B"}})),
            "No message with id 424242 to reply to. It may have been deleted.");
  EXPECT_EQ(refusal(box.call("create_draft",
                             {{"to", "x@y.test"}, {"subject", "S"}, {"body", "B"}, {"attachments", 3}})),
            "attachments must be a list of {filename, mime_type, base64} or {url, filename}");
}

TEST_F(DraftTools, SavedFilesStayWithin18Megabytes) {
  // The limit is 18 * 1024 * 1024 = 18,874,368 bytes. The first file is 10 short of it and the
  // second is 10, so both together land exactly on the limit and are allowed.
  const std::int64_t big = pin("big.pdf", 18'874'368 - 10);
  const std::int64_t small = pin("small.pdf", 10);
  const std::int64_t one_more = pin("one.pdf", 1);
  const json made =
      created({{"to", "x@y.test"}, {"subject", "S"}, {"body", "B"}, {"attach_file_ids", {big, small}}});
  EXPECT_NE(made["message"].get<std::string>().find(" 2 file(s) attached: big.pdf, small.pdf."),
            std::string::npos);
  // One byte more goes over. The refusal names the file that crossed the limit, here the third,
  // and does not save the draft with the files that still fitted.
  EXPECT_EQ(
      refusal(box.call("create_draft", {{"to", "x@y.test"},
                                        {"subject", "T"},
                                        {"body", "B"},
                                        {"attach_file_ids", {big, small, one_more}}})),
      "Adding one.pdf would make this email's attachments larger than 18 MB, which most mail servers refuse. "
      "Nothing was saved.");
  EXPECT_EQ(refusal(box.call("update_draft", {{"draft_id", made["draft_id"]}, {"attach_file_ids", {777}}})),
            "There is no file 777 in My files. list_my_files shows what is there.");
  // The old list is cleared before the new file is added. The other way round, the sum would be
  // 18,874,369 and be refused, or one.pdf would be cleared along with the rest.
  answer(box.call(
      "update_draft",
      {{"draft_id", made["draft_id"]}, {"clear_attachments", true}, {"attach_file_ids", {one_more}}}));
  // The draft carries its own copy of the file's content, not just the id of the saved file.
  EXPECT_EQ(column(made["draft_id"], "attachments_json"),
            "[{\"data_b64\":\"JVBERi0=\",\"filename\":\"one.pdf\",\"mime\":\"application/pdf\"}]");
}

TEST_F(DraftTools, WarningsComeInOrderWithTheirTexts) {
  const std::int64_t other = ai_draft("bob@x.test", "Other");
  // The address is in capitals here and in small letters in the new draft, so the warning appears
  // only if case is ignored.
  box.exec(
      "INSERT INTO outbox (account_id, to_addrs, subject, body, send_at, status) VALUES (1, 'BOB@x.test', "
      "'s', "
      "'b', 1, 'pending')");
  const std::int64_t outbox = box.count("SELECT MAX(id) FROM outbox");
  // ann wrote in INBOX, the person answered later from Sent.
  const json made = created(
      {{"to", "Ann <ANN@example.org>; bob@x.test, nobody"}, {"subject", "Fwd: Re: Order 7"}, {"body", "B"}});
  // The recipients were split at both ; and , and taken out of their angle brackets. The checks
  // look for parts of the text, because ann may bring warnings of her own into the same string.
  const std::string warning = made["warning"];
  EXPECT_NE(warning.find("You already have draft " + std::to_string(other) + " to bob@x.test. get_draft " +
                         std::to_string(other) +
                         " shows it. An email to bob@x.test is already scheduled to send "
                         "(outbox " +
                         std::to_string(outbox) + ")."),
            std::string::npos)
      << warning;
  // "nobody" has no address in it and so must not turn up in any warning.
  EXPECT_EQ(warning.find("nobody"), std::string::npos);

  // The person wrote last to carl, lately, under the same subject.
  const std::int64_t now = core::unix_seconds_now();
  // Dated 100 seconds ago so that it counts as recent whenever the test runs. It lies in Sent and
  // nothing from carl follows it, which is what the first of the two warnings needs.
  box.exec(
      "INSERT INTO messages (account_id, folder, uid, message_id, from_addr, to_addrs, subject, snippet, "
      "date_ts) VALUES (1, 'SENT', 9001, '<c@x>', 'me@desk.test', 'carl@x.test', 'Price list', '', " +
      std::to_string(now - 100) + ")");
  const std::int64_t sent = box.count("SELECT MAX(id) FROM messages");
  const std::string when = core::unix_to_rfc3339(now - 100);
  const json carl = created({{"to", "carl@x.test"}, {"subject", "RE: price LIST"}, {"body", "B"}});
  // The same message causes both warnings: it is the last word to carl, and "RE: price LIST"
  // equals "Price list" once the prefix and case are set aside. Compared whole, this also fixes
  // the order of the two.
  EXPECT_EQ(carl["warning"],
            "The person already wrote to carl@x.test on " + when + " (message " + std::to_string(sent) +
                ", \"Price list\") and has no message from them since. Read it before sending "
                "this. A message with the same subject was sent on " +
                when + " (message " + std::to_string(sent) + ").");
  // The three characters <, & and the \r\n pair each become one piece of HTML, and the blanks at
  // the end are dropped.
  EXPECT_EQ(tools::text_to_html("a < b & c\r\nd  \t"), "a &lt; b &amp; c<br>d");
}

// More than 500 distinct addresses in to, cc and bcc together are refused before anything is
// written; an address named many times counts once.
TEST_F(DraftTools, AtMost500RecipientsEachAddressCountedOnce) {
  // The end is left out: addresses(0, 300) gives b0 to b299, which is 300 addresses. Ranges that
  // meet, such as 0 to 300 and 300 to 501, therefore share none.
  auto addresses = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
      out += (i > from ? ", " : "") + std::string("b") + std::to_string(i) + "@x.test";
    return out;
  };
  const std::int64_t before = box.count("SELECT COUNT(*) FROM drafts");
  // 300 in to and 201 in bcc make 501, one over, although neither field is over by itself.
  EXPECT_EQ(refusal(box.call(
                "create_draft",
                {{"to", addresses(0, 300)}, {"bcc", addresses(300, 501)}, {"subject", "S"}, {"body", "B"}})),
            "create_draft takes at most 500 recipients in to, cc and bcc together; this one names 501. Write "
            "one draft for each group of people.");
  EXPECT_EQ(box.count("SELECT COUNT(*) FROM drafts"), before);

  std::string bob;
  // 600 mentions of one address count as 1, and with the 499 in cc that is exactly 500, which is
  // allowed.
  for (int i = 0; i < 600; ++i) bob += "Bob <BOB@x.test>; ";
  const json made = created({{"to", bob}, {"cc", addresses(0, 499)}, {"subject", "S"}, {"body", "B"}});
  const std::int64_t id = made["draft_id"];
  // An update counts the fields it does not change as well: the stored to still holds one address,
  // and the 500 new ones in cc make 501. The cc of 499 must then still be in place.
  EXPECT_EQ(refusal(box.call("update_draft", {{"draft_id", id}, {"cc", addresses(0, 500)}})),
            "update_draft takes at most 500 recipients in to, cc and bcc together; this one names 501. Write "
            "one draft for each group of people. Nothing was changed.");
  EXPECT_EQ(column(id, "cc"), addresses(0, 499));
}

// A draft saved without a mailbox goes out from the one that received the mail it answers (its
// INBOX copy first, then the newest), else from the lowest id; a mailbox of its own always wins.
TEST_F(DraftTools, TheMailboxADraftGoesOutFrom) {
  auto message = [&](std::int64_t account, const std::string& folder, const std::string& message_id,
                     std::int64_t date) {
    // Keeps counting across calls so that no two of these rows share a uid.
    static int uid = 7000;
    box.exec(
        "INSERT INTO messages (account_id, folder, uid, message_id, from_addr, to_addrs, subject, "
        "snippet, date_ts) VALUES (" +
        std::to_string(account) + ", '" + folder + "', " + std::to_string(++uid) + ", '" + message_id +
        "', 'a@x.test', 'me@desk.test', 's', '', " + std::to_string(date) + ")");
  };
  const std::int64_t first = SeededMailbox::kAccount, second = SeededMailbox::kSecondAccount;
  // For the first id the Archive copy is newer, 300 against 100, and still loses to the INBOX copy
  // of the second account. For the other id both copies are in INBOX, so the date decides and 200
  // beats 100.
  message(first, "Archive", "<inbox-first@x>", 300);
  message(second, "INBOX", "<inbox-first@x>", 100);
  message(first, "INBOX", "<newest@x>", 100);
  message(second, "INBOX", "<newest@x>", 200);
  // The second case has spaces around the stored id, which must not hide the match. An unknown id
  // or none at all falls back to the first account. In the last case the answered mail points to
  // the second account, but the draft's own mailbox wins.
  struct Case {
    std::string columns, values;
    std::int64_t mailbox;
  } cases[] = {
      {", in_reply_to", ", '<inbox-first@x>'", second},
      {", in_reply_to", ", ' <newest@x> '", second},
      {", in_reply_to", ", '<unknown@x>'", first},
      {"", "", first},
      {", in_reply_to, account_id", ", '<inbox-first@x>', " + std::to_string(first), first},
  };
  const mail::compose::SendHooks hooks = mail::compose::default_send_hooks();
  for (const Case& c : cases) {
    const std::int64_t id = ai_draft("b@x.test", "S", "B", c.columns, c.values);
    // Only the loading step of a send is run, under the store's lock. It is enough to see which
    // account was chosen, and no mail goes out.
    const mail::compose::AiDraftSend loaded = db::lock_db(
        *box.app().state().get<db::Db>(),
        [&](db::Connection& conn) { return mail::compose::load_ai_draft_for_send(conn, id, hooks); });
    EXPECT_EQ(loaded.account.id, c.mailbox) << c.values;
  }
}

// A stored list that does not read holds files nobody can name: saving over it would lose them.
TEST_F(DraftTools, AnUnreadableAttachmentListIsNotSavedOver) {
  const std::int64_t id = ai_draft("x@y.test", "S");
  // The JSON breaks off before its closing brackets. list_drafts can show a list that does not
  // parse as 0 attachments, but a save would write that emptiness back, so update_draft has to
  // refuse.
  box.exec("UPDATE drafts SET attachments_json = '[{\"filename\": \"a.pdf\"' WHERE id = " +
           std::to_string(id));
  EXPECT_EQ(refusal(box.call("update_draft", {{"draft_id", id}, {"subject", "New"}})),
            "Draft " + std::to_string(id) +
                "'s attachments could not be read, so it was not changed: saving over them would lose them. "
                "Nothing was saved. Pass clear_attachments true to save it without them.");
  // The broken text must still be there character for character, and the subject unchanged, so no
  // part of the update went through.
  EXPECT_EQ(column(id, "attachments_json"), "[{\"filename\": \"a.pdf\"");
  EXPECT_EQ(column(id, "subject"), "S");
  // With clear_attachments the caller accepts the loss. The same update now passes and leaves an
  // empty list in place of the broken one.
  answer(box.call("update_draft", {{"draft_id", id}, {"subject", "New"}, {"clear_attachments", true}}));
  EXPECT_EQ(column(id, "attachments_json"), "[]");
  EXPECT_EQ(column(id, "subject"), "New");
}

TEST_F(DraftTools, ClaimedDraftsAreNotChangedAndSqlIsPlainText) {
  const std::int64_t id = ai_draft("x@y.test", "S");
  // Claims the draft directly, as if a confirmation were waiting. While the claim is held,
  // changing and deleting are both refused with the same text.
  ASSERT_TRUE(mail::compose::claim_draft(id));
  const std::string waiting =
      "Draft " + std::to_string(id) +
      " is waiting for the person's confirmation on their screen right now, so it was not "
      "changed. Nothing was saved.";
  EXPECT_EQ(refusal(box.call("update_draft", {{"draft_id", id}, {"body", "Changed"}})), waiting);
  EXPECT_EQ(refusal(box.call("delete_draft", {{"draft_id", id}})), waiting);
  // The claim is kept outside box, and TearDown resets only the open drafts, so the test has to
  // release it itself.
  mail::compose::release_draft(id);

  // The quote would end a string pasted into a statement, and the rest would run as SQL. Bound as
  // a value, it is stored unchanged as recipient and subject.
  const std::string hostile = "x'); DROP TABLE drafts; --";
  const json made = created({{"to", hostile}, {"subject", hostile}, {"body", "B"}});
  EXPECT_EQ(column(made["draft_id"], "to_addrs"), hostile);
  EXPECT_EQ(column(made["draft_id"], "subject"), hostile);
  // The draft from the start of the test and this one. The count also shows that the table is
  // still there.
  EXPECT_EQ(box.count("SELECT COUNT(*) FROM drafts"), 2);
}

}  // namespace
}  // namespace taveno::mcp
