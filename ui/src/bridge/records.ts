// Records exchanged with the backend, with the fields the page reads.

export interface AccountDto {
  id: number;
  name: string;
  email: string;
  imap_host: string;
  unread: number;
}
export interface FolderInfoDto {
  name: string;
  kind: string | null;
  total: number;
  unread: number;
}
export interface MessageDto {
  id: number;
  account_id: number;
  folder: string;
  uid: number;
  message_id: string;
  name: string;
  from_addr: string;
  subject: string;
  snippet: string;
  date_ts: number;
  seen: boolean | number;
  flagged: boolean | number;
  answered: boolean | number;
  has_attach: boolean | number;
  body_text: string | null;
  body_html: string | null;
  to_addrs: string;
  cc: string;
  thread_key: string;
  thread_count: number;
  unsubscribe: string | null;
  invite: boolean;
  attachments_meta: string | null;
}
/** A message put away until a time; the backend brings it back to the inbox then. */
export interface SnoozedDto {
  id: number;
  account_id: number;
  folder: string;
  uid: number;
  until_ts: number;
  subject: string;
  from_name: string;
}
export interface MsgRef {
  account_id: number;
  folder: string;
  uid: number;
}
export interface AttachmentInput {
  filename: string;
  mime: string;
  data_b64: string;
}
export interface SendInput {
  account_id: number;
  to: string;
  cc: string | null;
  bcc: string | null;
  subject: string;
  body: string;
  html: string | null;
  in_reply_to: string | null;
  attachments: AttachmentInput[];
  from_alias: string | null;
}
export interface DraftInput {
  id: number | null;
  account_id: number;
  to: string;
  cc: string | null;
  bcc: string | null;
  subject: string;
  body: string;
  html: string | null;
  in_reply_to: string | null;
  attachments: AttachmentInput[];
}
export interface AccountInput {
  name: string;
  email: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  password: string;
}
export interface AccountUpdate {
  name: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  password: string | null;
  caldav_url: string | null;
  caldav_user: string | null;
  caldav_pass: string | null;
}
export interface AliasDto {
  id: number | null;
  account_id: number;
  email: string;
  name: string;
}
export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}
export interface ChatRequest {
  provider: string;
  model: string;
  messages: ChatMessage[];
  temperature?: number;
  maxTokens?: number;
  feature?: string;
  agentId?: string | null;
}
export interface ChatResponse {
  text: string;
  inputTokens: number;
  outputTokens: number;
}
export interface MemoryIn {
  category: string;
  subject: string;
  text: string;
  source: string;
}
export interface MemoryDto {
  id: number;
  category: string;
  subject: string;
  text: string;
  source: string;
}
export interface VoiceExample {
  to: string;
  subject: string;
  body: string;
}
/** The learned writing voice; keys the model adds beyond these stay in the stored JSON. */
export interface VoiceProfile {
  style: string;
  greeting?: string;
  sign_off?: string;
  guidelines?: string[];
  examples?: VoiceExample[];
  count?: number;
  corrections?: number;
  trained_at?: number;
  [key: string]: unknown;
}
export interface SentSample {
  to_addr: string;
  subject: string;
  body: string;
}
export interface CorrectionDto {
  kind: string;
  prompt: string;
  draft: string;
  final_text: string;
}
export interface MoxelStats {
  drafts: number;
  edited: number;
  recent_score: number;
  prev_score: number;
  avg_score: number;
  target_score: number;
}
export interface EmailVerdictDto {
  account_id: number;
  folder: string;
  uid: number;
  verdict: string;
}
export interface TouchIn {
  step: number;
  day_offset: number;
  subject: string;
  body: string;
}
export interface LeadInput {
  email: string;
  name: string;
  company: string;
}
export interface SaveSignature {
  id: number | null;
  account_id: number | null;
  lang: string;
  name: string;
  html: string;
}
export interface MoxelDraftInput {
  account_id: number;
  kind: 'reply' | 'compose';
  provider: string;
  model: string;
  prompt: string;
  thread_text: string;
  draft_text: string;
}
export interface RuleInput {
  id: number | null;
  name: string;
  enabled: boolean;
  match_field: string;
  match_op: string;
  match_value: string;
  action: string;
  action_arg: string;
}
export interface OooConfig {
  on: boolean;
  subject: string;
  body: string;
  start: number;
  end: number;
  accounts: number[];
  cooldownDays: number;
}
export interface GcalEventInput {
  calendarId: string;
  summary: string;
  description: string;
  location: string;
  startTs: number;
  endTs: number;
  attendees: string[];
  addMeet: boolean;
  colorId: string;
  allDay: boolean;
}
export interface GcalEventUpdate extends GcalEventInput {
  eventId: string;
}
export interface SearchOptions {
  offset?: number;
  direction?: 'all' | 'received' | 'sent';
  wholeWord?: boolean;
}
/** One account as its editor loads it; no password is ever sent to the page. */
export interface AccountDetail {
  name: string;
  email: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  caldav_url: string | null;
  caldav_user: string | null;
}
export interface AccountStat {
  account_id: number;
  inbox_total: number;
  unread: number;
  sent_total: number;
  received_7d: number;
  sent_7d: number;
}
/** The relay's try of a mailbox's server from outside; none when it has not tried. */
export interface MailboxProbe {
  probe: { ok: boolean; checked_at: number } | null;
}
/** Mail servers found for an address by autoconfiguration or DNS. */
export interface DiscoveredServers {
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
}
export interface TouchDto {
  id: number;
  step: number;
  day_offset: number;
  subject: string;
  body: string;
  status: string;
  send_at: number | null;
  sent_at: number | null;
  sent_from: string | null;
  last_error: string | null;
  attempted_from: string | null;
  attempts: number;
  retry_after: number;
}
export interface SequenceDto {
  id: number;
  lead_id: number;
  lead_name: string;
  lead_email: string;
  lead_company: string;
  pathway: string;
  status: string;
  created_at: number;
  bounce_kind: string | null;
  outcome: string | null;
  agent_id: string | null;
  answered_at: number | null;
  runs: number;
  stop_reason: string | null;
  touches: TouchDto[];
}
/** The fields every form of a stored draft carries. */
export interface DraftHead {
  id: number;
  account_id: number | null;
  to: string;
  cc: string | null;
  bcc: string | null;
  subject: string;
  body: string;
  html: string | null;
  in_reply_to: string | null;
  updated_at: number;
}
/** A draft without its attachment data, for opening it at once. */
export interface DraftText extends DraftHead {
  /** Names and sizes of the stored attachments, without their data. */
  attachments: unknown[];
  attach_count: number;
}
export interface DraftFull extends DraftHead {
  attachments: AttachmentInput[];
}
export interface DraftListItem {
  id: number;
  account_id: number | null;
  to: string;
  subject: string;
  snippet: string;
  attach_count: number;
  updated_at: number;
}
export interface SignatureDto {
  id: number;
  account_id: number | null;
  lang: string;
  name: string;
  html: string;
  is_default: boolean | number;
}
export interface PinnedFileDto {
  id: number;
  filename: string;
  mime: string;
  size: number;
  added_by: string;
}
export interface TemplateDto {
  id: number;
  name: string;
  subject: string;
  body: string;
}
export interface OutboxDto {
  id: number;
  account_id: number;
  to_addrs: string;
  subject: string;
  send_at: number;
  status: 'pending' | 'sending' | 'failed' | 'held';
  error: string | null;
  attach_count: number;
}
/** Someone the user corresponds with, most active first. */
export interface PersonDto {
  email: string;
  name: string;
  count: number;
  last_ts: number;
}
export interface ContactListDto {
  id: number;
  name: string;
  count: number;
}
export interface ListMemberDto {
  email: string;
  name: string;
}
/** One attachment of a message as the mail server holds it. */
export interface FetchedAttachment {
  filename: string;
  mime: string;
  size: number;
  data_b64: string;
}
/** A meeting invitation found in a message. */
export interface InviteInfo {
  summary: string;
  organizer: string;
}

