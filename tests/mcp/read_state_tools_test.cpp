// Marking inbox mail read or unread for an AI, its undo, and the person's list and undo of those
// changes, with the flags checked on Dovecot itself.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "mcp/seeded_mailbox.hpp"
#include "mcp/tools/read_state_tools.hpp"
#include "support/fake_clock.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;
using testing::refusal;
using testing::SeededMailbox;

constexpr const char* kOffText =
    "Marking email read or unread is switched off. The person can switch it on in TavenoDesk, Settings, MCP: "
    "\"Let my AI mark email read or unread\".";

class ReadState : public ::testing::Test {
 protected:
  void SetUp() override {
    box.desk().setting("mcp_mark_enabled", "1");
    clock->set_wall_seconds(SeededMailbox::kNow);
  }
  bool seen_on_server(std::int64_t id) {
    return box.server().flags("INBOX", static_cast<std::uint32_t>(box.uid_of(id))).find("\\Seen") !=
           std::string::npos;
  }
  json mark(const std::string& tool, const json& ids, const std::string& reason = "Read it already.") {
    const ToolOutcome out = box.call(tool, {{"ids", ids}, {"reason", reason}});
    EXPECT_EQ(out.kind(), ToolOutcome::Kind::Answer) << out.text();
    return json::parse(out.text());
  }
  // An AI change row written `age` seconds before kNow.
  std::int64_t logged_change(std::int64_t age, const std::string& refs, int seen = 1,
                             const std::string& source = "ai") {
    box.exec("INSERT INTO read_changes (at, source, reason, seen, refs, count) VALUES (" +
             std::to_string(SeededMailbox::kNow - age) + ", '" + source + "', 'r', " + std::to_string(seen) +
             ", '" + refs + "', 1)");
    return box.count("SELECT MAX(id) FROM read_changes");
  }
  std::string ref(std::int64_t id) {
    return "," + std::to_string(SeededMailbox::kAccount) + "|INBOX|" + std::to_string(box.uid_of(id)) + ",";
  }

  SeededMailbox box;
  testkit::InstalledFakeClock clock;
};

TEST_F(ReadState, SwitchedOffRefusesBeforeReadingArguments) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("0")}) {
    box.desk().setting("mcp_mark_enabled", value);
    EXPECT_EQ(box.call("mark_read", json::array()).text(), kOffText);
    EXPECT_EQ(box.call("mark_unread", nullptr).text(), kOffText);
    EXPECT_EQ(
        box.call("undo_read_change", "x").text(),
        "Marking email read or unread is switched off, so nothing can be changed. The person can undo it "
        "themselves in TavenoDesk, Settings, MCP.");
  }
}

TEST_F(ReadState, ArgumentsAreReadLeniently) {
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  const std::int64_t html = box.id(SeededMailbox::kHtml);
  EXPECT_EQ(box.call("mark_read", {{"ids", {plain}}, {"reason", "   "}}).text(),
            "mark_read needs a reason: one short sentence the person will see.");
  for (const json& ids : {json::array(), json(nullptr), json("5"), json::array({"5", 1.5})})
    EXPECT_EQ(box.call("mark_unread", {{"ids", ids}, {"reason", "r"}}).text(),
              "mark_unread takes 1 to 50 message ids.");
  json many = json::array();
  for (int i = 1; i <= 51; ++i) many.push_back(i);
  EXPECT_EQ(box.call("mark_read", {{"ids", many}, {"reason", "r"}}).text(),
            "mark_read takes 1 to 50 message ids.");

  const json out =
      mark("mark_read", {plain, plain, std::to_string(html), 7.5, 999999}, std::string(300, 'w'));
  EXPECT_EQ(out["results"],
            (json{std::to_string(plain) + ": marked read", "999999: no such message, left alone"}));
  EXPECT_EQ(out["changed"], 1);
  EXPECT_EQ(out["undo"], "undo_read_change with this change_id, within 7 days");
  EXPECT_EQ(box.count("SELECT length(reason) FROM read_changes WHERE id = " + out["change_id"].dump()), 200);
  EXPECT_EQ(box.call("undo_read_change", {{"change_id", out["change_id"].dump()}}).text(),
            "undo_read_change needs a change_id");
}

