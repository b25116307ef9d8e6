// The vendor cloud sign-in and the cloud sync pass as the page drives them: the one copy of
// which projects are signed in, the sign-in form, the busy flag that sign-in and sync share,
// and when a pass runs, what it tells the user and what it reloads.
import { signal } from '@preact/signals';
import { taveno_connect, taveno_disconnect, taveno_status, taveno_sync } from '../bridge/commands';
import { AGENTS_PROJECT_URL, AGENTS_PUBLISHABLE_KEY, ENGINE_PROJECT_URL, ENGINE_PUBLISHABLE_KEY } from '../bridge/build_settings';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import type { AgentCard, LeadDto, SequenceDto, TavenoState, TavenoSyncResult } from '../bridge/records';
import { sleep } from '../lib/clock';
import { plural } from '../lib/plural';
import { show_toast } from '../shell/navigation';
import { seams } from '../shell/seams';
import { leads, load_leads, sequences } from '../outreach/store';
import { owning_agent } from './ownership';

export type CloudKind = 'agents' | 'engine';

export const NOT_SIGNED_IN: TavenoState = { agents: false, agents_email: '', engine: false, engine_email: '' };
export const cloud_state = signal<TavenoState>(NOT_SIGNED_IN);
export const form_kind = signal<CloudKind | null>(null);
export const form_email = signal('');
export const form_password = signal('');
/** One flag for sign-in and sync: while set no pass starts and every Sign in and Sync now waits. */
export const cloud_busy = signal(false);
let failures = 0;

/** Hooks the agent screens give the sync pass: the quiet reload of an open agent's buyers. */
export const after_sync = { reload_open_buyers: async (): Promise<void> => {} };

export const RETRY_WAITS = [2000, 5000] as const;
export const RESTART_SENTENCE = ' You do not need to restart TavenoDesk: press Sign in again.';

/** What a failed attempt leads to: another try after a wait, or the final 9 s message. */
export function sign_in_retry(text: string, attempt: number): { retry_after: number; toast: string } | { retry_after: null; toast: string } {
  const unreachable = text.includes("Couldn't reach");
  if (unreachable && attempt < 2) return { retry_after: RETRY_WAITS[attempt], toast: text + ' Trying again…' };
  return { retry_after: null, toast: unreachable ? text + RESTART_SENTENCE : text };
}

export function project_of(kind: CloudKind): { url: string; key: string } {
  return kind === 'agents'
    ? { url: AGENTS_PROJECT_URL, key: AGENTS_PUBLISHABLE_KEY }
    : { url: ENGINE_PROJECT_URL, key: ENGINE_PUBLISHABLE_KEY };
}

export async function refresh_cloud_status(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const st = await taveno_status();
    if (st && typeof st === 'object')
      cloud_state.value = {
        agents: st.agents === true,
        agents_email: typeof st.agents_email === 'string' ? st.agents_email : '',
        engine: st.engine === true,
        engine_email: typeof st.engine_email === 'string' ? st.engine_email : '',
      };
  } catch {
    // the last known status stays on screen
  }
}

export function open_sign_in(kind: CloudKind): void {
  form_kind.value = kind;
}

export function cancel_sign_in(): void {
  form_kind.value = null;
  form_password.value = '';
}

export async function cloud_sign_in(kind: CloudKind): Promise<void> {
  const email = form_email.value.trim();
  const password = form_password.value;
  if (!email || !password) {
    show_toast('err', 'Enter your email and password.');
    return;
  }
  if (cloud_busy.value) return;
  cloud_busy.value = true;
  let signed_in = false;
  try {
    const { url, key } = project_of(kind);
    for (let attempt = 0; ; attempt++) {
      try {
        await taveno_connect(kind, url, key, email, password);
        break;
      } catch (e) {
        const next = sign_in_retry(error_text(e), attempt);
        if (next.retry_after == null) {
          show_toast('err', next.toast, 9000);
          return;
        }
        show_toast('err', next.toast, next.retry_after);
        await sleep(next.retry_after);
      }
    }
    form_password.value = '';
    form_email.value = '';
    form_kind.value = null;
    await refresh_cloud_status();
    show_toast('ok', (kind === 'agents' ? 'Signed in to TavenoDesk' : 'Connected to TavenoEngine') + ' ✓');
    signed_in = true;
  } catch (e) {
    show_toast('err', error_text(e), 9000);
  } finally {
    cloud_busy.value = false;
  }
  if (signed_in) await run_cloud_sync(false);
}

export async function cloud_sign_out(kind: CloudKind): Promise<void> {
  try {
    await taveno_disconnect(kind);
    await refresh_cloud_status();
    show_toast('ok', 'Disconnected.');
  } catch (e) {
    show_toast('err', String(e));
  }
}

/** "Synced ✓, 1 new lead from your agents · 2 skipped (do-not-contact) · …." */
export function sync_toast_text(r: TavenoSyncResult): string {
  const parts = [`${r.pulled} new ${plural(r.pulled, 'lead', 'leads')} from your agents`];
  if (r.suppressed) parts.push(`${r.suppressed} skipped (do-not-contact)`);
  if (r.promoted) parts.push(`${r.promoted} qualified → TavenoEngine`);
  if (r.statuses) parts.push(`${r.statuses} status ${plural(r.statuses, 'update', 'updates')}`);
  return `Synced ✓, ${parts.join(' · ')}.`;
}

