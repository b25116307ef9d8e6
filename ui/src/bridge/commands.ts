// One wrapper per backend command. Positional parameters map one to one onto the argument keys;
// a wrapper adds a default or a conversion only where the command's callers rely on one.
// Optional values go out as null, never missing, so the backend always finds every key.
import { invoke as call, invoke_text } from './invoke';
import { sleep } from '../lib/clock';
import type {
  Batch,
  BouncePause,
  ReplyPlan,
  AgentCard,
  CollapseReport,
  SequenceDto,
  BuyerCard,
  AutoDraftDto,
  ContactHistoryDto,
  LeadDto,
  TavenoState,
  TavenoSyncResult,
  WidenInfo,
  AccountDetail,
  BackupInfo,
  EngineStatus,
  McpConnectAll,
  McpStatus,
  ReadChangeRow,
  UpdateInfo,
  AccountDto,
  AccountStat,
  DiscoveredServers,
  MailboxProbe,
  AccountInput,
  AccountUpdate,
  AliasDto,
  AttachmentInput,
  CalendarDto,
  CalendarListDto,
  EventDto,
  GcalGuest,
  JoplinFolder,
  JoplinNote,
  OooSentDto,
  RuleDto,
  ChatRequest,
  ChatResponse,
  ContactListDto,
  CorrectionDto,
  EmailVerdictDto,
  MemoryDto,
  MoxelStats,
  TriageDto,
  SentSample,
  DraftFull,
  DraftInput,
  DraftListItem,
  DraftText,
  FetchedAttachment,
  FolderInfoDto,
  GcalEventInput,
  GcalEventUpdate,
  InviteInfo,
  LeadInput,
  ListMemberDto,
  MemoryIn,
  MessageDto,
  MoxelDraftInput,
  MsgRef,
  OooConfig,
  OutboxDto,
  PathwayDto,
  PersonDto,
  PinnedFileDto,
  RuleInput,
  SaveSignature,
  SearchOptions,
  SendInput,
  SignatureDto,
  SnoozedDto,
  TemplateDto,
  TemplateDto2,
  TouchIn,
} from './records';

type Id = number;
type Ts = number;
const opt = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

// App shell and command bridge
// The file's bytes go out as a JSON array of numbers, written a slice at a time with a yield
// between, so that turning an 8 MB file into text never holds the page in one task.
export const IMPORT_BYTES_SLICE = 262144;
export async function read_import_file(
  name: string,
  bytes: Uint8Array | ArrayBuffer | ArrayLike<number>,
): Promise<string> {
  const all = bytes instanceof Uint8Array ? bytes : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes);
  const parts: string[] = [];
  for (let at = 0; at < all.length; at += IMPORT_BYTES_SLICE) {
    if (at > 0) await sleep(0);
    parts.push(all.subarray(at, at + IMPORT_BYTES_SLICE).join(','));
  }
  return invoke_text<string>('read_import_file', `{"name":${JSON.stringify(name)},"bytes":[${parts.join(',')}]}`);
}

// Mail accounts and sign-in
export const account_stats = () => call<AccountStat[]>('account_stats');
export const add_account = (input: AccountInput) => call<Id>('add_account', { input });
export const add_microsoft_account = (emailHint: string, name?: string | null) =>
  call<Id>('add_microsoft_account', { emailHint, name: opt(name) });
export const delete_account = (accountId: Id) => call<void>('delete_account', { accountId });
export const delete_alias = (id: Id) => call<void>('delete_alias', { id });
export const detect_mail_provider = (email: string) => call<string | null>('detect_mail_provider', { email });
export const discover_account = (email: string) => call<DiscoveredServers>('discover_account', { email });
export const get_account = (accountId: Id) => call<AccountDetail>('get_account', { accountId });
export const list_accounts = () => call<AccountDto[]>('list_accounts');
export const list_aliases = () => call<AliasDto[]>('list_aliases');
export const save_alias = (input: AliasDto) => call<void>('save_alias', { input });
export const test_account = (input: AccountInput) => call<string[]>('test_account', { input });
export const update_account = (accountId: Id, input: AccountUpdate) =>
  call<void>('update_account', { accountId, input });