TEST_F(ReadState, OnlyInboxMailTenMinutesOldIsMarked) {
  const std::int64_t fresh = box.id(SeededMailbox::kFresh);
  const std::int64_t old = box.id(SeededMailbox::kOld);
  const std::int64_t sent = box.id(SeededMailbox::kThreadReply, "SENT");
  box.exec("UPDATE messages SET folder = 'Inbox' WHERE subject = 'Html only'");
  const std::int64_t inbox_case = box.id(SeededMailbox::kHtml, "Inbox");
  const json out = mark("mark_read", {fresh, old, sent, inbox_case});
  const std::string f = std::to_string(fresh), s = std::to_string(sent), i = std::to_string(inbox_case);
  EXPECT_EQ(out["results"],
            (json{f + ": arrived less than 10 minutes ago, left alone so the person sees it first",
                  std::to_string(old) + ": marked read",
                  s + ": not in an inbox (SENT), left alone; only inbox email can be marked",
                  i + ": not in an inbox (Inbox), left alone; only inbox email can be marked"}));
  EXPECT_TRUE(seen_on_server(old));
  EXPECT_FALSE(seen_on_server(fresh));
  EXPECT_EQ(box.count("SELECT seen FROM messages WHERE id = " + std::to_string(old)), 1);
}

TEST_F(ReadState, NothingChangedWritesNoRow) {
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  const ToolOutcome out = box.call("mark_unread", {{"ids", {plain, 424242}}, {"reason", "r"}});
  EXPECT_EQ(out.kind(), ToolOutcome::Kind::Answer);
  EXPECT_EQ(out.text(), "Nothing changed.\n" + std::to_string(plain) +
                            ": already unread\n424242: no such message, left alone");
  EXPECT_EQ(box.count("SELECT COUNT(*) FROM read_changes"), 0);
}

TEST_F(ReadState, UndoPutsBackWhatIsStillAsTheAiLeftIt) {
  const std::int64_t a = box.id(SeededMailbox::kPlain), b = box.id(SeededMailbox::kHtml),
                     c = box.id(SeededMailbox::kOld), d = box.id(SeededMailbox::kLong);
  const json out = mark("mark_read", {a, b, c, d});
  ASSERT_EQ(out["changed"], 4);
  for (std::int64_t each : {a, b, c, d}) EXPECT_TRUE(seen_on_server(each));
  // The person marks one unread again; another is deleted.
  box.exec("UPDATE messages SET seen = 0 WHERE id = " + std::to_string(b));
  box.exec("DELETE FROM messages WHERE id = " + std::to_string(d));
  const std::string change = out["change_id"].dump();
  EXPECT_EQ(box.call("undo_read_change", {{"change_id", out["change_id"]}}).text(),
            "Change " + change +
                " undone: 2 email(s) put back, 2 left as they are because they changed again since.");
  EXPECT_FALSE(seen_on_server(a));
  EXPECT_FALSE(seen_on_server(c));
  EXPECT_EQ(refusal(box.call("undo_read_change", {{"change_id", out["change_id"]}})),
            "Change " + change + " was already undone.");
  EXPECT_EQ(refusal(box.call("undo_read_change", {{"change_id", 987}})), "No read-state change with id 987.");
  const std::int64_t reply = logged_change(0, ref(a), 1, "reply");
  EXPECT_EQ(refusal(box.call("undo_read_change", {{"change_id", reply}})),
            "Only changes an AI made can be undone here.");
}

