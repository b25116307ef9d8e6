// The search and listing tools over a mailbox synchronised from Dovecot: pages and cursors, the
// sentences for nothing found, sync times, the last exchange with one address, and arguments
// that try to reach the SQL or the index syntax.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "db/lock_timing.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "mcp/tools/routines.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::answer;
using testing::refusal;
using testing::SeededMailbox;

// gtest builds a new fixture, and with it a new SeededMailbox, for every test, so no test may
// count on rows that another one added.
class SearchTools : public ::testing::Test {
 protected:
  SeededMailbox box;

  // `n` more inbox mails that all hold the word "bulk", at one date_ts apiece from `date`.
  void add_bulk(int n, std::int64_t date = 1'000) {
    // The rows go straight into the store, and the mail server knows nothing of them. Uids and
    // subjects both count from i, so a second call in the same test would repeat them:
    // add_bulk(27) gives uids 5000 to 5026 and subjects "bulk 0" to "bulk 26".
    for (int i = 0; i < n; ++i) {
      box.exec(
          "INSERT INTO messages (account_id, folder, uid, message_id, from_addr, subject, snippet, date_ts) "
          "VALUES (1, 'INBOX', " +
          std::to_string(5000 + i) + ", '', 'bulk@example.org', 'bulk " + std::to_string(i) + "', '', " +
          std::to_string(date) + ")");
    }
  }
};

TEST_F(SearchTools, SearchPagesAndRefusals) {
  // A query of nothing but spaces counts as no query at all.
  EXPECT_EQ(refusal(box.call("search_mail", {{"query", "  "}})), "search_mail needs a query");
  // The sort word is matched with its case, so "Date" is refused rather than read as "date".
  EXPECT_EQ(refusal(box.call("search_mail", {{"query", "offer"}, {"sort", "Date"}})),
            "sort must be \"relevance\" or \"date\", not \"Date\".");
  // A search cursor is "s:" and an offset. A bare number lacks the prefix and is refused instead
  // of being taken as an offset.
  EXPECT_EQ(
      refusal(box.call("search_mail", {{"query", "offer"}, {"cursor", "40"}})),
      "That cursor is not one this tool handed out (search_mail and list_drafts use the same kind). Call "
      "it again without a cursor.");

  // A blank sort counts as not given, unlike a wrong word, which is refused above.
  const json one = json::parse(answer(box.call("search_mail", {{"query", "plain offer"}, {"sort", " "}})));
  ASSERT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["messages"][0]["subject"], SeededMailbox::kPlain);
  EXPECT_EQ(one["messages"][0]["from_name"], "Ann Baker");
  EXPECT_EQ(one["total"], 1);
  EXPECT_FALSE(one.contains("next_cursor"));

  // 27 is more than one page of 20 and less than two, so the first page must hand out a cursor and
  // the second must not: 20 + 7 = 27.
  add_bulk(27);
  const json full = json::parse(answer(box.call("search_mail", {{"query", "bulk"}, {"sort", "date"}})));
  EXPECT_EQ(full["showing"], 20);
  EXPECT_EQ(full["total"], 27);
  EXPECT_EQ(full["next_cursor"], "s:20");
  EXPECT_EQ(full["note"], tools::kMoreNote);
  // The spaces around the cursor are trimmed. Total stays at 27 because it counts all matches,
  // while showing counts what is on this page.
  const json rest = json::parse(answer(box.call("search_mail", {{"query", "bulk"}, {"cursor", " s:20 "}})));
  EXPECT_EQ(rest["showing"], 7);
  EXPECT_FALSE(rest.contains("next_cursor"));
  EXPECT_FALSE(rest.contains("note"));
  EXPECT_EQ(rest["total"], 27);
}