// Mailbox synchronisation
export const deep_sync = () => call<number>('deep_sync');
export const sync_account = (accountId: Id, folder = 'INBOX') => call<number>('sync_account', { accountId, folder });
export const sync_sent = (accountId: Id) => call<unknown>('sync_sent', { accountId });
export const sync_spam = (accountId: Id) => call<unknown>('sync_spam', { accountId });

// Message store commands and search
const ref3 = (accountId: Id, folder: string, uid: number) => ({ accountId, folder, uid });
export const archive_message = (accountId: Id, folder: string, uid: number) =>
  call<void>('archive_message', ref3(accountId, folder, uid));
export const contact_history = (emails: string[]) => call<ContactHistoryDto[]>('contact_history', { emails });
export const contacts = (query = '', limit = 500) => call<string[]>('contacts', { query, limit });
export const copy_to_folder = (refs: MsgRef[], to: string) => call<number>('copy_to_folder', { refs, to });
export const count_inbox_unread = () => call<number>('count_inbox_unread');
export const delete_bulk = (refs: MsgRef[]) => call<unknown>('delete_bulk', { refs });
export const delete_message = (accountId: Id, folder: string, uid: number) =>
  call<void>('delete_message', ref3(accountId, folder, uid));
export const engine_link_for_message = (messageId: string) => call<unknown>('engine_link_for_message', { messageId });
export const folder_counts = (accountId: Id) => call<FolderInfoDto[]>('folder_counts', { accountId });
export const get_message = (id: Id, ahead = false) => call<MessageDto>('get_message', { id, ahead });
export const list_conversations = (folder = 'INBOX', accountId: Id | null = null, limit = 200) =>
  call<MessageDto[]>('list_conversations', { accountId, folder, limit });
export const list_messages = (folder = 'INBOX', accountId: Id | null = null, limit = 200) =>
  call<MessageDto[]>('list_messages', { accountId, folder, limit });
export const list_snoozed = () => call<SnoozedDto[]>('list_snoozed');
export const mark_answered = (accountId: Id, folder: string, uid: number) =>
  call<void>('mark_answered', ref3(accountId, folder, uid));
export const mark_read = (accountId: Id, folder: string, uid: number, seen: boolean) =>
  call<void>('mark_read', { accountId, folder, uid, seen });
export const mark_read_bulk = (refs: MsgRef[], seen: boolean) => call<number>('mark_read_bulk', { refs, seen });
export const mark_reply_sent = (accountId: Id, messageId: string) =>
  call<void>('mark_reply_sent', { accountId, messageId });
export const mark_spam = (accountId: Id, folder: string, uid: number) =>
  call<void>('mark_spam', ref3(accountId, folder, uid));
export const move_to_folder = (refs: MsgRef[], to: string) => call<number>('move_to_folder', { refs, to });
export const move_to_inbox = (accountId: Id, folder: string, uid: number) =>
  call<void>('move_to_inbox', ref3(accountId, folder, uid));
export const move_to_inbox_bulk = (refs: MsgRef[]) => call<unknown>('move_to_inbox_bulk', { refs });
export const people = (query = '', limit = 300) => call<PersonDto[]>('people', { query, limit });
export const preview_attachment = (filename: string, dataB64: string) =>
  call<void>('preview_attachment', { filename, dataB64 });
export const read_attachment_text = (accountId: Id, folder: string, uid: number) =>
  call<string>('read_attachment_text', ref3(accountId, folder, uid));
export const search_messages = (query: string, limit = 100, options: SearchOptions = {}) =>
  call<MessageDto[]>('search_messages', {
    query,
    limit,
    offset: options.offset ?? 0,
    direction: options.direction ?? 'all',
    wholeWord: options.wholeWord ?? false,
  });