TEST_F(ReadState, UndoWithinSevenDaysToTheSecond) {
  box.exec("UPDATE messages SET seen = 1 WHERE subject = 'Plain offer'");
  const std::int64_t at_edge = logged_change(604'800, ref(box.id(SeededMailbox::kPlain)));
  const std::int64_t too_old = logged_change(604'801, ref(box.id(SeededMailbox::kPlain)));
  EXPECT_EQ(box.call("undo_read_change", {{"change_id", too_old}}).text(),
            "Change " + std::to_string(too_old) + " is older than 7 days and can no longer be undone.");
  EXPECT_EQ(box.call("undo_read_change", {{"change_id", at_edge}}).text(),
            "Change " + std::to_string(at_edge) +
                " undone: 1 email(s) put back, 0 left as they are because they changed again since.");
}

TEST_F(ReadState, ThePersonsListAndUndo) {
  const std::int64_t plain = box.id(SeededMailbox::kPlain);
  box.exec("UPDATE messages SET seen = 1 WHERE id = " + std::to_string(plain));
  for (int i = 0; i < 51; ++i) logged_change(1000 + i, ref(plain));
  logged_change(10, ref(plain), 1, "reply");
  std::string thirty = ",";
  for (int uid = 1; uid <= 30; ++uid) thirty += "1|INBOX|" + std::to_string(uid) + ",";
  const std::int64_t wide = logged_change(5, thirty);
  const std::int64_t edge = logged_change(604'800, ref(plain));
  logged_change(604'801, ref(plain));

  auto listed = box.desk().desk.call("mcp_read_changes");
  ASSERT_TRUE(listed.ok) << listed.text;
  const json rows = json::parse(listed.text);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["id"], wide);
  EXPECT_EQ(rows[0]["subjects"].size(), 3u);
  std::string keys;
  const nlohmann::ordered_json first = nlohmann::ordered_json::parse(listed.text)[0];
  for (const auto& [key, value] : first.items()) keys += key + " ";
  EXPECT_EQ(keys, "id at seen reason count undone can_undo subjects ");
  EXPECT_EQ(rows[1]["subjects"], (json{SeededMailbox::kPlain}));
  for (const json& row : rows) EXPECT_NE(row["at"], SeededMailbox::kNow - 10) << "reply rows are not listed";
  // The oldest shown is the 50th newest AI change; the one at the edge only when fewer are newer.
  box.exec("DELETE FROM read_changes WHERE at > " + std::to_string(SeededMailbox::kNow - 604'000));
  const json edge_rows = json::parse(box.desk().desk.call("mcp_read_changes").text);
  ASSERT_EQ(edge_rows.size(), 1u);
  EXPECT_EQ(edge_rows[0]["id"], edge);
  EXPECT_EQ(edge_rows[0]["can_undo"], true);

  // The person's undo works with the AI's switch off.
  box.desk().setting("mcp_mark_enabled", "0");
  auto undone = box.desk().desk.call("mcp_undo_read_change", {{"changeId", edge}});
  ASSERT_TRUE(undone.ok) << undone.text;
  EXPECT_EQ(json::parse(undone.text), "Put back 1 email(s).");
  auto again = box.desk().desk.call("mcp_undo_read_change", {{"changeId", edge}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(json::parse(again.text), "Change " + std::to_string(edge) + " was already undone.");
  const json after = json::parse(box.desk().desk.call("mcp_read_changes").text);
  EXPECT_EQ(after[0]["undone"], true);
  EXPECT_EQ(after[0]["can_undo"], false);
}

TEST_F(ReadState, ThePersonsLongUndoText) {
  box.desk().setting("mcp_mark_enabled", "0");
  box.exec("UPDATE messages SET seen = 1 WHERE folder = 'INBOX'");
  std::string refs = ",";
  for (const char* s : {SeededMailbox::kPlain, SeededMailbox::kHtml, SeededMailbox::kOld,
                        SeededMailbox::kLong, SeededMailbox::kFiles})
    refs += "1|INBOX|" + std::to_string(box.uid_of(box.id(s))) + ",";
  const std::int64_t change = logged_change(60, refs);
  box.exec("UPDATE messages SET seen = 0 WHERE subject IN ('Long body', 'Files')");
  auto undone = box.desk().desk.call("mcp_undo_read_change", {{"changeId", change}});
  ASSERT_TRUE(undone.ok) << undone.text;
  EXPECT_EQ(json::parse(undone.text),
            "Put back 3 email(s). 2 changed again since and were left as they are.");
}

TEST(ReadChangeCommands, HandlersAreInTheirRows) {
  for (const char* name : {"mcp_read_changes", "mcp_undo_read_change"}) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, &app::not_available) << name;
  }
}

}  // namespace
}  // namespace taveno::mcp
