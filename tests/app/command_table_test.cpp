/*
 * Checks the command table that the desk's interface calls into: which commands exist, which
 * subsystem owns them, and what their parameters are called and hold. The lists at the top are a
 * second copy of that knowledge, and the tests compare them with command_table(), so a change on
 * one side alone shows up as a failure. Small helpers look up rows and their keyed parameters for
 * the tests that only read the table. The last test goes further and dispatches commands against a
 * real store to check the reply text.
 */
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/dispatch_harness.hpp"
#include "core/elastic_pool.hpp"
#include "db/db.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::app {
namespace {

using core::ArgKind;

// The command names by owning subsystem, as the desk's interface lists them.
const std::map<int, std::vector<std::string_view>> kNamesByOwner = {
    {1, {"ping", "read_import_file"}},
    {3,
     {"list_accounts", "discover_account", "detect_mail_provider", "add_microsoft_account",
      "microsoft_connected", "test_account", "add_account", "delete_account", "get_account", "update_account",
      "account_stats", "list_aliases", "save_alias", "delete_alias"}},
    {4, {"sync_account", "sync_sent", "sync_spam", "deep_sync"}},
    {5,
     {"engine_link_for_message",
      "contact_history",
      "list_messages",
      "search_messages",
      "search_messages_total",
      "search_server",
      "read_attachment_text",
      "preview_attachment",
      "get_message",
      "mark_read",
      "mark_read_bulk",
      "mark_answered",
      "mark_reply_sent",
      "set_flagged",
      "delete_message",
      "mark_spam",
      "move_to_inbox",
      "archive_message",
      "delete_bulk",
      "move_to_inbox_bulk",
      "move_to_folder",
      "copy_to_folder",
      "spam_local_count",
      "folder_counts",
      "contacts",
      "people",
      "count_inbox_unread",
      "snooze_message",
      "unsnooze_message",
      "list_snoozed",
      "list_conversations",
      "thread_messages",
      "unsubscribe"}},
    {6, {"list_signatures",
         "save_signature",
         "delete_signature",
         "documents",
         "message_attachments",
         "save_attachment",
         "save_auto_draft",
         "list_auto_drafts",
         "delete_auto_draft",
         "list_pinned_files",
         "pin_file",
         "list_templates",
         "save_template",
         "delete_template",
         "send_message",
         "schedule_message",
         "list_outbox",
         "cancel_outbox",
         "save_draft",
         "list_drafts",
         "get_draft",
         "get_draft_text",
         "get_draft_attachments",
         "set_open_drafts",
         "delete_draft"}},
    {7,
     {"send_suggestion", "taveno_status", "taveno_connect", "taveno_disconnect", "taveno_sync",
      "taveno_agents", "taveno_agent_buyers", "taveno_agent_widenings", "taveno_apply_widening",
      "taveno_decline_widening", "taveno_set_news", "taveno_create_agent", "taveno_discover",
      "probe_mailbox_server"}},
    {8,
     {"record_spam_feedback",
      "spam_feedback_count",
      "triage_todos",
      "list_todos",
      "save_email_class",
      "list_email_verdicts",
      "list_price_requests",
      "dismiss_price_request",
      "list_memories",
      "save_memories",
      "delete_memory",
      "update_memory",
      "hide_from_todo",
      "unhide_from_todo",
      "list_todo_hidden",
      "record_moxel_draft",
      "finalize_moxel_draft",
      "moxel_sent_sample",
      "moxel_corrections",
      "moxel_stats",
      "ai_set_key",
      "ai_has_key",
      "ai_chat",
      "ai_embed",
      "set_memory_embedding",
      "memories_needing_embedding",
      "search_memories",
      "messages_needing_embedding",
      "set_message_embedding",
      "embedding_progress",
      "search_messages_vector"}},
    {9,
     {"mailbox_bounce_pauses",
      "resume_mailbox_after_bounces",
      "hide_person",
      "unhide_person",
      "list_leads",
      "add_lead",
      "import_leads",
      "set_lead_pathway",
      "set_lead_agent",
      "collapse_routes",
      "set_lead_status",
      "set_lead_outcome",
      "set_lead_followup",
      "undo_lead_rejection",
      "delete_lead",
      "create_sequence",
      "list_sequences",
      "update_touch",
      "set_sequence_status",
      "replan_sequence",
      "find_lead_reply",
      "find_bounce_message",
      "save_pathway",
      "delete_pathway",
      "move_pathway",
      "list_followups",
      "snooze_followup",
      "dismiss_followup",
      "create_list",
      "rename_list",
      "delete_list",
      "list_lists",
      "list_members",
      "add_list_member",
      "remove_list_member"}},
    {10,
     {"batches_list", "batch_approve", "batch_pause", "batch_resume", "batch_cancel", "suggest_reply_plan",
      "list_lead_rejections", "delete_sequence", "activate_sequence", "resume_sequence", "list_pathways",
      "list_outreach_templates", "save_outreach_templates"}},
    {11,
     {"mcp_status", "mcp_write_client_config", "mcp_write_voice_skill", "mcp_connect_all",
      "mcp_set_mark_enabled", "mcp_read_changes", "mcp_undo_read_change", "mcp_set_enabled",
      "mcp_set_relay_enabled"}},
    {13, {"engine_status", "engine_connect", "engine_disconnect"}},
    {14,
     {"sync_email_invites",
      "import_ics",
      "gcal_connected",
      "gcal_connect",
      "gcal_disconnect",
      "gcal_sync",
      "list_events",
      "list_calendars",
      "gcal_calendars",
      "gcal_create_event",
      "gcal_update_event",
      "gcal_event_guests",
      "gcal_rsvp",
      "gcal_delete_event",
      "delete_local_event",
      "update_local_event",
      "caldav_sync",
      "import_thunderbird_calendar",
      "push_local_events_to_google",
      "message_invite",
      "rsvp_invite"}},
    {15,
     {"joplin_connected", "joplin_connect", "joplin_disconnect", "joplin_folders", "joplin_notes",
      "joplin_note", "joplin_create_note", "joplin_update_note"}},
    {16,
     {"mcp_set_send_enabled",
      "client_log",
      "open_external",
      "autostart_enabled",
      "set_autostart",
      "db_health",
      "save_diagnostics",
      "export_data",
      "send_diagnostics",
      "set_taskbar_badge",
      "check_update",
      "install_update",
      "is_store_build",
      "app_version",
      "get_setting",
      "set_setting",
      "pick_backup",
      "stage_restore",
      "relaunch",
      "unpin_file",
      "get_pinned_file",
      "list_rules",
      "save_rule",
      "delete_rule",
      "get_ooo",
      "set_ooo",
      "ooo_recipients",
      "ooo_clear_recipients",
      "taveno_quit",
      "taveno_restart",
      "notify",
      "pick_backup_folder",
      "backup_folder",
      "clear_backup_folder"}},
};

// Commands that name one message. Their first three keyed parameters must be accountId, folder and
// uid in that order; more keyed parameters may follow. A command that takes a list of messages
// belongs with the `refs` checks instead.
const std::vector<std::string_view> kMessageAddressed = {"message_attachments", "read_attachment_text",
                                                         "mark_read",           "mark_answered",
                                                         "set_flagged",         "delete_message",
                                                         "mark_spam",           "move_to_inbox",
                                                         "archive_message",     "record_spam_feedback",
                                                         "save_auto_draft",     "delete_auto_draft",
                                                         "save_email_class",    "dismiss_price_request",
                                                         "snooze_followup",     "dismiss_followup",
                                                         "snooze_message",      "unsnooze_message",
                                                         "hide_from_todo",      "unhide_from_todo",
                                                         "message_invite",      "rsvp_invite"};
// Commands whose one keyed parameter is an integer called id. The store or the app handle may
// still be declared beside it, as for unsubscribe, which is also in the app handle list.
const std::vector<std::string_view> kAddressedById = {
    "delete_signature",   "undo_lead_rejection", "delete_sequence", "delete_list",
    "unpin_file",         "get_pinned_file",     "delete_template", "delete_memory",
    "delete_rule",        "unsubscribe",         "delete_alias",    "cancel_outbox",
    "delete_local_event", "get_draft",           "get_draft_text",  "get_draft_attachments"};
// The complete set of pool commands that declare the app handle. It is compared as a set, so the
// order here is free, but a command that gains or loses the handle must be changed here and in the
// expected count of 57.
const std::vector<std::string_view> kWithAppHandle = {"batches_list",
                                                      "batch_approve",
                                                      "batch_pause",
                                                      "batch_resume",
                                                      "batch_cancel",
                                                      "mcp_status",
                                                      "mcp_write_voice_skill",
                                                      "mcp_undo_read_change",
                                                      "mcp_set_relay_enabled",
                                                      "engine_status",
                                                      "engine_connect",
                                                      "engine_disconnect",
                                                      "engine_link_for_message",
                                                      "open_external",
                                                      "autostart_enabled",
                                                      "set_autostart",
                                                      "save_diagnostics",
                                                      "export_data",
                                                      "set_taskbar_badge",
                                                      "check_update",
                                                      "install_update",
                                                      "add_microsoft_account",
                                                      "sync_account",
                                                      "search_server",
                                                      "save_attachment",
                                                      "preview_attachment",
                                                      "mark_read",
                                                      "mark_read_bulk",
                                                      "mark_answered",
                                                      "mark_reply_sent",
                                                      "set_flagged",
                                                      "delete_message",
                                                      "mark_spam",
                                                      "sync_sent",
                                                      "sync_spam",
                                                      "move_to_inbox",
                                                      "archive_message",
                                                      "delete_bulk",
                                                      "move_to_inbox_bulk",
                                                      "move_to_folder",
                                                      "copy_to_folder",
                                                      "deep_sync",
                                                      "folder_counts",
                                                      "pick_backup",
                                                      "stage_restore",
                                                      "relaunch",
                                                      "taveno_sync",
                                                      "sync_email_invites",
                                                      "unsubscribe",
                                                      "moxel_sent_sample",
                                                      "send_message",
                                                      "taveno_quit",
                                                      "taveno_restart",
                                                      "notify",
                                                      "gcal_connect",
                                                      "gcal_sync",
                                                      "pick_backup_folder"};

// Commands with an empty parameter list: no key, no store and no handle. Inline rows are skipped
// by the test that uses this list, so they don't belong here even if they take nothing.
const std::vector<std::string_view> kWithoutParameters = {
    "mcp_connect_all",  "is_store_build",    "app_version",    "taveno_status", "taveno_agents",
    "joplin_connected", "joplin_disconnect", "joplin_folders", "gcal_connected"};
// Commands that declare both the store and the app handle. Each of them must also stand in
// kWithAppHandle, because the test fills that set from the handle alone.
const std::vector<std::string_view> kWithDbAndApp = {"mcp_status",   "save_diagnostics",
                                                     "export_data",  "add_microsoft_account",
                                                     "send_message", "pick_backup_folder"};

// Finds a row that a test takes for granted. An unknown name throws with the name in the message,
// which fails the running test there instead of following a null pointer.
const CommandSpec& row(std::string_view name) {
  const CommandSpec* def = find_command(command_table(), name);
  if (!def) throw std::runtime_error("no row " + std::string(name));
  return *def;
}

// Leaves out the store and handle parameters and keeps the table's order, which the addressing
// tests rely on when they look at positions 0, 1 and 2. The pointers lead into def.params, so they
// are valid only as long as the row itself.
std::vector<const ParamSpec*> keyed(const CommandSpec& def) {
  std::vector<const ParamSpec*> out;
  for (const auto& p : def.params) {
    if (p.sort == ParamSort::Keyed) out.push_back(&p);
  }
  return out;
}

// Finds one keyed parameter by its exact, case-sensitive key. A missing key gives nullptr, which
// callers must check before use, while a missing command throws from row. The same key can occur
// in many commands, so the command name is always part of the lookup.
const ParamSpec* param(std::string_view command, std::string_view key) {
  for (const ParamSpec* p : keyed(row(command))) {
    if (p->key == key) return p;
  }
  return nullptr;
}

// Compares names in both directions. The first loop proves that each listed name has a row with
// the right owner; the second proves that each row is listed and that no name occurs twice. A new
// command therefore needs an entry in kNamesByOwner and a higher total in both size checks.
TEST(CommandTable, NamesOwnersAndModes) {
  const CommandTable& table = command_table();
  EXPECT_EQ(table.size(), 246u);
  std::set<std::string_view> listed;
  for (const auto& [owner, names] : kNamesByOwner) {
    for (std::string_view name : names) {
      // insert reports false for a name already seen, so a command listed under two owners, or
      // twice under one, fails here.
      EXPECT_TRUE(listed.insert(name).second) << name;
      const CommandSpec* def = find_command(table, name);
      // ASSERT leaves the test at this point, because the next line reads through the pointer.
      ASSERT_NE(def, nullptr) << name;
      EXPECT_EQ(def->owner, owner) << name;
    }
  }
  // The set drops duplicates, so this counts distinct listed names and must agree with the size of
  // the table.
  EXPECT_EQ(listed.size(), 246u);
  std::set<std::string_view> unique;
  for (const CommandSpec& def : table) {
    EXPECT_TRUE(unique.insert(def.name).second) << "twice: " << def.name;
    EXPECT_TRUE(listed.count(def.name)) << "not a desk command: " << def.name;
    // An equality of two conditions, so it fails both when another command becomes inline and when
    // one of these two stops being inline.
    EXPECT_EQ(def.mode == Mode::Inline, def.name == "ping" || def.name == "read_import_file") << def.name;
  }
  EXPECT_EQ(table.front().name, "ping");
  // Both rows checked here are inline, yet they differ in on_pool: the mode alone does not say
  // which thread does the work.
  EXPECT_FALSE(row("ping").on_pool) << "the probe is answered on the delivering thread";
  EXPECT_TRUE(row("read_import_file").on_pool) << "a large workbook must not hold the window";
}

// Sorts the commands by what they receive besides their keyed arguments, then compares totals and
// exact names. The totals show that something moved; the name sets show which command it was.
TEST(CommandTable, WhoReceivesTheStoreAndTheHandle) {
  int with_db = 0, with_app = 0, both = 0, nothing = 0, keyed_only = 0;
  std::set<std::string_view> apps, bare, dual;
  for (const CommandSpec& def : command_table()) {
    // The two inline commands are left out of the totals, so 244 of the 246 rows are counted.
    if (def.mode == Mode::Inline) continue;
    // The result is added as 0 or 1.
    with_db += def.declares_db();
    with_app += def.declares_app();
    if (def.declares_app()) apps.insert(def.name);
    // The comma joins the two steps into one statement, so both depend on the condition.
    if (def.declares_db() && def.declares_app()) ++both, dual.insert(def.name);
    if (def.params.empty()) ++nothing, bare.insert(def.name);
    // Counts the commands that work from their arguments alone, with neither store nor handle.
    if (!def.declares_db() && !def.declares_app() && def.has_keyed()) ++keyed_only;
  }
  // The five totals cover the 244 rows without a gap: 152 with the store plus 57 with the handle,
  // less the 6 counted in both, make 203, and the 9 empty and 32 keyed-only rows bring that to
  // 244. A change to one command usually has to change more than one of these numbers.
  EXPECT_EQ(with_db, 152);
  EXPECT_EQ(with_app, 57);
  EXPECT_EQ(both, 6);
  EXPECT_EQ(nothing, 9);
  EXPECT_EQ(keyed_only, 32);
  EXPECT_EQ(apps, std::set<std::string_view>(kWithAppHandle.begin(), kWithAppHandle.end()));
  EXPECT_EQ(bare, std::set<std::string_view>(kWithoutParameters.begin(), kWithoutParameters.end()));
  EXPECT_EQ(dual, std::set<std::string_view>(kWithDbAndApp.begin(), kWithDbAndApp.end()));
  // Keyed arguments come first, then the store, then the handle.
  for (const CommandSpec& def : command_table()) {
    // Holds the rank of the previous parameter and starts again for each row. Inline rows are
    // included in this check.
    int stage = 0;
    for (const ParamSpec& p : def.params) {
      // Anything that is neither keyed nor the store ranks last, which is the place of the app
      // handle.
      const int s = p.sort == ParamSort::Keyed ? 0 : p.sort == ParamSort::Db ? 1 : 2;
      // The rank may stay or rise but not fall. Keyed, keyed, store gives 0, 0, 1 and passes;
      // store before keyed gives 1 and then 0 and fails.
      EXPECT_LE(stage, s) << def.name;
      stage = s;
    }
  }
}

// Shows that a key has no fixed kind of its own. For example, id is text for joplin_note, an
// optional integer for save_template and a required integer for get_draft. Whoever changes a kind
// must look at the command and not copy it from another row with the same key.
TEST(CommandTable, SameKeyDifferentKinds) {
  struct Case {
    std::string_view command, key;
    ArgKind kind;
  } cases[] = {
      {"joplin_note", "id", ArgKind::Text},
      {"joplin_update_note", "id", ArgKind::Text},
      {"save_template", "id", ArgKind::OptInt},
      {"get_draft", "id", ArgKind::Int},
      {"collapse_routes", "keep", ArgKind::Text},
      {"batch_approve", "keep", ArgKind::Ints},
      {"search_messages", "query", ArgKind::Text},
      {"contacts", "query", ArgKind::OptText},
      {"people", "query", ArgKind::OptText},
      {"search_memories", "query", ArgKind::F32s},
      {"search_messages_vector", "query", ArgKind::F32s},
      {"set_lead_followup", "at", ArgKind::OptInt},
      {"set_taskbar_badge", "count", ArgKind::OptU32},
      {"joplin_connect", "port", ArgKind::OptU16},
      {"messages_needing_embedding", "limit", ArgKind::U64},
      {"messages_needing_embedding", "offset", ArgKind::OptU64},
      {"search_memories", "k", ArgKind::U64},
      {"search_messages_vector", "k", ArgKind::U64},
      {"read_import_file", "name", ArgKind::Text},
      {"read_import_file", "bytes", ArgKind::Bytes},
      {"schedule_message", "sendAt", ArgKind::Int},
  };
  for (const auto& c : cases) {
    const ParamSpec* p = param(c.command, c.key);
    // Stops the test before the null pointer is read, and names the command and key that were not
    // found.
    ASSERT_NE(p, nullptr) << c.command << " " << c.key;
    EXPECT_EQ(p->kind, c.kind) << c.command << " " << c.key;
  }
  // Every other integer is signed 64-bit: the unsigned kinds appear only where listed above.
  int unsigned_keys = 0;
  for (const CommandSpec& def : command_table()) {
    for (const ParamSpec* p : keyed(def)) {
      // The list kind U64s counts here as well, once per parameter and not per element. A new
      // unsigned parameter raises the total even when nothing above names it, so it can't slip in
      // unnoticed.
      if (p->kind == ArgKind::U64 || p->kind == ArgKind::OptU64 || p->kind == ArgKind::OptU32 ||
          p->kind == ArgKind::OptU16 || p->kind == ArgKind::U64s) {
        ++unsigned_keys;
      }
    }
  }
  EXPECT_EQ(unsigned_keys, 8);  // the six narrower integers above and the two widening index lists
}

// Checks the three ways in which commands point at their target: a single message by account,
// folder and uid, a row by its id, and a list of messages by refs. Positions matter as well as
// names, since the keys are read from k by index.
TEST(CommandTable, MessageAndRowAddressing) {
  for (std::string_view name : kMessageAddressed) {
    const auto k = keyed(row(name));
    // Must come before the indexing below, which is valid only with at least three keyed
    // parameters. A minimum is used because some commands take further values after the address.
    ASSERT_GE(k.size(), 3u) << name;
    EXPECT_EQ(k[0]->key, "accountId") << name;
    EXPECT_EQ(k[0]->kind, ArgKind::Int) << name;
    EXPECT_EQ(k[1]->key, "folder") << name;
    EXPECT_EQ(k[1]->kind, ArgKind::Text) << name;
    EXPECT_EQ(k[2]->key, "uid") << name;
    EXPECT_EQ(k[2]->kind, ArgKind::Int) << name;
  }
  for (std::string_view name : kAddressedById) {
    const auto k = keyed(row(name));
    // An exact count this time: a second keyed parameter would mean the command no longer goes by
    // id alone.
    ASSERT_EQ(k.size(), 1u) << name;
    EXPECT_EQ(k[0]->key, "id") << name;
    EXPECT_EQ(k[0]->kind, ArgKind::Int) << name;
  }
  for (std::string_view name :
       {"mark_read_bulk", "delete_bulk", "move_to_inbox_bulk", "move_to_folder", "copy_to_folder"}) {
    // The list of messages comes first. Where a command needs more, such as a target, that has to
    // follow it.
    EXPECT_EQ(keyed(row(name))[0]->key, "refs") << name;
    EXPECT_EQ(keyed(row(name))[0]->kind, ArgKind::Records) << name;
    EXPECT_EQ(keyed(row(name))[0]->record, RecordType::MsgRef) << name;
  }
}

// Covers the parameters that carry a record or a list. The cases fix the kind and, for records,
// the type; the closing loop then makes sure that the table has no such parameter outside the
// cases, apart from refs.
TEST(CommandTable, RecordAndListArguments) {
  struct Case {
    std::string_view command, key;
    ArgKind kind;
    RecordType record = RecordType::MsgRef;
  } cases[] = {
      {"test_account", "input", ArgKind::Record, RecordType::NewAccount},
      {"add_account", "input", ArgKind::Record, RecordType::NewAccount},
      {"update_account", "input", ArgKind::Record, RecordType::UpdateAccount},
      {"save_alias", "input", ArgKind::Record, RecordType::AliasDto},
      {"save_signature", "input", ArgKind::Record, RecordType::SaveSignature},
      {"save_rule", "input", ArgKind::Record, RecordType::RuleInput},
      {"set_ooo", "config", ArgKind::Record, RecordType::OooConfig},
      {"send_message", "input", ArgKind::Record, RecordType::SendInput},
      {"schedule_message", "input", ArgKind::Record, RecordType::SendInput},
      {"save_draft", "input", ArgKind::Record, RecordType::DraftInput},
      {"record_moxel_draft", "input", ArgKind::Record, RecordType::MoxelDraftInput},
      {"ai_chat", "req", ArgKind::Record, RecordType::ChatRequest},
      {"import_leads", "rows", ArgKind::Records, RecordType::LeadInput},
      {"save_memories", "items", ArgKind::Records, RecordType::MemoryIn},
      {"create_sequence", "touches", ArgKind::Records, RecordType::TouchInput},
      {"replan_sequence", "touches", ArgKind::Records, RecordType::TouchInput},
      {"save_outreach_templates", "touches", ArgKind::Records, RecordType::TouchIn},
      {"read_import_file", "bytes", ArgKind::Bytes},
      {"batch_approve", "keep", ArgKind::Ints},
      {"activate_sequence", "sendAts", ArgKind::Ints},
      {"replan_sequence", "sendAts", ArgKind::Ints},
      {"set_open_drafts", "ids", ArgKind::Ints},
      {"taveno_apply_widening", "indexes", ArgKind::U64s},
      {"taveno_decline_widening", "indexes", ArgKind::U64s},
      {"contact_history", "emails", ArgKind::Texts},
      {"ai_embed", "texts", ArgKind::Texts},
      {"taveno_create_agent", "markets", ArgKind::Texts},
      {"taveno_create_agent", "buyerTypes", ArgKind::Texts},
      {"gcal_create_event", "attendees", ArgKind::Texts},
      {"gcal_update_event", "attendees", ArgKind::Texts},
      {"set_memory_embedding", "vector", ArgKind::F32s},
      {"set_message_embedding", "vector", ArgKind::F32s},
      {"search_memories", "query", ArgKind::F32s},
      {"search_messages_vector", "query", ArgKind::F32s},
  };
  // Filled while the cases are checked and used afterwards to find parameters that no case
  // mentions. It holds pairs, because a key such as input or touches belongs to several commands.
  std::set<std::pair<std::string_view, std::string_view>> listed;
  for (const auto& c : cases) {
    listed.insert({c.command, c.key});
    const ParamSpec* p = param(c.command, c.key);
    ASSERT_NE(p, nullptr) << c.command << " " << c.key;
    EXPECT_EQ(p->kind, c.kind) << c.command << " " << c.key;
    // The record type has a meaning only for these two kinds. The other cases leave it at the
    // default MsgRef, which must not be compared.
    if (c.kind == ArgKind::Record || c.kind == ArgKind::Records) {
      EXPECT_EQ(p->record, c.record) << c.command;
    }
  }
  // These two commands take a record together with a plain value, so the position is fixed too:
  // update_account has accountId ahead of its input, and schedule_message has sendAt in second
  // place.
  EXPECT_EQ(keyed(row("update_account"))[0]->key, "accountId");
  EXPECT_EQ(keyed(row("schedule_message"))[1]->key, "sendAt");
  // No record or list argument beyond these and the five `refs` lists.
  for (const CommandSpec& def : command_table()) {
    for (const ParamSpec* p : keyed(def)) {
      // Depends on the order in which ArgKind is declared: the kinds from Texts onwards count as
      // lists or records. A plain kind added after Texts would be taken for a compound one and
      // would then need a case above.
      const bool compound = p->kind >= ArgKind::Texts;
      if (compound && p->key != "refs") {
        EXPECT_TRUE(listed.count({def.name, p->key})) << def.name << " " << p->key;
      }
    }
  }
}

// Every stub first reads its row's arguments (so kinds and the store rule hold), then says that
// this part of the desk is not there yet.
TEST(CommandTable, StubsAnswerAfterTheirArgumentsWereRead) {
  // Declared before the app, so at the end of the test the local app pointer is released first and
  // the folder object after it.
  testkit::TempDataDir dir;
  auto app = std::make_shared<testkit::TestApp>();
  // The store has to be registered before the first call, because many rows declare it as a
  // parameter. Without it the replies could not be compared with the expected texts.
  ASSERT_TRUE(app->registry.manage(std::make_shared<db::Db>(db::open_store(testkit::fresh(dir.data_dir())))));
  const auto call = [&](const CommandSpec& def, const std::string& args) {
    // A new box for each call, so a reply can't be mixed up with that of an earlier command. It is
    // shared with the channel that fills it.
    auto box = std::make_shared<testkit::ReplyBox>();
    const std::string name(def.name);
    // EXPECT is used here because ASSERT needs a function that returns void, and this lambda
    // returns the text.
    EXPECT_TRUE(dispatch_command(command_table(), core::command_pool(),
                                 CommandCall{name, args, testkit::channel_into(box, name), app}));
    // The command may be answered on a pool thread, so the text is read only after the wait, and
    // under the box's lock.
    EXPECT_TRUE(box->wait());
    std::lock_guard<std::mutex> g(box->m);
    return box->text;
  };
  // A valid value for each kind that needs no record.
  const auto sample = [](ArgKind kind) -> nlohmann::json {
    // Null has a second use: the loop below takes a kind whose sample is null as optional. A new
    // required kind therefore needs its own case, or its parameters would be treated as if they
    // could be left out.
    switch (kind) {
      case ArgKind::Text:
        return "x";
      case ArgKind::Bool:
        return true;
      case ArgKind::Int:
      case ArgKind::U64:
        return 1;
      case ArgKind::Texts:
      case ArgKind::Ints:
      case ArgKind::U64s:
      case ArgKind::F32s:
      case ArgKind::Bytes:
      case ArgKind::Records:
        return nlohmann::json::array();
      case ArgKind::Record:
        return nlohmann::json::object();  // present, though not a valid record
      default:
        return nullptr;  // the optional kinds
    }
  };
  for (const CommandSpec& def : command_table()) {
    if (def.mode == Mode::Inline) continue;
    const std::string name(def.name);
    // Replies are compared as JSON text, so dump adds the quotes and escapes that the reply
    // carries.
    const std::string not_available =
        nlohmann::json("This part of TavenoDesk isn't available yet (" + name + ").").dump();
    nlohmann::json args = nlohmann::json::object();
    bool has_record = false;
    const ParamSpec* first_required = nullptr;
    for (const ParamSpec* p : keyed(def)) {
      // Only a single record sets this. A parameter of kind Records gets an empty array, which has
      // no element that could be invalid.
      has_record |= p->kind == ArgKind::Record;
      // Keeps the first required parameter in table order and passes over optional ones before it.
      if (!first_required && sample(p->kind) != nullptr) first_required = p;
      // Optional parameters are sent as an explicit null instead of being left out.
      args[std::string(p->key)] = sample(p->kind);
    }
    // Rows with optional parameters only, or with none, have nothing to miss and skip this call.
    if (first_required) {
      // With no arguments at all, the error must name the first required key. For get_draft that
      // is "invalid args `id` for command `get_draft`: command get_draft missing required key id".
      // This runs for rows with a real handler too, since the arguments are checked before the
      // command does its work.
      EXPECT_EQ(call(def, "{}"), nlohmann::json("invalid args `" + std::string(first_required->key) +
                                                "` for command `" + name + "`: command " + name +
                                                " missing required key " + std::string(first_required->key))
                                     .dump());
    }
    // The second call needs arguments that can be read in full, which the empty sample object is
    // not for a record. It is also limited to rows that still point at the shared stub, so a
    // command leaves this check by itself once it gets its own handler.
    if (!has_record && def.handler == &app::not_available) {
      EXPECT_EQ(call(def, args.dump()), not_available) << name << " " << args.dump();
    }
  }
}

}  // namespace
}  // namespace taveno::app