export const search_messages_total = (
  query: string,
  direction: 'all' | 'received' | 'sent' = 'all',
  wholeWord = false,
) => call<number>('search_messages_total', { query, direction, wholeWord });
export const search_server = (query: string) => call<unknown>('search_server', { query });
export const set_flagged = (accountId: Id, folder: string, uid: number, flagged: boolean) =>
  call<void>('set_flagged', { accountId, folder, uid, flagged });
export const snooze_message = (accountId: Id, folder: string, uid: number, messageId: string | null, untilTs: Ts) =>
  call<void>('snooze_message', { accountId, folder, uid, messageId, untilTs });
export const spam_local_count = () => call<number>('spam_local_count');
export const thread_messages = (accountId: Id, threadKey: string) =>
  call<MessageDto[]>('thread_messages', { accountId, threadKey });
export const unsnooze_message = (accountId: Id, folder: string, uid: number) =>
  call<void>('unsnooze_message', ref3(accountId, folder, uid));
export const unsubscribe = (id: Id) => call<string>('unsubscribe', { id });

// Compose, drafts and sending
export const cancel_outbox = (id: Id) => call<void>('cancel_outbox', { id });
export const delete_auto_draft = (accountId: Id, folder: string, uid: number) =>
  call<void>('delete_auto_draft', ref3(accountId, folder, uid));
export const delete_draft = (id: Id, outcome?: string | null, messageId?: string | null) =>
  call<void>('delete_draft', { id, outcome: opt(outcome), messageId: opt(messageId) });
export const delete_signature = (id: Id) => call<void>('delete_signature', { id });
export const delete_template = (id: Id) => call<void>('delete_template', { id });
export const get_draft = (id: Id) => call<DraftFull>('get_draft', { id });
export const get_draft_attachments = (id: Id) => call<AttachmentInput[]>('get_draft_attachments', { id });
export const get_draft_text = (id: Id) => call<DraftText>('get_draft_text', { id });
export const list_auto_drafts = () => call<AutoDraftDto[]>('list_auto_drafts');
export const list_drafts = () => call<DraftListItem[]>('list_drafts');
export const list_outbox = () => call<OutboxDto[]>('list_outbox');
export const list_pinned_files = () => call<PinnedFileDto[]>('list_pinned_files');
export const list_signatures = () => call<SignatureDto[]>('list_signatures');
export const list_templates = () => call<TemplateDto[]>('list_templates');
export const message_attachments = (accountId: Id, folder: string, uid: number) =>
  call<FetchedAttachment[]>('message_attachments', ref3(accountId, folder, uid));
export const pin_file = (filename: string, mime: string, dataB64: string) =>
  call<Id>('pin_file', { filename, mime, dataB64 });
export const save_attachment = (filename: string, dataB64: string, open = true) =>
  call<string>('save_attachment', { filename, dataB64, open });
export const save_auto_draft = (
  accountId: Id,
  folder: string,
  uid: number,
  messageId: string | null,
  draftText: string,
) => call<void>('save_auto_draft', { accountId, folder, uid, messageId, draftText });
export const save_draft = (input: DraftInput) => call<Id>('save_draft', { input });
export const save_signature = (input: SaveSignature) => call<void>('save_signature', { input });
export const save_template = (id: Id | null, name: string, subject: string, body: string) =>
  call<void>('save_template', { id, name, subject, body });
export const schedule_message = (input: SendInput, sendAt: Ts) => call<void>('schedule_message', { input, sendAt });
/** Resolves with the sent mail's Message-ID, or null when the backend gives none. */
export const send_message = (input: SendInput) =>
  call<unknown>('send_message', { input }).then((r) => (typeof r === 'string' && r !== '' ? r : null));
export const set_open_drafts = (ids: Id[]) => call<void>('set_open_drafts', { ids });

// Vendor cloud client
export const probe_mailbox_server = (address: string) => call<MailboxProbe>('probe_mailbox_server', { address });
export const send_suggestion = (text: string, email: string) => call<void>('send_suggestion', { text, email });
export const taveno_agent_buyers = (agentId: string) => call<BuyerCard[]>('taveno_agent_buyers', { agentId });
export const taveno_agent_widenings = (agentId: string) => call<WidenInfo>('taveno_agent_widenings', { agentId });
export const taveno_agents = () => call<AgentCard[]>('taveno_agents');
export const taveno_apply_widening = (agentId: string, indexes: number[]) =>
  call<void>('taveno_apply_widening', { agentId, indexes });