export const sync_log_line = (r: TavenoSyncResult, background: boolean) =>
  `taveno_sync: pulled=${r.pulled} suppressed=${r.suppressed} promoted=${r.promoted} statuses=${r.statuses}` +
  (background ? ' (background)' : '');

export const sync_failure_line = (count: number, text: string, background: boolean) =>
  `taveno_sync failed (attempt ${count}): ${text}` + (background && count < 3 ? ', will retry in 15 minutes (expected)' : '');

const count_of = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.trunc(v) : 0);

export async function run_cloud_sync(background: boolean): Promise<void> {
  if (cloud_busy.value) return;
  const st = cloud_state.value;
  if (!st.agents && !st.engine) return;
  cloud_busy.value = true;
  try {
    const raw = (await taveno_sync()) as Partial<TavenoSyncResult> | null;
    const r: TavenoSyncResult = {
      pulled: count_of(raw?.pulled),
      suppressed: count_of(raw?.suppressed),
      promoted: count_of(raw?.promoted),
      statuses: count_of(raw?.statuses),
    };
    await load_leads();
    await after_sync.reload_open_buyers();
    if (r.pulled > 0) {
      const n = waiting_lead_count(leads.value, sequences.value);
      if (n > 0) {
        seams.post_notice(waiting_notice(n));
        void seams.notify_when_away(
          `${n} ${plural(n, 'buyer', 'buyers')} waiting for you`,
          'Your agents found them and they are ready to write to. Nothing is sent until you say so.',
        );
      }
    }
    await client_log(sync_log_line(r, background));
    if (!(background && r.pulled === 0)) show_toast('ok', sync_toast_text(r), 8000);
    failures = 0;
  } catch (e) {
    failures += 1;
    const text = error_text(e);
    await client_log(sync_failure_line(failures, text, background));
    if (!background) show_toast('err', text, 9000);
  } finally {
    cloud_busy.value = false;
  }
}

/** The failure count back to nothing (tests, a fresh page). */
export function reset_cloud(): void {
  failures = 0;
  cloud_state.value = NOT_SIGNED_IN;
  cloud_busy.value = false;
  form_kind.value = null;
  form_email.value = '';
  form_password.value = '';
}

export const waiting_notice = (n: number) => ({
  id: `leads-waiting-${n}`,
  kind: 'leads',
  title: `${n} approved ${plural(n, 'buyer', 'buyers')} ready to write to`,
  body: 'Open the agent that found them and draft their sequences. Nothing sends until you say so.',
  action_label: 'See who is waiting',
  action: 'buyers-waiting',
});

export type LeadState =
  | 'Bounced'
  | 'Interested'
  | 'Not now'
  | 'Never contact again'
  | 'Archived'
  | 'Replied'
  | 'Paused'
  | 'Finished'
  | 'Stopped'
  | 'In sequence'
  | 'Drafted'
  | 'To review';

const WAITING: readonly LeadState[] = ['Interested', 'Replied', 'To review', 'Drafted'];

/** A lead's state from its sequence and its own outcome: the first that holds. */
export function waiting_lead_state(lead: Pick<LeadDto, 'outcome' | 'status'>, seq: Pick<SequenceDto, 'status'> | null): LeadState {
  if (seq?.status === 'bounced') return 'Bounced';
  switch (lead.outcome) {
    case 'interested':
      return 'Interested';
    case 'not_now':
      return 'Not now';
    case 'not_interested':
      return 'Never contact again';
    case 'archived':
      return 'Archived';
  }
  if (seq?.status === 'replied') return 'Replied';
  if (seq?.status === 'paused') return 'Paused';
  if (seq?.status === 'done') return 'Finished';
  if (seq?.status === 'stopped') return 'Stopped';
  if (seq && (seq.status === 'active' || lead.status === 'in_sequence')) return 'In sequence';
  if (seq?.status === 'draft') return 'Drafted';
  return 'To review';
}

function sequence_lookup(seqs: readonly SequenceDto[]): (email: string) => SequenceDto | null {
  const by = new Map<string, SequenceDto>();
  for (const s of seqs) {
    const k = (s.lead_email ?? '').trim().toLowerCase();
    if (k && !by.has(k)) by.set(k, s);
  }
  return (email) => by.get((email ?? '').trim().toLowerCase()) ?? null;
}

function waiting_leads(list: readonly LeadDto[], seqs: readonly SequenceDto[]): LeadDto[] {
  const seq_of = sequence_lookup(seqs);
  return list.filter((l) => WAITING.includes(waiting_lead_state(l, seq_of(l.email))));
}

export const waiting_lead_count = (list: readonly LeadDto[], seqs: readonly SequenceDto[]) => waiting_leads(list, seqs).length;

/** The agents owning the waiting leads (none stands for a lead no agent owns). */
export function waiting_lead_agents(list: readonly LeadDto[], seqs: readonly SequenceDto[], cards: readonly AgentCard[]): (string | null)[] {
  const out = new Set<string | null>();
  for (const l of waiting_leads(list, seqs)) out.add(owning_agent(cards, l.agent_id, l.email)?.id ?? null);
  return [...out];
}