// No query, of any size, holds the store lock: the search reads on a connection of its own, a
// word past 256 characters is refused before the store is asked, and the rest of a long query is
// not searched.
TEST_F(SearchTools, NoQueryOfAnySizeHoldsTheStoreLock) {
  const char* const kSearchFile = "src/mail/search/local_search.cpp";
  for (const char* ordinary : {"plain offer", "offer", "order 7", "bulk"})
    EXPECT_EQ(box.call("search_mail", {{"query", ordinary}}).kind(), ToolOutcome::Kind::Answer) << ordinary;

  // The refusal quotes the first 40 characters of the word and gives its length, so five megabytes
  // of input do not come back in the answer.
  std::string word(5'000'000, 'x');
  const std::string refused = refusal(box.call("search_mail", {{"query", word}}));
  EXPECT_EQ(refused, "search_mail looks for words of at most 256 characters each. The word that begins \"" +
                         std::string(40, 'x') +
                         "\" is 5000000 characters long. Search again with a shorter piece of it, or with "
                         "other words from the message.");
  // 257 is one past the limit, and a good word in front does not save the query. The first 60
  // characters are the fixed sentence up to "each. ", before the quoted word, so the two refusals
  // can be compared although their words differ.
  EXPECT_EQ(refusal(box.call("search_mail", {{"query", "plain " + std::string(257, 'y')}})).substr(0, 60),
            refused.substr(0, 60));

  // Six words of the longest length, then five megabytes of words that take no part.
  std::string many;
  // 256 characters is the longest word accepted, so these six pass the length check and are
  // searched. No mail holds them, and that alone must give no match, though the "offer" words
  // behind them would find mail by themselves.
  for (int i = 0; i < 6; ++i) many += std::string(256, static_cast<char>('a' + i)) + " ";
  while (many.size() < 5'000'000) many += "offer ";
  EXPECT_EQ(answer(box.call("search_mail", {{"query", many}})).substr(0, 19), "No messages match \"");
  // Checked last, so that the ordinary, refused and overlong searches above all come before the
  // count is read. Holds are looked up by source path, so kSearchFile has to name the file the
  // search code lives in.
  EXPECT_EQ(db::holds_in(kSearchFile).holds, 0);
}

TEST_F(SearchTools, TheThreeNoMatchSentences) {
  // Offset 0 is the first page, so the sentence speaks of no messages; only a cursor past the
  // start, such as s:20, turns it into "no more".
  EXPECT_EQ(answer(box.call("search_mail", {{"query", "zzqx"}, {"cursor", "s:0"}})),
            "No messages match \"zzqx\".");
  EXPECT_EQ(answer(box.call("search_mail", {{"query", "zzqx"}, {"cursor", "s:20"}})),
            "No more messages match \"zzqx\" past that cursor.");
  // The query is quoted back without its outer spaces.
  EXPECT_EQ(answer(box.call("search_mail", {{"query", " zzqx "}, {"since", "2026-09-24"}})),
            "No messages match \"zzqx\" since that time.");
  // The query itself is fine here, so the refusal can only come from the since value, which it
  // repeats.
  EXPECT_EQ(refusal(box.call("search_mail", {{"query", "x"}, {"since", "yesterday"}})),
            std::string(tools::kSinceRefusal) + "\"yesterday\"");
}