export const taveno_connect = (kind: 'agents' | 'engine', url: string, anonKey: string, email: string, password: string) =>
  call<void>('taveno_connect', { kind, url, anonKey, email, password });
export const taveno_decline_widening = (agentId: string, indexes: number[]) =>
  call<void>('taveno_decline_widening', { agentId, indexes });
export const taveno_disconnect = (kind: 'agents' | 'engine') => call<void>('taveno_disconnect', { kind });
export const taveno_set_news = (agentId: string, text: string, until: string) =>
  call<void>('taveno_set_news', { agentId, text, until });
export const taveno_status = () =>
  call<TavenoState>('taveno_status');
export const taveno_sync = () => call<TavenoSyncResult>('taveno_sync');

// Assistant: language models, memory and triage
export const ai_chat = (req: ChatRequest) => call<ChatResponse>('ai_chat', { req });
export const ai_embed = (provider: string, texts: string[]) => call<number[][]>('ai_embed', { provider, texts });
export const ai_has_key = (provider: string) => call<boolean>('ai_has_key', { provider });
export const ai_set_key = (provider: string, key: string) => call<void>('ai_set_key', { provider, key });
export const delete_memory = (id: Id) => call<void>('delete_memory', { id });
export const embedding_progress = () => call<[number, number]>('embedding_progress');
export const finalize_moxel_draft = (id: Id, finalText: string, inserted: boolean) =>
  call<void>('finalize_moxel_draft', { id, finalText, inserted });
export const hide_from_todo = (accountId: Id, folder: string, uid: number, messageId: string | null) =>
  call<void>('hide_from_todo', { accountId, folder, uid, messageId });
export const list_email_verdicts = () => call<EmailVerdictDto[]>('list_email_verdicts');
export const list_memories = () => call<MemoryDto[]>('list_memories');
export const list_todo_hidden = () => call<MsgRef[]>('list_todo_hidden');
export const list_todos = (limit = 2000) => call<MessageDto[]>('list_todos', { limit });
export const memories_needing_embedding = () => call<[number, string][]>('memories_needing_embedding');
export const messages_needing_embedding = (limit: number, offset: number) =>
  call<[number, string][]>('messages_needing_embedding', { limit, offset });
export const moxel_corrections = (limit = 20) => call<CorrectionDto[]>('moxel_corrections', { limit });
export const moxel_sent_sample = (limit = 50, random = false) => call<SentSample[]>('moxel_sent_sample', { limit, random });
export const moxel_stats = () => call<MoxelStats>('moxel_stats');
export const record_moxel_draft = (input: MoxelDraftInput) => call<Id>('record_moxel_draft', { input });
export const record_spam_feedback = (
  accountId: Id,
  folder: string,
  uid: number,
  messageId: string | null,
  fromAddr: string,
  subject: string,
  verdict: 'spam' | 'not_spam',
) => call<void>('record_spam_feedback', { accountId, folder, uid, messageId, fromAddr, subject, verdict });
export const save_email_class = (
  accountId: Id,
  folder: string,
  uid: number,
  messageId: string | null,
  verdict: 'buyer' | 'supplier' | 'none',
  reason = '',
) => call<void>('save_email_class', { accountId, folder, uid, messageId, verdict, reason });
export const save_memories = (items: MemoryIn[]) => call<number>('save_memories', { items });
export const search_memories = (query: number[], k: number) => call<MemoryDto[]>('search_memories', { query, k });
export const search_messages_vector = (query: number[], k: number) =>
  call<MessageDto[]>('search_messages_vector', { query, k });
