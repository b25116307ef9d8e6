// Records of the outreach screens' stand-in answers, as the backend sends them: an agent's card,
// a lead, a sequence with its touches, and a pathway's template. Both the browser screen tests and
// the unit tests build them here; each test overrides only the fields its case turns on.

export const agent_card = (over = {}) => ({
  id: 'a1',
  name: 'Harbour Oils',
  status: 'active',
  markets: [],
  target: 0,
  found: 0,
  contacted: 0,
  replied: 0,
  contactable: 0,
  emails: [],
  researching: false,
  researched: 0,
  delivered: 0,
  ...over,
});

/** A buyer an agent found, checked and released to the desk. */
export const buyer_card = (over = {}) => ({
  id: 'b1',
  company: 'Cave du Rhône',
  email: 'achat@cave.test',
  person: '',
  country: 'FR',
  buyer_type: 'wine shop',
  fit_reason: 'Sells natural wine',
  website: 'cave.test',
  created_at: '2026-01-10T09:00:00Z',
  contact_status: 'verified',
  mailbox: 'deliverable',
  outreach_ready: true,
  released: true,
  status: 'client_approved',
  pipeline_stage: '',
  suggested_name: '',
  suggested_role: '',
  suggested_email: '',
  ...over,
});

/** A lead the agent found and nobody has written to yet. */
export const lead = (id, over = {}) => ({
  id,
  email: `b${id}@shop.test`,
  name: '',
  company: '',
  pathway: 'general',
  status: 'new',
  source: 'taveno',
  notes: '',
  created_at: 0,
  agent_draft: null,
  agent_fit: null,
  agent_qualification: null,
  replied_at: null,
  answered_at: null,
  follow_up_at: null,
  outcome: null,
  country: null,
  agent_id: 'a1',
  ...over,
});

/** One email of a sequence, not yet sent. */
export const touch = (id, step, over = {}) => ({
  id,
  step,
  day_offset: 0,
  subject: `Subject ${step}`,
  body: `Body ${step}`,
  status: 'pending',
  send_at: null,
  sent_at: null,
  sent_from: null,
  last_error: null,
  attempted_from: null,
  attempts: 0,
  retry_after: 0,
  ...over,
});

/** A sequence written for lead `id` unless `lead_id` says otherwise; its touches are given. */
export const sequence = (id, over = {}) => ({
  id,
  lead_id: id,
  lead_name: `Buyer ${id}`,
  lead_email: `b${id}@shop.test`,
  lead_company: `Shop ${id}`,
  pathway: 'general',
  status: 'draft',
  created_at: id,
  bounce_kind: null,
  outcome: null,
  agent_id: 'a1',
  answered_at: null,
  runs: 1,
  stop_reason: null,
  touches: [],
  ...over,
});

/** One step of the general pathway's copy. */
export const template = (step, over = {}) => ({
  pathway_key: 'general',
  step,
  day_offset: (step - 1) * 4,
  subject: `Subject ${step}`,
  body: `Copy ${step}`,
  agent_id: 'a1',
  ...over,
});

export const ACCOUNTS = [{ id: 1, name: 'Work', email: 'me@work.test', imap_host: 'imap.work.test', unread: 0 }];
export const EMPTY_MAIL = { list_conversations: [], list_messages: [], count_inbox_unread: 0, folder_counts: [], spam_local_count: 0 };
export const SIGNED_IN = { agents: true, agents_email: 'me@shop.test', engine: false, engine_email: '' };

/** The answers an agents screen starts from: an empty mailbox on `accounts`, signed in to the agents cloud. */
export const desk_answers = (accounts = ACCOUNTS) => ({
  ...EMPTY_MAIL,
  list_accounts: accounts,
  autostart_enabled: false,
  taveno_status: SIGNED_IN,
  taveno_sync: { pulled: 0, suppressed: 0, promoted: 0, statuses: 0 },
});