TEST_F(SearchTools, ListRecentKeysetPagesThroughTies) {
  // With one date for all five, an order by date alone could repeat or skip mails between pages. A
  // limit of 3 puts the page break inside the tie.
  add_bulk(5, 2'000'000'000);  // five newest mails on one date_ts
  const json first = json::parse(answer(box.call("list_recent", {{"folder", "Inbox"}, {"limit", 3}})));
  ASSERT_EQ(first["showing"], 3);
  EXPECT_EQ(first["messages"][0]["folder"], "INBOX");
  const std::string cursor = first["next_cursor"];
  // The cursor begins with the date_ts of the tie, ten digits and a colon. A page therefore
  // continues from a position in the list and not from a row count.
  EXPECT_EQ(cursor.substr(0, 11), "2000000000:");
  // The folder is left out here, and the list still goes on in the inbox, which is the default.
  const json second = json::parse(answer(box.call("list_recent", {{"cursor", cursor}, {"limit", 3}})));
  std::vector<std::int64_t> ids;
  for (const json& page : {first, second})
    for (const json& m : page["messages"]) ids.push_back(m["id"]);
  ASSERT_EQ(ids.size(), 6u);
  // The first five ids are the tied mails, three from the first page and two from the second. The
  // sixth is an older mail, placed by its date, so its id is not compared.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(ids[i - 1], ids[i]) << "ties go by id, none twice";
  EXPECT_EQ(second["synced_at"].size(), 2u);
  EXPECT_TRUE(second["synced_at"]["1"].is_string());
  // Account 10 is never synced by the fixture, so its entry is null but still present.
  EXPECT_TRUE(second["synced_at"]["10"].is_null());
  // "10" prints before "1"'s neighbour "2" would: keys are text, in byte order.
  const std::string text = answer(box.call("list_recent", {{"limit", 50}}));
  EXPECT_LT(text.find("\"1\":"), text.find("\"10\":"));
  EXPECT_FALSE(json::parse(text).contains("next_cursor"));

  // A cursor needs a number on both sides of the colon; each of these lacks one or the other.
  for (const char* bad : {"abc", "12", "12:x", ":5"})
    EXPECT_EQ(refusal(box.call("list_recent", {{"cursor", bad}})),
              "That cursor is not one list_recent handed out. Call it again without a cursor.");
  // Spaces and a plus sign around the numbers are accepted. The date is later than that of any
  // mail, so the whole inbox comes back: 10 seeded mails and 5 bulk ones, which must fit the page
  // size used when no limit is given.
  EXPECT_EQ(json::parse(answer(box.call("list_recent", {{"cursor", " +3000000000 : 9 "}})))["showing"],
            box.count("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX'"));
}

TEST_F(SearchTools, ListRecentSentencesAndUnknownMailbox) {
  EXPECT_EQ(answer(box.call("list_recent", {{"folder", "Archive"}})),
            "Nothing in Archive. Last synced, per mailbox id (null = never): {\"1\":null,\"10\":null}");
  // An account id that does not exist is answered like an empty mailbox, not refused.
  EXPECT_EQ(answer(box.call("list_recent", {{"account_id", 77}})),
            "Nothing in INBOX. Last synced, per mailbox id (null = never): {\"77\":null}");
  EXPECT_EQ(
      answer(box.call("list_recent", {{"account_id", 10}, {"since", 5}})),
      "Nothing new in INBOX since that time. Last synced, per mailbox id (null = never): {\"10\":null}");
  // The position 0:0 lies before all mail, which leads to the "older" wording. The comparison
  // stops after 24 characters because a real sync time follows, and that differs from run to run.
  EXPECT_EQ(answer(box.call("list_recent", {{"folder", "sent"}, {"account_id", 1}, {"cursor", "0:0"}}))
                .substr(0, 24),
            "Nothing older in SENT. L");
  const json sent = json::parse(answer(box.call("list_recent", {{"folder", "SENT"}})));
  ASSERT_EQ(sent["showing"], 1);
  EXPECT_EQ(sent["messages"][0]["subject"], SeededMailbox::kThreadReply);
  // Both lists are read before the update below, so they see the same mails and show that the text
  // "true" works like the boolean.
  const json unread = json::parse(answer(box.call("list_recent", {{"unread_only", true}, {"limit", 50}})));
  const json all = json::parse(answer(box.call("list_recent", {{"unread_only", "true"}, {"limit", 50}})));
  box.exec("UPDATE messages SET seen = 1 WHERE subject = 'Plain offer'");
  EXPECT_EQ(json::parse(answer(box.call("list_recent", {{"unread_only", true}, {"limit", 50}})))["showing"],
            unread["showing"].get<int>() - 1);
  EXPECT_EQ(all["showing"], unread["showing"]);
}

TEST_F(SearchTools, AccountsAndFolders) {
  // An empty array is accepted as the arguments of a tool that needs none.
  const json accounts = json::parse(answer(box.call("list_accounts", json::array())));
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["id"], 1);
  EXPECT_TRUE(accounts[0]["synced_at"]["INBOX"].is_string());
  EXPECT_EQ(accounts[1]["id"], 10);
  EXPECT_EQ(accounts[1]["synced_at"], (json{{"INBOX", nullptr}, {"SENT", nullptr}}));

  // An id given as text does not filter: the answer holds the folders of account 1, although "10"
  // names the other mailbox. The number 10 further down does filter and finds no mail.
  const json folders = json::parse(answer(box.call("list_folders", {{"account_id", "10"}})));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["folder"], "INBOX");
  EXPECT_EQ(folders[0]["mailbox"], testkit::Dovecot::user());
  EXPECT_EQ(folders[1]["folder"], "SENT");
  EXPECT_EQ(folders[1]["messages"], 1);
  EXPECT_EQ(folders[1]["unread"], 0);
  // The only sent mail is dated 200 seconds after the epoch, which is 3 minutes and 20 seconds.
  EXPECT_EQ(folders[1]["newest"], "1970-01-01T00:03:20Z");
  EXPECT_EQ(answer(box.call("list_folders", {{"account_id", 10}})),
            "TavenoDesk holds no mail for that mailbox yet.");

  box.exec("DELETE FROM messages");
  box.exec("DELETE FROM accounts");
  EXPECT_EQ(answer(box.call("list_accounts")), "No mailboxes are set up in TavenoDesk yet.");
}