export const set_memory_embedding = (id: Id, vector: number[]) => call<void>('set_memory_embedding', { id, vector });
export const set_message_embedding = (id: Id, vector: number[]) => call<void>('set_message_embedding', { id, vector });
export const spam_feedback_count = () => call<number>('spam_feedback_count');
export const triage_todos = () => call<TriageDto[]>('triage_todos');
export const unhide_from_todo = (accountId: Id, folder: string, uid: number) =>
  call<void>('unhide_from_todo', ref3(accountId, folder, uid));
export const update_memory = (id: Id, subject: string, text: string) =>
  call<void>('update_memory', { id, subject, text });

// Leads, lists and pathways
export const add_list_member = (listId: Id, email: string, name: string) =>
  call<void>('add_list_member', { listId, email, name });
export const collapse_routes = (keep = 'general') => call<CollapseReport>('collapse_routes', { keep });
export const create_list = (name: string) => call<Id>('create_list', { name });
export const create_sequence = (leadId: Id, pathway: string, touches: TouchIn[]) =>
  call<Id>('create_sequence', { leadId, pathway, touches });
export const delete_lead = (id: Id, reason?: string | null, note?: string | null) =>
  call<void>('delete_lead', { id, reason: opt(reason), note: opt(note) });
export const delete_list = (id: Id) => call<void>('delete_list', { id });
export const delete_pathway = (key: string, agentId: string | null = null) =>
  call<void>('delete_pathway', { key, agentId });
export const dismiss_followup = (accountId: Id, folder: string, uid: number) =>
  call<void>('dismiss_followup', ref3(accountId, folder, uid));
export const find_bounce_message = (email: string, since: Ts) =>
  call<Id | null>('find_bounce_message', { email, since });
export const find_lead_reply = (email: string, since: Ts) => call<Id | null>('find_lead_reply', { email, since });
export const hide_person = (email: string) => call<void>('hide_person', { email });
export const import_leads = (rows: LeadInput[], pathway = 'general', source = 'import', agentId?: string | null) =>
  call<number>('import_leads', { rows, pathway, source, agentId: agentId ? agentId : null });
export const list_followups = (days = 15, limit = 300, windowDays = 365) =>
  call<MessageDto[]>('list_followups', { days, limit, windowDays });
export const list_leads = () => call<LeadDto[]>('list_leads');
export const list_lists = () => call<ContactListDto[]>('list_lists');
export const list_members = (listId: Id) => call<ListMemberDto[]>('list_members', { listId });
export const list_sequences = () => call<SequenceDto[]>('list_sequences');
export const mailbox_bounce_pauses = () => call<BouncePause[]>('mailbox_bounce_pauses');
export const remove_list_member = (listId: Id, email: string) => call<void>('remove_list_member', { listId, email });
export const replan_sequence = (seqId: Id, touches: TouchIn[], sendAts: Ts[], start = true) =>
  call<void>('replan_sequence', { seqId, touches, sendAts, start });
export const resume_mailbox_after_bounces = (address: string) =>
  call<void>('resume_mailbox_after_bounces', { address });
export const save_pathway = (
  key: string,
  label: string,
  description = '',
  sort = 0,
  agentId: string | null = null,
) => call<void>('save_pathway', { key, label, description, sort, agentId });
export const set_lead_agent = (id: Id, agentId: string | null) => call<void>('set_lead_agent', { id, agentId });
export const set_lead_followup = (leadId: Id, at: Ts | null) => call<void>('set_lead_followup', { leadId, at });
export const set_lead_outcome = (leadId: Id, outcome: string | null) =>
  call<void>('set_lead_outcome', { leadId, outcome });
export const set_sequence_status = (seqId: Id, status: 'paused' | 'active' | 'stopped') =>
  call<void>('set_sequence_status', { seqId, status });
export const snooze_followup = (accountId: Id, folder: string, uid: number, untilTs: Ts) =>
  call<void>('snooze_followup', { accountId, folder, uid, untilTs });
export const unhide_person = (email: string) => call<void>('unhide_person', { email });
export const update_touch = (id: Id, subject: string, body: string) => call<void>('update_touch', { id, subject, body });

