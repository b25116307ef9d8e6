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
