/*
 * Holds the list of commands that can be called by name, where a row pairs the name with the
 * parameters it takes and the handler that answers it. The small builders key, record, records, db
 * and app make the parameters, and task wraps them into a row, so that build_table reads as plain
 * data. command_table builds the list on first use and hands out the same constant object
 * afterwards, and find_command picks a row from it by name. The row can then be asked which sorts
 * of parameter it declares, and its keyed ones are what read_command_arguments walks, in the order
 * written here.
 */
#include "app/command_table.hpp"

#include <nlohmann/json.hpp>

#include "accounts/commands.hpp"
#include "app/inline_commands.hpp"
#include "assistant/ai_credentials.hpp"
#include "assistant/draft_log.hpp"
#include "assistant/memories.hpp"
#include "assistant/relay.hpp"
#include "assistant/sent_sample.hpp"
#include "assistant/triage.hpp"
#include "assistant/vectors.hpp"
#include "assistant/verdicts.hpp"
#include "calendar/caldav.hpp"
#include "calendar/calendar_store.hpp"
#include "calendar/google_events.hpp"
#include "calendar/google_guests.hpp"
#include "calendar/google_push.hpp"
#include "calendar/google_sign_in.hpp"
#include "calendar/google_sync.hpp"
#include "calendar/ics_import.hpp"
#include "calendar/invites.hpp"
#include "calendar/thunderbird_import.hpp"
#include "cloud/agent_buyers.hpp"
#include "cloud/agent_cards.hpp"
#include "cloud/agent_changes.hpp"
#include "cloud/relay_services.hpp"
#include "cloud/research_run.hpp"
#include "cloud/sign_in_commands.hpp"
#include "cloud/sync_pass.hpp"
#include "cloud/widenings.hpp"
#include "core/app_error.hpp"
#include "engine/link_status.hpp"
#include "joplin/commands.hpp"
#include "leads/finder_commands.hpp"
#include "leads/followup_commands.hpp"
#include "leads/lead_commands.hpp"
#include "leads/list_commands.hpp"
#include "leads/outcome_commands.hpp"
#include "leads/pathway_commands.hpp"
#include "leads/route_collapse.hpp"
#include "leads/sequence_commands.hpp"
#include "leads/sequence_status.hpp"
#include "leads/template_commands.hpp"
#include "mail/account_commands.hpp"
#include "mail/compose/auto_drafts.hpp"
#include "mail/compose/drafts.hpp"
#include "mail/compose/library.hpp"
#include "mail/compose/open_drafts.hpp"
#include "mail/compose/outbox.hpp"
#include "mail/compose/send_command.hpp"
#include "mail/compose/unsubscribe.hpp"
#include "mail/folder_counts.hpp"
#include "mail/lists/contact_history.hpp"
#include "mail/lists/engine_mark.hpp"
#include "mail/lists/message_lists.hpp"
#include "mail/lists/people.hpp"
#include "mail/message/attachment_commands.hpp"
#include "mail/message/attachment_preview.hpp"
#include "mail/message/get_message.hpp"
#include "mail/moves/move_commands.hpp"
#include "mail/search/local_search.hpp"
#include "mail/search/server_search.hpp"
#include "mail/sync/conversations.hpp"
#include "mail/sync/deep_sync.hpp"
#include "mail/sync/folder_sync.hpp"
#include "mail/sync/mark_commands.hpp"
#include "mail/sync/message_commands.hpp"
#include "mail/sync/sent_sync.hpp"
#include "mail/sync/spam_sync.hpp"
#include "mcp/clients.hpp"
#include "mcp/switches.hpp"
#include "mcp/tools/read_state_tools.hpp"
#include "mcp/voice_skill.hpp"
#include "outreach/batch_commands.hpp"
#include "outreach/batch_store.hpp"
#include "outreach/bounce_pause.hpp"
#include "outreach/reply_classifier.hpp"
#include "outreach/sequence_activation.hpp"
#include "services/autostart_commands.hpp"
#include "services/backup_export.hpp"
#include "services/backup_restore.hpp"
#include "services/desktop_notify.hpp"
#include "services/diagnostics.hpp"
#include "services/maintenance.hpp"
#include "services/ooo_commands.hpp"
#include "services/open_external.hpp"
#include "services/quit_restart.hpp"
#include "services/rule_commands.hpp"
#include "services/settings_commands.hpp"
#include "services/updates.hpp"