TEST_F(SearchTools, LastExchangeCountsWholeAddressesOnly) {
  // The address is trimmed and put in lower case before the lookup, and the answer shows it in
  // that form.
  const json both = json::parse(answer(box.call("last_exchange", {{"address", "  ANN@Example.org "}})));
  EXPECT_EQ(both["address"], "ann@example.org");
  EXPECT_EQ(both["last_to_them"]["folder"], "SENT");
  EXPECT_EQ(both["last_to_them"]["date"], "1970-01-01T00:03:20Z");
  EXPECT_EQ(both["last_from_them"]["mailbox"], testkit::Dovecot::user());
  // Our one mail to Ann has date 200, while her newest ones are dated far later, so the last word
  // is hers.
  EXPECT_EQ(both["written_after_their_last"], false);
  EXPECT_EQ(both["note"],
            "From mail TavenoDesk holds on this computer; list_accounts says when each mailbox last synced.");

  // The uid doubles as date_ts, so a mail with a higher uid is also the newer one. The address
  // goes into the SQL as it is and must not hold a single quote.
  const auto sent_to = [&](const std::string& to, std::int64_t uid) {
    box.exec(
        "INSERT INTO messages (account_id, folder, uid, message_id, subject, date_ts, to_addrs) VALUES (1, "
        "'SENT', " +
        std::to_string(uid) + ", '', 'to " + to + "', " + std::to_string(uid) + ", '" + to + "')");
  };
  sent_to("Joanne <joanne@example.org>", 9000);  // "ne@example.org" is its tail
  EXPECT_TRUE(json::parse(answer(box.call("last_exchange", {{"address", "ne@example.org"}})))["last_to_them"]
                  .is_null());
  // With no mail in either direction there is nothing to compare, so the value is null and not
  // false.
  EXPECT_TRUE(json::parse(answer(
      box.call("last_exchange", {{"address", "ne@example.org"}})))["written_after_their_last"]
                  .is_null());
  // This is a real match: the address stands in angle brackets, in another case, with a second
  // recipient after it.
  sent_to("Ne <NE@example.org>, x@example.org", 9001);
  EXPECT_EQ(json::parse(answer(
                box.call("last_exchange", {{"address", "ne@example.org"}})))["last_to_them"]["subject"],
            "to Ne <NE@example.org>, x@example.org");
  // A bare address that ends at a comma counts too. Uid 9002 is newer than 9001, so this mail must
  // take its place.
  sent_to("ne@example.org,y@example.org", 9002);
  EXPECT_EQ(
      json::parse(answer(box.call("last_exchange", {{"address", "ne@example.org"}})))["last_to_them"]["id"],
      box.count("SELECT id FROM messages WHERE uid = 9002"));

  // In turn: no at sign, an inner space, a Unicode em space given as UTF-8 bytes, nothing at all,
  // and megabytes of text.
  for (const std::string& bad : {std::string("ann.example.org"), std::string("ann @example.org"),
                                 std::string("ann@exa\xe2\x80\x83mple.org"), std::string(),
                                 std::string(4'900'000, 'a') + "@example.org"})
    EXPECT_EQ(refusal(box.call("last_exchange", {{"address", bad}})),
              "last_exchange needs one email address, like someone@example.com");
  // The longest address there can be is still looked up.
  EXPECT_TRUE(json::parse(answer(
      box.call("last_exchange", {{"address", std::string(242, 'a') + "@example.org"}})))["last_to_them"]
                  .is_null());
  EXPECT_EQ(refusal(box.call("list_recent", {{"folder", std::string(4'900'000, 'f')}})),
            "list_recent needs a folder name of at most 1,024 characters, like INBOX or Sent.");
  // 1,024 characters is the last length accepted, so this one is looked up and simply found empty.
  EXPECT_EQ(answer(box.call("list_recent", {{"folder", std::string(1024, 'f')}})).substr(0, 12),
            "Nothing in f");
}

TEST_F(SearchTools, HostileArgumentsChangeNothing) {
  const std::string before = box.digest();
  // Every query must be taken as plain text. If "%" or "_" worked as a LIKE wildcard it would
  // match mail, and an open "NEAR(" would be a syntax error in the full-text index instead of an
  // answer.
  for (const char* query : {"'; DROP TABLE messages; --", "a\" OR \"b", "NEAR(x", "*", "%", "_"}) {
    const ToolOutcome outcome = box.call("search_mail", {{"query", query}});
    EXPECT_EQ(outcome.kind(), ToolOutcome::Kind::Answer) << query << ": " << outcome.text();
    EXPECT_EQ(outcome.text().rfind("No messages match", 0), 0u) << query << ": " << outcome.text();
  }
  // Were the quote to end the SQL string, the added condition would be true for all rows and mail
  // would be listed.
  EXPECT_EQ(answer(box.call("list_recent", {{"folder", "INBOX' OR '1'='1"}})).substr(0, 28),
            "Nothing in INBOX' OR '1'='1.");
  // The id is one more than a signed 64-bit integer can hold. The answer is still a JSON list, and
  // not the sentence for a mailbox without mail.
  EXPECT_EQ(answer(box.call("list_folders", {{"account_id", 9223372036854775808ull}})).front(), '[');
  EXPECT_EQ(box.digest(), before);
}

}  // namespace
}  // namespace taveno::mcp