// Scheduler, send batches and outreach sequences
export const activate_sequence = (seqId: Id, sendAts: Ts[]) => call<void>('activate_sequence', { seqId, sendAts });
export const batch_approve = (batchId: Id, keep: Id[]) => call<void>('batch_approve', { batchId, keep });
export const batch_cancel = (batchId: Id) => call<void>('batch_cancel', { batchId });
export const batch_pause = (batchId: Id) => call<void>('batch_pause', { batchId });
export const batch_resume = (batchId: Id) => call<void>('batch_resume', { batchId });
export const batches_list = () => call<Batch[]>('batches_list');
export const delete_sequence = (id: Id) => call<void>('delete_sequence', { id });
export const list_outreach_templates = () => call<TemplateDto2[]>('list_outreach_templates');
export const list_pathways = () => call<PathwayDto[]>('list_pathways');
export const resume_sequence = (seqId: Id) => call<void>('resume_sequence', { seqId });
export const save_outreach_templates = (pathwayKey: string, touches: TouchIn[], agentId: string | null = null) =>
  call<void>('save_outreach_templates', { pathwayKey, touches, agentId });
export const suggest_reply_plan = (body: string) => call<ReplyPlan | null>('suggest_reply_plan', { body });

// MCP server, transports and cloud relay
export const mcp_connect_all = () => call<McpConnectAll>('mcp_connect_all');
export const mcp_read_changes = () => call<ReadChangeRow[]>('mcp_read_changes');
export const mcp_set_enabled = (enabled: boolean) => call<void>('mcp_set_enabled', { enabled });
export const mcp_set_mark_enabled = (enabled: boolean) => call<void>('mcp_set_mark_enabled', { enabled });
export const mcp_set_relay_enabled = (enabled: boolean) => call<void>('mcp_set_relay_enabled', { enabled });
export const mcp_status = () => call<McpStatus>('mcp_status');
export const mcp_undo_read_change = (changeId: Id) => call<string>('mcp_undo_read_change', { changeId });
export const mcp_write_client_config = (client: string) => call<string>('mcp_write_client_config', { client });
export const mcp_write_voice_skill = (client: string) => call<string>('mcp_write_voice_skill', { client });

// Engine link
export const engine_connect = () => call<EngineStatus>('engine_connect');
export const engine_disconnect = () => call<EngineStatus>('engine_disconnect');
export const engine_status = () => call<EngineStatus>('engine_status');

// Calendars
export const caldav_sync = (accountId: Id) => call<number>('caldav_sync', { accountId });
export const delete_local_event = (id: Id) => call<void>('delete_local_event', { id });
export const gcal_calendars = () => call<CalendarDto[]>('gcal_calendars');
export const gcal_connect = () => call<void>('gcal_connect');
export const gcal_connected = () => call<boolean>('gcal_connected');
/** The event record itself is the argument object. */
export const gcal_create_event = (event: GcalEventInput) =>
  call<unknown>('gcal_create_event', { ...event } as Record<string, unknown>);
export const gcal_delete_event = (calendarId: string, eventId: string) =>
  call<void>('gcal_delete_event', { calendarId, eventId });
export const gcal_disconnect = () => call<void>('gcal_disconnect');
export const gcal_event_guests = (calendarId: string, eventId: string) =>
  call<GcalGuest[]>('gcal_event_guests', { calendarId, eventId });
export const gcal_rsvp = (calendarId: string, eventId: string, response: 'accepted' | 'tentative' | 'declined') =>
  call<void>('gcal_rsvp', { calendarId, eventId, response });
export const gcal_sync = () => call<unknown>('gcal_sync');
export const gcal_update_event = (event: GcalEventUpdate) =>
  call<unknown>('gcal_update_event', { ...event } as Record<string, unknown>);