namespace taveno::app {

using core::ArgKind;

// Answers from the row's parameter list alone, whatever the handler does inside. The row of
// list_accounts, written with {db()}, gives true, while deep_sync, written with {app()}, gives
// false. A handler that starts or stops using the database therefore needs its row changed along
// with it.
bool CommandSpec::declares_db() const {
  for (const auto& p : params) {
    // One entry is enough and its place does not matter: send_message lists db() between a record
    // and app(), and update_account lists it last.
    if (p.sort == ParamSort::Db) return true;
  }
  // Also reached by a row with an empty parameter list, such as ping or app_version, where the
  // loop body does not run.
  return false;
}

// The same scan as declares_db, for the app sort. The two answers are independent: mcp_status
// lists both db() and app() and gives true for both, db_health gives true for the database alone,
// and taveno_agents, with no parameters, gives false for both.
bool CommandSpec::declares_app() const {
  for (const auto& p : params) {
    // The sort decides by itself. The key and kind of such an entry are fillers set by app(), so
    // they must not be used to recognise it.
    if (p.sort == ParamSort::App) return true;
  }
  // A row with keyed parameters alone ends here too, as ai_chat does with its single record.
  return false;
}

// Tells whether the command takes anything from the page. When it is false, read_command_arguments
// puts nothing into its output, because it skips the other sorts. It still indexes the argument
// text before it looks at the parameters, so a text that cannot be indexed is an error even for a
// command such as list_accounts.
bool CommandSpec::has_keyed() const {
  for (const auto& p : params) {
    // Optional parameters count as well. The row of list_todos has just an optional limit beside
    // db() and gives true, so a true answer does not mean that the page has to send something.
    if (p.sort == ParamSort::Keyed) return true;
  }
  // Reached when the list is empty or holds just db() and app() entries, as in export_data.
  return false;
}

// Makes a parameter with a plain value that the page sends under this name. The name is the JSON
// field name, spelled as the page spells it, for example accountId and not account_id. The kind
// settles two things at once: the C++ type the handler finds, and whether the page may leave the
// key out. Changing Int to OptInt in a row thus changes the stored type from std::int64_t to
// std::optional<std::int64_t>, and the handler has to follow. For Record and Records use the two
// builders below, since this one cannot pass on a record type.
ParamSpec key(std::string_view key, ArgKind kind) {
  // MsgRef just fills the slot here. read_kind looks at the record type for the Record and Records
  // kinds and ignores it for the others, so the value has no effect on a plain parameter.
  return {ParamSort::Keyed, key, kind, RecordType::MsgRef};
}
// Makes a parameter whose value is one structured record. The key is required, because is_optional
// lists neither of the record kinds: a save_draft call without input is answered with a missing
// key error before the handler could see any values. Optional parts of a record are a matter for
// the record's own reader and not for this row.
ParamSpec record(std::string_view key, RecordType type) {
  // The type travels through read_kind to the switch in read_record_argument, which picks the
  // struct to read. A new RecordType needs a case there as well; without one, the switch falls
  // through to an empty std::any and the handler gets no record.
  return {ParamSort::Keyed, key, ArgKind::Record, type};
}
// Makes a parameter whose value is a list of records of one type. read_kind passes list as true
// for this kind, so the handler finds a std::vector of the struct even when the page sent a single
// element. For delete_bulk that is a std::vector<db::MsgRef> under refs. Swapping record for
// records in a row therefore changes the stored type, and the page and the handler have to change
// with it.
ParamSpec records(std::string_view key, RecordType type) {
  // The type names the element and not the list; the Records kind is what adds the vector around
  // it.
  return {ParamSort::Keyed, key, ArgKind::Records, type};
}
// Declares that the command works on the database. It is not an argument: read_command_arguments
// skips every sort but Keyed, so a field named db in the page's text is not read through this
// entry, and leaving it out is no error. Its effect is that declares_db becomes true for the row.
ParamSpec db() {
  // The fields are given by position, so the key, kind and record type need some value although
  // they mean nothing for this sort. Text is not an optional kind, which does no harm because the
  // sort is tested before the kind is looked at.
  return {ParamSort::Db, {}, ArgKind::Text, RecordType::MsgRef};
}
// The counterpart of db() for commands that need the app. It has a sort of its own so that
// declares_db and declares_app can be answered separately, and a row that needs both lists both,
// as export_data and pick_backup_folder do.
ParamSpec app() {
  // The empty key could not serve as a page argument, so the sort must stay App: with Keyed, the
  // reader would look for a required field with an empty name and refuse the call.
  return {ParamSort::App, {}, ArgKind::Text, RecordType::MsgRef};
}

// Makes the usual kind of row. The mode is fixed to Task and the last flag to true, so the table
// below states just what differs from row to row. A command that needs another mode or flag has to
// be written out as a full CommandSpec, as ping and read_import_file are. The handler must take
// the parsed arguments and the context and return JSON, the shape not_available shows.
CommandSpec task(std::string_view name, int owner, std::vector<ParamSpec> params, core::HandlerFn handler) {
  // The values are matched to the fields of CommandSpec by position, so a field added or moved
  // there has to be carried over here and into the rows written out in full. The parameter list
  // arrives by value and is moved on, which spares a second copy of the vector.
  return CommandSpec{name, owner, Mode::Task, std::move(params), handler, true};
}

// Has the shape of a handler, so it can stand in a row in place of a real one. The command can
// then be found and its arguments are checked like those of any other, and the call ends in an
// error that the user can read. It returns no value on any path; the return type is there to fit
// the handler signature.
nlohmann::ordered_json not_available(const core::Args&, core::Ctx& ctx) {
  // The name comes from the context and not from a parameter, so one function can serve any number
  // of rows. With a context whose command is deep_sync, the text is "This part of TavenoDesk isn't
  // available yet (deep_sync)."
  throw core::AppError::other("This part of TavenoDesk isn't available yet (" + std::string(ctx.command()) +
                              ").");
}

// Walks the rows from the top and gives a pointer to the first one whose name matches, or null
// when there is none, so callers have to test the result. The pointer leads into the table that
// was passed in and is not the caller's to delete. It is good for as long as that table lives
// unchanged, which for command_table() means until the program's static objects are destroyed. Do
// not pass a temporary table.
const CommandSpec* find_command(const CommandTable& table, std::string_view name) {
  // The loop variable has to stay a reference. With a copy, the address returned below would be
  // that of a local object which is gone once the function returns.
  for (const CommandSpec& def : table) {
    // The match is exact, including case: sync_sent is found, Sync_Sent is not. If two rows had
    // the same name, the lower one could not be reached, so names have to stay unique.
    if (def.name == name) return &def;  // lengths first, then bytes
  }
  // An unknown name is an ordinary outcome here and not an exception; the caller decides what to
  // answer.
  return nullptr;
}

namespace {

// The whole state of one Google event, as its create and update send it; the update first names
// the event it changes.
std::vector<ParamSpec> google_event_params(bool names_event) {
  // The calendar comes first in both forms. Since arguments are read in declaration order and the
  // first failure ends the reading, a call that leaves out both calendarId and eventId is told
  // about calendarId.
  std::vector<ParamSpec> params = {key("calendarId", ArgKind::Text)};
  // Added before the shared fields, so the update list has eleven entries and the create list ten.
  // A create call that sends eventId anyway is not refused for it, because the reader looks up
  // just the keys a row declares.
  if (names_event) params.push_back(key("eventId", ArgKind::Text));
  // None of these nine kinds is optional, so both commands must send every field. An update that
  // leaves out location fails with a missing key error; it does not mean that the old location is
  // kept. To have a text field empty, the page sends an empty string. The braces form a
  // std::initializer_list, whose elements are const, so p is a copy of each one. A field added
  // here is demanded from create and update alike, and both handlers and the page have to know it.
  for (ParamSpec p :
       {key("summary", ArgKind::Text), key("description", ArgKind::Text), key("location", ArgKind::Text),
        key("startTs", ArgKind::Int), key("endTs", ArgKind::Int), key("attendees", ArgKind::Texts),
        key("addMeet", ArgKind::Bool), key("colorId", ArgKind::Text), key("allDay", ArgKind::Bool)})
    params.push_back(p);
  // The list has neither db() nor app(), so declares_db and declares_app are false for both event
  // commands. If one of the handlers comes to need either, the entry has to be added here or in
  // its row.
  return params;
}

// Makes a fresh table on each call, so it is meant to be called from command_table alone, which
// keeps the result. To add a command, add a row with a unique name, list the page's keys with
// their kinds, add db() or app() where the handler needs them, and include the header that
// declares the handler. The handler looks values up by key and type, so the keys and kinds in the
// row and the reads in the handler form one contract that the compiler does not check.
CommandTable build_table() {
  // The order of the rows has no effect on which one is found as long as names are unique; it just
  // sets how many names are compared first. The number after the name groups the rows, but it does
  // not follow the handler's namespace: list_pathways stands under 10 with a leads handler, and
  // get_pinned_file under 16 with a mail::compose one. As an example of reading a row,
  // search_messages needs query alone; limit, offset, direction and wholeWord may be missing and
  // then reach the handler as empty optionals of their own types.
  CommandTable table = {
      // Answered by the dispatcher itself; ping first, it is the call made most often at start.
      CommandSpec{"ping", 1, Mode::Inline, {}, ping, false},
      CommandSpec{"read_import_file",
                  1,
                  Mode::Inline,
                  {key("name", ArgKind::Text), key("bytes", ArgKind::Bytes)},
                  read_import_file,
                  true},
      // Every other command runs as its own task on the command pool. A subsystem's handler
      // replaces `not_available` in its row when it lands.
      task("account_stats", 3, {db()}, accounts::account_stats_command),
      task("add_account", 3, {record("input", RecordType::NewAccount), db()}, accounts::add_account_command),
      task("add_microsoft_account", 3,
           {key("emailHint", ArgKind::Text), key("name", ArgKind::OptText), db(), app()},
           mail::add_microsoft_account_command),
      task("delete_account", 3, {key("accountId", ArgKind::Int), db()}, mail::delete_account_command),
      task("delete_alias", 3, {key("id", ArgKind::Int), db()}, accounts::delete_alias_command),
      task("detect_mail_provider", 3, {key("email", ArgKind::Text)}, accounts::detect_mail_provider_command),
      task("discover_account", 3, {key("email", ArgKind::Text)}, accounts::discover_account_command),
      task("get_account", 3, {key("accountId", ArgKind::Int), db()}, accounts::get_account_command),
      task("list_accounts", 3, {db()}, accounts::list_accounts_command),
      task("list_aliases", 3, {db()}, accounts::list_aliases_command),
      task("microsoft_connected", 3, {key("email", ArgKind::Text)}, accounts::microsoft_connected_command),
      task("save_alias", 3, {record("input", RecordType::AliasDto), db()}, accounts::save_alias_command),
      task("test_account", 3, {record("input", RecordType::NewAccount)}, mail::test_account_command),
      task("update_account", 3,
           {key("accountId", ArgKind::Int), record("input", RecordType::UpdateAccount), db()},
           mail::update_account_command),
      task("deep_sync", 4, {app()}, mail::sync::deep_sync_command),
      task("sync_account", 4, {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), app()},
           mail::sync::sync_account_command),
      task("sync_sent", 4, {key("accountId", ArgKind::Int), app()}, mail::sync::sync_sent_command),
      task("sync_spam", 4, {key("accountId", ArgKind::Int), app()}, mail::sync::sync_spam_command),
      task("archive_message", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), app()},
           mail::moves::archive_message_command),
      task("contact_history", 5, {key("emails", ArgKind::Texts), db()}, mail::lists::contact_history_command),
      task("contacts", 5, {key("query", ArgKind::OptText), key("limit", ArgKind::OptInt), db()},
           mail::sync::contacts_command),
      task("copy_to_folder", 5, {records("refs", RecordType::MsgRef), key("to", ArgKind::Text), app()},
           mail::moves::copy_to_folder_command),
      task("count_inbox_unread", 5, {db()}, mail::lists::count_inbox_unread_command),
      task("delete_bulk", 5, {records("refs", RecordType::MsgRef), app()}, mail::moves::delete_bulk_command),
      task("delete_message", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), app()},
           mail::moves::delete_message_command),
      task("engine_link_for_message", 5, {key("messageId", ArgKind::Text), app()},
           mail::lists::engine_link_for_message_command),
      task("folder_counts", 5, {key("accountId", ArgKind::Int), app()}, mail::folder_counts_command),
      task("get_message", 5, {key("id", ArgKind::Int), key("ahead", ArgKind::OptBool), db()},
           mail::message::get_message_command),
      task("list_conversations", 5,
           {key("accountId", ArgKind::OptInt), key("folder", ArgKind::Text), key("limit", ArgKind::OptInt),
            db()},
           mail::sync::list_conversations_command),
      task("list_messages", 5,
           {key("accountId", ArgKind::OptInt), key("folder", ArgKind::Text), key("limit", ArgKind::OptInt),
            db()},
           mail::lists::list_messages_command),
      task("list_snoozed", 5, {db()}, mail::lists::list_snoozed_command),
      task("mark_answered", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), app()},
           mail::sync::mark_answered_command),
      task("mark_read", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("seen", ArgKind::Bool), app()},
           mail::sync::mark_read_command),
      task("mark_read_bulk", 5, {records("refs", RecordType::MsgRef), key("seen", ArgKind::Bool), app()},
           mail::sync::mark_read_bulk_command),
      task("mark_reply_sent", 5, {key("accountId", ArgKind::Int), key("messageId", ArgKind::Text), app()},
           mail::sync::mark_reply_sent_command),
      task("mark_spam", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), app()},
           mail::moves::mark_spam_command),
      task("move_to_folder", 5, {records("refs", RecordType::MsgRef), key("to", ArgKind::Text), app()},
           mail::moves::move_to_folder_command),
      task("move_to_inbox", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), app()},
           mail::moves::move_to_inbox_command),
      task("move_to_inbox_bulk", 5, {records("refs", RecordType::MsgRef), app()},
           mail::moves::move_to_inbox_bulk_command),
      task("people", 5, {key("query", ArgKind::OptText), key("limit", ArgKind::OptInt), db()},
           mail::lists::people_command),
      task("preview_attachment", 5, {key("filename", ArgKind::Text), key("dataB64", ArgKind::Text), app()},
           mail::message::preview_attachment_command),
      task("read_attachment_text", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           mail::message::read_attachment_text_command),
      task("search_messages", 5,
           {key("query", ArgKind::Text), key("limit", ArgKind::OptInt), key("offset", ArgKind::OptInt),
            key("direction", ArgKind::OptText), key("wholeWord", ArgKind::OptBool), db()},
           mail::search::search_messages_command),
      task("search_messages_total", 5,
           {key("query", ArgKind::Text), key("direction", ArgKind::OptText),
            key("wholeWord", ArgKind::OptBool), db()},
           mail::search::search_messages_total_command),
      task("search_server", 5, {key("query", ArgKind::Text), app()}, mail::search::search_server_command),
      task("set_flagged", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("flagged", ArgKind::Bool), app()},
           mail::sync::set_flagged_command),
      task("snooze_message", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("messageId", ArgKind::OptText), key("untilTs", ArgKind::Int), db()},
           mail::sync::snooze_message_command),
      task("spam_local_count", 5, {db()}, mail::lists::spam_local_count_command),
      task("thread_messages", 5, {key("accountId", ArgKind::Int), key("threadKey", ArgKind::Text), db()},
           mail::lists::thread_messages_command),
      task("unsnooze_message", 5,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           mail::lists::unsnooze_message_command),
      task("unsubscribe", 5, {key("id", ArgKind::Int), app()}, mail::compose::unsubscribe_command),
      task("cancel_outbox", 6, {key("id", ArgKind::Int), db()}, mail::compose::cancel_outbox_command),
      task("delete_auto_draft", 6,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           mail::compose::delete_auto_draft_command),
      task("delete_draft", 6,
           {key("id", ArgKind::Int), key("outcome", ArgKind::OptText), key("messageId", ArgKind::OptText),
            db()},
           mail::compose::delete_draft_command),
      task("delete_signature", 6, {key("id", ArgKind::Int), db()}, mail::compose::delete_signature_command),
      task("delete_template", 6, {key("id", ArgKind::Int), db()}, mail::compose::delete_template_command),
      task("documents", 6, {key("limit", ArgKind::OptInt), db()}, mail::message::documents_command),
      task("get_draft", 6, {key("id", ArgKind::Int), db()}, mail::compose::get_draft_command),
      task("get_draft_attachments", 6, {key("id", ArgKind::Int), db()},
           mail::compose::get_draft_attachments_command),
      task("get_draft_text", 6, {key("id", ArgKind::Int), db()}, mail::compose::get_draft_text_command),
      task("list_auto_drafts", 6, {db()}, mail::compose::list_auto_drafts_command),
      task("list_drafts", 6, {db()}, mail::compose::list_drafts_command),
      task("list_outbox", 6, {db()}, mail::compose::list_outbox_command),
      task("list_pinned_files", 6, {db()}, mail::compose::list_pinned_files_command),
      task("list_signatures", 6, {db()}, mail::compose::list_signatures_command),
      task("list_templates", 6, {db()}, mail::compose::list_templates_command),
      task("message_attachments", 6,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           mail::message::message_attachments_command),
      task("pin_file", 6,
           {key("filename", ArgKind::Text), key("mime", ArgKind::Text), key("dataB64", ArgKind::Text), db()},
           mail::compose::pin_file_command),
      task("save_attachment", 6,
           {key("filename", ArgKind::Text), key("dataB64", ArgKind::Text), key("open", ArgKind::Bool), app()},
           mail::message::save_attachment_command),
      task("save_auto_draft", 6,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("messageId", ArgKind::OptText), key("draftText", ArgKind::Text), db()},
           mail::compose::save_auto_draft_command),
      task("save_draft", 6, {record("input", RecordType::DraftInput), db()},
           mail::compose::save_draft_command),
      task("save_signature", 6, {record("input", RecordType::SaveSignature), db()},
           mail::compose::save_signature_command),
      task("save_template", 6,
           {key("id", ArgKind::OptInt), key("name", ArgKind::Text), key("subject", ArgKind::Text),
            key("body", ArgKind::Text), db()},
           mail::compose::save_template_command),
      task("schedule_message", 6, {record("input", RecordType::SendInput), key("sendAt", ArgKind::Int), db()},
           mail::compose::schedule_message_command),
      task("send_message", 6, {record("input", RecordType::SendInput), db(), app()},
           mail::compose::send_message_command),
      task("set_open_drafts", 6, {key("ids", ArgKind::Ints)}, mail::compose::set_open_drafts_command),
      task("probe_mailbox_server", 7, {key("address", ArgKind::Text), db()},
           cloud::probe_mailbox_server_command),
      task("send_suggestion", 7, {key("text", ArgKind::Text), key("email", ArgKind::Text)},
           cloud::send_suggestion_command),
      task("taveno_agent_buyers", 7, {key("agentId", ArgKind::Text)}, cloud::taveno_agent_buyers_command),
      task("taveno_agent_widenings", 7, {key("agentId", ArgKind::Text)},
           cloud::taveno_agent_widenings_command),
      task("taveno_agents", 7, {}, cloud::taveno_agents_command),
      task("taveno_apply_widening", 7, {key("agentId", ArgKind::Text), key("indexes", ArgKind::U64s)},
           cloud::taveno_apply_widening_command),
      task("taveno_connect", 7,
           {key("kind", ArgKind::Text), key("url", ArgKind::Text), key("anonKey", ArgKind::Text),
            key("email", ArgKind::Text), key("password", ArgKind::Text)},
           cloud::taveno_connect_command),
      task("taveno_create_agent", 7,
           {key("agentName", ArgKind::Text), key("company", ArgKind::Text), key("products", ArgKind::Text),
            key("markets", ArgKind::Texts), key("buyerTypes", ArgKind::Texts)},
           cloud::taveno_create_agent_command),
      task("taveno_decline_widening", 7, {key("agentId", ArgKind::Text), key("indexes", ArgKind::U64s)},
           cloud::taveno_decline_widening_command),
      task("taveno_disconnect", 7, {key("kind", ArgKind::Text)}, cloud::taveno_disconnect_command),
      task("taveno_discover", 7, {key("agentId", ArgKind::Text)}, cloud::taveno_discover_command),
      task("taveno_set_news", 7,
           {key("agentId", ArgKind::Text), key("text", ArgKind::Text), key("until", ArgKind::Text)},
           cloud::taveno_set_news_command),
      task("taveno_status", 7, {}, cloud::taveno_status_command),
      task("taveno_sync", 7, {app()}, cloud::taveno_sync_command),
      task("ai_chat", 8, {record("req", RecordType::ChatRequest)}, assistant::ai_chat_command),
      task("ai_embed", 8, {key("provider", ArgKind::Text), key("texts", ArgKind::Texts)},
           assistant::ai_embed_command),
      task("ai_has_key", 8, {key("provider", ArgKind::Text)}, assistant::ai_has_key_command),
      task("ai_set_key", 8, {key("provider", ArgKind::Text), key("key", ArgKind::Text)},
           assistant::ai_set_key_command),
      task("delete_memory", 8, {key("id", ArgKind::Int), db()}, assistant::delete_memory_command),
      task("dismiss_price_request", 8,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           assistant::dismiss_price_request_command),
      task("embedding_progress", 8, {db()}, assistant::embedding_progress_command),
      task("finalize_moxel_draft", 8,
           {key("id", ArgKind::Int), key("finalText", ArgKind::Text), key("inserted", ArgKind::Bool), db()},
           assistant::finalize_moxel_draft_command),
      task("hide_from_todo", 8,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("messageId", ArgKind::OptText), db()},
           assistant::hide_from_todo_command),
      task("list_email_verdicts", 8, {db()}, assistant::list_email_verdicts_command),
      task("list_memories", 8, {db()}, assistant::list_memories_command),
      task("list_price_requests", 8, {key("limit", ArgKind::OptInt), db()},
           assistant::list_price_requests_command),
      task("list_todo_hidden", 8, {db()}, assistant::list_todo_hidden_command),
      task("list_todos", 8, {key("limit", ArgKind::OptInt), db()}, assistant::list_todos_command),
      task("memories_needing_embedding", 8, {db()}, assistant::memories_needing_embedding_command),
      task("messages_needing_embedding", 8,
           {key("limit", ArgKind::U64), key("offset", ArgKind::OptU64), db()},
           assistant::messages_needing_embedding_command),
      task("moxel_corrections", 8, {key("limit", ArgKind::Int), db()}, assistant::moxel_corrections_command),
      task("moxel_sent_sample", 8, {key("limit", ArgKind::Int), key("random", ArgKind::OptBool), app()},
           assistant::moxel_sent_sample_command),
      task("moxel_stats", 8, {db()}, assistant::moxel_stats_command),
      task("record_moxel_draft", 8, {record("input", RecordType::MoxelDraftInput), db()},
           assistant::record_moxel_draft_command),
      task("record_spam_feedback", 8,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("messageId", ArgKind::OptText), key("fromAddr", ArgKind::Text), key("subject", ArgKind::Text),
            key("verdict", ArgKind::Text), db()},
           assistant::record_spam_feedback_command),
      task("save_email_class", 8,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("messageId", ArgKind::OptText), key("verdict", ArgKind::Text), key("reason", ArgKind::Text),
            db()},
           assistant::save_email_class_command),
      task("save_memories", 8, {records("items", RecordType::MemoryIn), db()},
           assistant::save_memories_command),
      task("search_memories", 8, {key("query", ArgKind::F32s), key("k", ArgKind::U64), db()},
           assistant::search_memories_command),
      task("search_messages_vector", 8, {key("query", ArgKind::F32s), key("k", ArgKind::U64), db()},
           assistant::search_messages_vector_command),
      task("set_memory_embedding", 8, {key("id", ArgKind::Int), key("vector", ArgKind::F32s), db()},
           assistant::set_memory_embedding_command),
      task("set_message_embedding", 8, {key("id", ArgKind::Int), key("vector", ArgKind::F32s), db()},
           assistant::set_message_embedding_command),
      task("spam_feedback_count", 8, {db()}, assistant::spam_feedback_count_command),
      task("triage_todos", 8, {db()}, assistant::triage_todos_command),
      task("unhide_from_todo", 8,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           assistant::unhide_from_todo_command),
      task("update_memory", 8,
           {key("id", ArgKind::Int), key("subject", ArgKind::Text), key("text", ArgKind::Text), db()},
           assistant::update_memory_command),
      task("add_lead", 9,
           {key("email", ArgKind::Text), key("name", ArgKind::OptText), key("company", ArgKind::OptText),
            key("pathway", ArgKind::OptText), key("source", ArgKind::OptText), key("notes", ArgKind::OptText),
            db()},
           leads::add_lead_command),
      task("add_list_member", 9,
           {key("listId", ArgKind::Int), key("email", ArgKind::Text), key("name", ArgKind::Text), db()},
           leads::add_list_member_command),
      task("collapse_routes", 9, {key("keep", ArgKind::Text), db()}, leads::collapse_routes_command),
      task("create_list", 9, {key("name", ArgKind::Text), db()}, leads::create_list_command),
      task("create_sequence", 9,
           {key("leadId", ArgKind::Int), key("pathway", ArgKind::Text),
            records("touches", RecordType::TouchInput), db()},
           leads::create_sequence_command),
      task("delete_lead", 9,
           {key("id", ArgKind::Int), key("reason", ArgKind::OptText), key("note", ArgKind::OptText), db()},
           leads::delete_lead_command),
      task("delete_list", 9, {key("id", ArgKind::Int), db()}, leads::delete_list_command),
      task("delete_pathway", 9, {key("key", ArgKind::Text), key("agentId", ArgKind::OptText), db()},
           leads::delete_pathway_command),
      task("dismiss_followup", 9,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           leads::dismiss_followup_command),
      task("find_bounce_message", 9, {key("email", ArgKind::Text), key("since", ArgKind::Int), db()},
           leads::find_bounce_message_command),
      task("find_lead_reply", 9, {key("email", ArgKind::Text), key("since", ArgKind::Int), db()},
           leads::find_lead_reply_command),
      task("hide_person", 9, {key("email", ArgKind::Text), db()}, leads::hide_person_command),
      task("import_leads", 9,
           {records("rows", RecordType::LeadInput), key("pathway", ArgKind::OptText),
            key("source", ArgKind::OptText), key("agentId", ArgKind::OptText), db()},
           leads::import_leads_command),
      task("list_followups", 9,
           {key("days", ArgKind::OptInt), key("limit", ArgKind::OptInt), key("windowDays", ArgKind::OptInt),
            db()},
           leads::list_followups_command),
      task("list_leads", 9, {db()}, leads::list_leads_command),
      task("list_lists", 9, {db()}, leads::list_lists_command),
      task("list_members", 9, {key("listId", ArgKind::Int), db()}, leads::list_members_command),
      task("list_sequences", 9, {db()}, leads::list_sequences_command),
      task("mailbox_bounce_pauses", 9, {db()}, outreach::mailbox_bounce_pauses_command),
      task("move_pathway", 9,
           {key("key", ArgKind::Text), key("fromAgentId", ArgKind::OptText),
            key("toAgentId", ArgKind::OptText), db()},
           leads::move_pathway_command),
      task("remove_list_member", 9, {key("listId", ArgKind::Int), key("email", ArgKind::Text), db()},
           leads::remove_list_member_command),
      task("rename_list", 9, {key("id", ArgKind::Int), key("name", ArgKind::Text), db()},
           leads::rename_list_command),
      task("replan_sequence", 9,
           {key("seqId", ArgKind::Int), records("touches", RecordType::TouchInput),
            key("sendAts", ArgKind::Ints), key("start", ArgKind::OptBool), db()},
           leads::replan_sequence_command),
      task("resume_mailbox_after_bounces", 9, {key("address", ArgKind::Text), db()},
           outreach::resume_mailbox_after_bounces_command),
      task("save_pathway", 9,
           {key("key", ArgKind::Text), key("label", ArgKind::Text), key("description", ArgKind::Text),
            key("sort", ArgKind::Int), key("agentId", ArgKind::OptText), db()},
           leads::save_pathway_command),
      task("set_lead_agent", 9, {key("id", ArgKind::Int), key("agentId", ArgKind::OptText), db()},
           leads::set_lead_agent_command),
      task("set_lead_followup", 9, {key("leadId", ArgKind::Int), key("at", ArgKind::OptInt), db()},
           leads::set_lead_followup_command),
      task("set_lead_outcome", 9, {key("leadId", ArgKind::Int), key("outcome", ArgKind::OptText), db()},
           leads::set_lead_outcome_command),
      task("set_lead_pathway", 9, {key("id", ArgKind::Int), key("pathway", ArgKind::Text), db()},
           leads::set_lead_pathway_command),
      task("set_lead_status", 9, {key("id", ArgKind::Int), key("status", ArgKind::Text), db()},
           leads::set_lead_status_command),
      task("set_sequence_status", 9, {key("seqId", ArgKind::Int), key("status", ArgKind::Text), db()},
           leads::set_sequence_status_command),
      task("snooze_followup", 9,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("untilTs", ArgKind::Int), db()},
           leads::snooze_followup_command),
      task("undo_lead_rejection", 9, {key("id", ArgKind::Int), db()}, leads::undo_lead_rejection_command),
      task("unhide_person", 9, {key("email", ArgKind::Text), db()}, leads::unhide_person_command),
      task("update_touch", 9,
           {key("id", ArgKind::Int), key("subject", ArgKind::Text), key("body", ArgKind::Text), db()},
           leads::update_touch_command),
      task("activate_sequence", 10, {key("seqId", ArgKind::Int), key("sendAts", ArgKind::Ints), db()},
           outreach::activate_sequence_command),
      task("batch_approve", 10, {key("batchId", ArgKind::Int), key("keep", ArgKind::Ints), app()},
           outreach::batch_approve_command),
      task("batch_cancel", 10, {key("batchId", ArgKind::Int), app()}, outreach::batch_cancel_command),
      task("batch_pause", 10, {key("batchId", ArgKind::Int), app()}, outreach::batch_pause_command),
      task("batch_resume", 10, {key("batchId", ArgKind::Int), app()}, outreach::batch_resume_command),
      task("batches_list", 10, {app()}, outreach::batches_list_command),
      task("delete_sequence", 10, {key("id", ArgKind::Int), db()}, outreach::delete_sequence_command),
      task("list_lead_rejections", 10, {db()}, leads::list_lead_rejections_command),
      task("list_outreach_templates", 10, {db()}, leads::list_outreach_templates_command),
      task("list_pathways", 10, {db()}, leads::list_pathways_command),
      task("resume_sequence", 10, {key("seqId", ArgKind::Int), db()}, outreach::resume_sequence_command),
      task("save_outreach_templates", 10,
           {key("pathwayKey", ArgKind::Text), records("touches", RecordType::TouchIn),
            key("agentId", ArgKind::OptText), db()},
           leads::save_outreach_templates_command),
      task("suggest_reply_plan", 10, {key("body", ArgKind::Text)}, outreach::suggest_reply_plan_command),
      task("mcp_connect_all", 11, {}, mcp::mcp_connect_all),
      task("mcp_read_changes", 11, {db()}, mcp::mcp_read_changes),
      task("mcp_set_enabled", 11, {key("enabled", ArgKind::Bool), db()}, mcp::mcp_set_enabled),
      task("mcp_set_mark_enabled", 11, {key("enabled", ArgKind::Bool), db()}, mcp::mcp_set_mark_enabled),
      task("mcp_set_relay_enabled", 11, {key("enabled", ArgKind::Bool), app()}, mcp::mcp_set_relay_enabled),
      task("mcp_status", 11, {db(), app()}, mcp::mcp_status),
      task("mcp_undo_read_change", 11, {key("changeId", ArgKind::Int), app()}, mcp::mcp_undo_read_change),
      task("mcp_write_client_config", 11, {key("client", ArgKind::Text)}, mcp::mcp_write_client_config),
      task("mcp_write_voice_skill", 11, {key("client", ArgKind::Text), app()}, mcp::mcp_write_voice_skill),
      task("engine_connect", 13, {app()}, engine::engine_connect_command),
      task("engine_disconnect", 13, {app()}, engine::engine_disconnect_command),
      task("engine_status", 13, {app()}, engine::engine_status_command),
      task("caldav_sync", 14, {key("accountId", ArgKind::Int), db()}, calendar::caldav_sync_command),
      task("delete_local_event", 14, {key("id", ArgKind::Int), db()}, calendar::delete_local_event_command),
      task("gcal_calendars", 14, {db()}, calendar::gcal_calendars_command),
      task("gcal_connect", 14, {app()}, calendar::gcal_connect_command),
      task("gcal_connected", 14, {}, calendar::gcal_connected_command),
      task("gcal_create_event", 14, google_event_params(false), calendar::gcal_create_event_command),
      task("gcal_delete_event", 14, {key("calendarId", ArgKind::Text), key("eventId", ArgKind::Text)},
           calendar::gcal_delete_event_command),
      task("gcal_disconnect", 14, {db()}, calendar::gcal_disconnect_command),
      task("gcal_event_guests", 14, {key("calendarId", ArgKind::Text), key("eventId", ArgKind::Text)},
           calendar::gcal_event_guests_command),
      task("gcal_rsvp", 14,
           {key("calendarId", ArgKind::Text), key("eventId", ArgKind::Text), key("response", ArgKind::Text)},
           calendar::gcal_rsvp_command),
      task("gcal_sync", 14, {app()}, calendar::gcal_sync_command),
      task("gcal_update_event", 14, google_event_params(true), calendar::gcal_update_event_command),
      task("import_ics", 14, {key("content", ArgKind::Text), db()}, calendar::import_ics_command),
      task("import_thunderbird_calendar", 14, {db()}, calendar::import_thunderbird_calendar_command),
      task("list_calendars", 14, {db()}, calendar::list_calendars_command),
      task("list_events", 14, {key("fromTs", ArgKind::Int), key("toTs", ArgKind::Int), db()},
           calendar::list_events_command),
      task("message_invite", 14,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int), db()},
           calendar::message_invite_command),
      task("push_local_events_to_google", 14, {key("dryRun", ArgKind::Bool), db()},
           calendar::push_local_events_to_google_command),
      task("rsvp_invite", 14,
           {key("accountId", ArgKind::Int), key("folder", ArgKind::Text), key("uid", ArgKind::Int),
            key("decision", ArgKind::Text), db()},
           calendar::rsvp_invite_command),
      task("sync_email_invites", 14, {app()}, calendar::sync_email_invites_command),
      task("update_local_event", 14,
           {key("id", ArgKind::Int), key("startTs", ArgKind::Int), key("endTs", ArgKind::Int), db()},
           calendar::update_local_event_command),
      task("joplin_connect", 15, {key("token", ArgKind::Text), key("port", ArgKind::OptU16)},
           joplin::joplin_connect_command),
      task("joplin_connected", 15, {}, joplin::joplin_connected_command),
      task("joplin_create_note", 15,
           {key("title", ArgKind::Text), key("body", ArgKind::Text), key("parentId", ArgKind::OptText)},
           joplin::joplin_create_note_command),
      task("joplin_disconnect", 15, {}, joplin::joplin_disconnect_command),
      task("joplin_folders", 15, {}, joplin::joplin_folders_command),
      task("joplin_note", 15, {key("id", ArgKind::Text)}, joplin::joplin_note_command),
      task("joplin_notes", 15, {key("folderId", ArgKind::OptText)}, joplin::joplin_notes_command),
      task("joplin_update_note", 15,
           {key("id", ArgKind::Text), key("title", ArgKind::Text), key("body", ArgKind::Text)},
           joplin::joplin_update_note_command),
      task("app_version", 16, {}, services::app_version),
      task("autostart_enabled", 16, {app()}, services::autostart_enabled),
      task("backup_folder", 16, {db()}, services::backup_folder),
      task("check_update", 16, {app()}, services::check_update),
      task("clear_backup_folder", 16, {db()}, services::clear_backup_folder),
      task("client_log", 16, {key("msg", ArgKind::Text)}, services::client_log),
      task("db_health", 16, {db()}, services::db_health),
      task("delete_rule", 16, {key("id", ArgKind::Int), db()}, services::delete_rule),
      task("export_data", 16, {db(), app()}, services::export_data),
      task("get_ooo", 16, {db()}, services::get_ooo),
      task("get_pinned_file", 16, {key("id", ArgKind::Int), db()}, mail::compose::get_pinned_file_command),
      task("get_setting", 16, {key("key", ArgKind::Text), db()}, services::get_setting),
      task("install_update", 16, {app()}, services::install_update),
      task("is_store_build", 16, {}, services::is_store_build),
      task("list_rules", 16, {db()}, services::list_rules),
      task("mcp_set_send_enabled", 16, {key("enabled", ArgKind::Bool), db()}, services::mcp_set_send_enabled),
      task("notify", 16, {key("title", ArgKind::Text), key("body", ArgKind::Text), app()}, services::notify),
      task("ooo_clear_recipients", 16, {db()}, services::ooo_clear_recipients),
      task("ooo_recipients", 16, {key("limit", ArgKind::OptInt), db()}, services::ooo_recipients),
      task("open_external", 16, {key("url", ArgKind::Text), app()}, services::open_external),
      task("pick_backup", 16, {app()}, services::pick_backup),
      task("pick_backup_folder", 16, {db(), app()}, services::pick_backup_folder),
      task("relaunch", 16, {app()}, services::relaunch),
      task("save_diagnostics", 16, {db(), app()}, services::save_diagnostics),
      task("save_rule", 16, {record("input", RecordType::RuleInput), db()}, services::save_rule),
      task("send_diagnostics", 16, {key("email", ArgKind::Text), key("note", ArgKind::Text), db()},
           services::send_diagnostics),
      task("set_autostart", 16, {key("on", ArgKind::Bool), app()}, services::set_autostart),
      task("set_ooo", 16, {record("config", RecordType::OooConfig), db()}, services::set_ooo),
      task("set_setting", 16, {key("key", ArgKind::Text), key("value", ArgKind::Text), db()},
           services::set_setting),
      task("set_taskbar_badge", 16, {key("count", ArgKind::OptU32), app()}, services::set_taskbar_badge),
      task("stage_restore", 16, {key("path", ArgKind::Text), app()}, services::stage_restore),
      task("taveno_quit", 16, {app()}, services::taveno_quit),
      task("taveno_restart", 16, {app()}, services::taveno_restart),
      task("unpin_file", 16, {key("id", ArgKind::Int), db()}, mail::compose::unpin_file_command),
  };
  // Returned by value, so the caller owns the table. The handlers have merely been named up to
  // this point; building the table runs none of them.
  return table;
}

}  // namespace

// The shared way to the table. The reference stays valid and names the same object on every call,
// so callers can keep it, and keep the row pointers find_command takes from it. The table is
// constant, so several threads can look up rows in it at the same time without a lock.
const CommandTable& command_table() {
  // A static local is built when control first reaches this line, and the language makes other
  // threads that arrive meanwhile wait until it is done. This also avoids depending on the order
  // in which static objects of different source files are set up. If building throws, for example
  // for want of memory, the object counts as not built and the next call tries again.
  static const CommandTable table = build_table();
  // Returned by reference and not copied. A copy would repeat every row with its parameter vector,
  // and row pointers taken from a temporary copy would dangle.
  return table;
}

}  // namespace taveno::app