// ---- the desk's care of itself, MCP and the engine link ----
export interface UpdateInfo {
  version: string;
  notes: string;
  date: string;
}
export interface BackupInfo {
  path: string;
  fileName: string;
  sizeMb: number;
  messages: number;
  accounts: number;
  leads: number;
  /** Unix seconds, or null when the backup holds no mail. */
  newestMessage: number | null;
}
export interface RelayStatus {
  enabled: boolean;
  state: string;
  connected_at: number | null;
  last_request: number | null;
}
export interface McpClient {
  id: string;
  name: string;
  installed: boolean;
  written: boolean;
  config_path: string;
  install_from: string;
  command: string | null;
  snippet: string;
  skill_path: string | null;
  skill_written: boolean;
}
export interface McpStatus {
  running: boolean;
  enabled: boolean;
  send_enabled: boolean;
  mark_enabled: boolean;
  last_request: number | null;
  last_send: number | null;
  voice_learned: boolean;
  relay: RelayStatus;
  clients: McpClient[];
}
export interface McpConnectAll {
  connected: string[];
  not_installed: string[];
  failed: [string, string][];
}
export interface ReadChangeRow {
  id: number;
  at: number;
  seen: boolean;
  reason: string;
  count: number;
  subjects: string[];
  undone: boolean;
  can_undo: boolean;
}
export interface EngineStatus {
  connected: boolean;
  email: string | null;
  problem: string | null;
  tool: string | null;
  waiting: number;
  recorded: number;
  gave_up: number;
}
/** Which vendor cloud projects are signed in, with their addresses. */
export interface TavenoState {
  agents: boolean;
  agents_email: string;
  engine: boolean;
  engine_email: string;
}
/** What one cloud sync pass did. */
export interface TavenoSyncResult {
  pulled: number;
  suppressed: number;
  promoted: number;
  statuses: number;
}
/** One research agent as the cloud reports it. */
export interface AgentCard {
  id: string;
  name: string;
  status: string;
  markets: string[];
  audience?: string;
  red_lines?: string[];
  material?: string;
  products?: string;
  news?: string;
  news_until?: string;
  languages?: string[];
  target: number;
  found: number;
  contacted: number;
  replied: number;
  contactable: number;
  emails: string[];
  researching: boolean;
  researched: number | null;
  delivered: number | null;
}
/** One buyer an agent found. */
export interface BuyerCard {
  id: string;
  company: string;
  email: string;
  person: string;
  country: string;
  buyer_type: string;
  fit_reason: string;
  website: string;
  created_at: string;
  contact_status: string;
  mailbox: string;
  outreach_ready: boolean;
  released: boolean;
  status: string;
  pipeline_stage: string;
  suggested_name: string;
  suggested_role: string;
  suggested_email: string;
}
export interface WidenOption {
  label: string;
  rationale: string;
  field: string;
  add: string[];
  index?: number;
}
/** What an agent's brief could add when its week came up short. */
export interface WidenInfo {
  agent_name: string;
  target: number;
  got: number;
  found: number;
  no_address: number;
  reason: string;
  options: WidenOption[];
}
/** The triage of one unread to-do: "fyi" for automated senders and ones the user usually skips. */
export interface TriageDto {
  id: number;
  label: 'todo' | 'fyi';
  reason: string;
}
/** A reply prepared in the background for one message, kept until it is used or the mail goes. */
export interface AutoDraftDto {
  account_id: number;
  folder: string;
  uid: number;
  draft_text: string;
  /** Unix seconds. */
  created_at: number;
}
export interface ContactHistoryDto {
  email: string;
  sent_count: number;
  last_sent_ts: number;
  received_count: number;
  last_received_ts: number;
}
/** One lead of the desk. */
export interface LeadDto {
  id: number;
  email: string;
  name: string;
  company: string;
  pathway: string;
  status: string;
  source: string;
  notes: string;
  created_at: number;
  agent_draft: string | null;
  agent_fit: string | null;
  agent_qualification: string | null;
  replied_at: number | null;
  answered_at: number | null;
  follow_up_at: number | null;
  outcome: string | null;
  country: string | null;
  agent_id: string | null;
}
/** One stored calendar event, Unix seconds. */
export interface EventDto {
  id: number;
  summary: string;
  start_ts: number;
  end_ts: number;
  location: string | null;
  calendar: string | null;
  all_day: boolean;
  color: string | null;
  account_id: number | null;
  uid: string | null;
  cal_url: string | null;
  description: string | null;
  meet_url: string | null;
  event_color: string | null;
  reminders: string | null;
}
/** A writable Google calendar. */
export interface CalendarDto {
  url: string;
  name: string;
  color: string | null;
  account_id: number | null;
}
/** Every stored calendar, writable or not, with why its last sync could not read its events. */
export interface CalendarListDto {
  url: string;
  name: string;
  color: string;
  account_id: number | null;
  writable: boolean;
  /** Empty when the last sync read its events. */
  sync_error: string;
  /** What the desk left out of the last read (a bound on events at once); empty when nothing. */
  sync_note: string;
}
export interface GcalGuest {
  email: string;
  name: string;
  response: string;
  organizer: boolean;
  self: boolean;
}
export interface JoplinFolder {
  id: string;
  title: string;
  parent_id: string;
}
export interface JoplinNote {
  id: string;
  title: string;
  parent_id: string;
  updated_time: number;
  body?: string;
}
export interface RuleDto extends RuleInput {
  id: number;
}
export interface OooSentDto {
  to_addr: string;
  account_id: number;
  sent_at: number;
}
/** One playbook (route to market); `agent_id` is absent for a shared one. */
export interface PathwayDto {
  key: string;
  label: string;
  description: string;
  sort: number;
  agent_id?: string | null;
}
/** What folding every agent's routes into one playbook did. */
export interface CollapseReport {
  agents_collapsed: number;
  routes_removed: number;
  leads_moved: number;
  touches_backed_up: number;
  /** Per agent: "<agent>:<kept key>", with " (already one)" when it had only that one. */
  kept: string[];
}
/** One numbered outreach template of a playbook. */
export interface TemplateDto2 {
  pathway_key: string;
  step: number;
  day_offset: number;
  subject: string;
  body: string;
  agent_id?: string | null;
}
/** One draft of a send batch an outside AI client asked for. */
export interface BatchItem {
  draft_id: number;
  /** "pending", "sent", "skipped" or "dropped". */
  state: string;
  reason: string | null;
  recipient: string;
  subject: string;
  first_line: string | null;
  mailbox: string | null;
  message_id: string | null;
  sent_at: number | null;
  bounced_at: number | null;
}
/** A send batch: waiting for approval, sending, paused, or closed in the last week. */
export interface Batch {
  id: number;
  label: string;
  /** "awaiting", "approved", "paused", "cancelled" or "done". */
  state: string;
  max_per_day: number;
  start_at: number | null;
  created_at: number;
  requested_by: string | null;
  approved_at: number | null;
  approved_by: string | null;
  next_send_at: number | null;
  items: BatchItem[];
}
/** A sending mailbox held back because too many of its recent buyers bounced. */
export interface BouncePause {
  address: string;
  conversations: number;
  bounced: number;
}
/** What the desk reads from a buyer's reply; an empty outcome means none. */
export interface ReplyPlan {
  outcome: string | null;
  when: number | null;
  quote: string;
  summary: string;
}