export const import_ics = (content: string) => call<number>('import_ics', { content });
export const import_thunderbird_calendar = () => call<number>('import_thunderbird_calendar');
export const list_events = (fromTs: Ts, toTs: Ts) => call<EventDto[]>('list_events', { fromTs, toTs });
export const list_calendars = () => call<CalendarListDto[]>('list_calendars');
export const message_invite = (accountId: Id, folder: string, uid: number) =>
  call<InviteInfo | null>('message_invite', ref3(accountId, folder, uid));
export const push_local_events_to_google = (dryRun: boolean) =>
  call<number>('push_local_events_to_google', { dryRun });
export const rsvp_invite = (accountId: Id, folder: string, uid: number, decision: 'accept' | 'tentative' | 'decline') =>
  call<void>('rsvp_invite', { accountId, folder, uid, decision });
export const sync_email_invites = () => call<number>('sync_email_invites');
export const update_local_event = (id: Id, startTs: Ts, endTs: Ts) =>
  call<void>('update_local_event', { id, startTs, endTs });

// Joplin notes
export const joplin_connect = (token: string, port?: number | null) =>
  call<void>('joplin_connect', { token, port: opt(port) });
export const joplin_connected = () => call<boolean>('joplin_connected');
export const joplin_create_note = (title: string, body: string, parentId?: string | null) =>
  call<string>('joplin_create_note', { title, body, parentId: opt(parentId) });
export const joplin_disconnect = () => call<void>('joplin_disconnect');
export const joplin_folders = () => call<JoplinFolder[]>('joplin_folders');
export const joplin_note = (id: string) => call<JoplinNote>('joplin_note', { id });
export const joplin_notes = (folderId?: string | null) => call<JoplinNote[]>('joplin_notes', { folderId: opt(folderId) });
export const joplin_update_note = (id: string, title: string, body: string) =>
  call<void>('joplin_update_note', { id, title, body });

// App services
export const app_version = () => call<string>('app_version');
export const autostart_enabled = () => call<boolean>('autostart_enabled');
export const backup_folder = () => call<string | null>('backup_folder');
export const check_update = () => call<UpdateInfo | null>('check_update');
export const clear_backup_folder = () => call<void>('clear_backup_folder');
export const delete_rule = (id: Id) => call<void>('delete_rule', { id });
export const export_data = () => call<string>('export_data');
export const get_ooo = () => call<OooConfig>('get_ooo');
export const get_pinned_file = (id: Id) => call<AttachmentInput>('get_pinned_file', { id });
export const get_setting = (key: string) => call<string | null>('get_setting', { key });
export const install_update = () => call<void>('install_update');
export const is_store_build = () => call<boolean>('is_store_build');
export const list_rules = () => call<RuleDto[]>('list_rules');
export const mcp_set_send_enabled = (enabled: boolean) => call<void>('mcp_set_send_enabled', { enabled });
export const notify = (title: string, body: string) => call<void>('notify', { title, body });
export const ooo_clear_recipients = () => call<void>('ooo_clear_recipients');
export const ooo_recipients = (limit = 200) => call<OooSentDto[]>('ooo_recipients', { limit });
export const open_external = (url: string) => call<void>('open_external', { url });
export const pick_backup = () => call<BackupInfo | null>('pick_backup');
export const pick_backup_folder = () => call<string | null>('pick_backup_folder');
export const relaunch = () => call<void>('relaunch');
export const save_diagnostics = () => call<string>('save_diagnostics');
export const save_rule = (input: RuleInput) => call<void>('save_rule', { input });
export const send_diagnostics = (email: string, note: string) => call<void>('send_diagnostics', { email, note });
export const set_autostart = (on: boolean) => call<void>('set_autostart', { on });
export const set_ooo = (config: OooConfig) => call<void>('set_ooo', { config });
export const set_setting = (key: string, value: string) => call<void>('set_setting', { key, value });
export const set_taskbar_badge = (count: number | null) => call<void>('set_taskbar_badge', { count });
export const stage_restore = (path: string) => call<void>('stage_restore', { path });
export const taveno_quit = () => call<void>('taveno_quit');
export const taveno_restart = () => call<void>('taveno_restart');
export const unpin_file = (id: Id) => call<void>('unpin_file', { id });
