// One agent's Tuning tab: who it writes as, what it knows, how fast it sends, its news and files,
// and how its sequences are doing. An agent's settings are read when it opens; an answer counts
// only while that agent is still open and it is the newest read, so a slow read of one agent
// never fills (and is never saved under) another.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import {
  get_setting,
  list_outreach_templates,
  list_pathways,
  pin_file,
  set_setting,
  taveno_set_news,
  unpin_file,
} from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { AgentCard, PinnedFileDto } from '../bridge/records';
import { K, family, read_agent_files } from '../bridge/stored_keys';
import { clock, type TimerHandle } from '../lib/clock';
import { plural } from '../lib/plural';
import { sequences } from '../outreach/store';
import { show_toast } from '../shell/navigation';
import { provide, seams } from '../shell/seams';
import { shell } from '../shell/state';
import { load_agent_files } from './agent_files';
import { cap_field_changed, daily_cap } from './daily_cap';
import { agent_file_fits, emails_per_buyer, file_size_text, local_date, news_in_force } from './identity';
import { load_agent_cards, open_workspace_for } from './ops';
import * as st from './state';

const SAVED_MS = 2200;
const NEWS_DAYS = 42;

export type TuningField = 'outreach_from' | 'handoff_from' | 'booking_link' | 'known_facts' | 'brand_profile';
const EMPTY: Record<TuningField, string> = { outreach_from: '', handoff_from: '', booking_link: '', known_facts: '', brand_profile: '' };

export const tuning = {
  /** The agent whose values the fields hold; null while its reads are out. */
  loaded_for: signal<string | null>(null),
  fields: signal<Record<TuningField, string>>({ ...EMPTY }),
  /** The agent's own business text, apart from the general fallback shown in the field. */
  own_business: signal(''),
  general: signal<{ outreach_from: string; handoff_from: string }>({ outreach_from: '', handoff_from: '' }),
  saved: signal<TuningField | null>(null),
  files: signal<PinnedFileDto[]>([]),
  adding: signal(false),
  news: signal<{ agent_id: string; text: string; until: string; saving: boolean; error: string } | null>(null),
  dismissing: signal(false),
  fold_open: signal(false),
  /** The older per-pathway values of this agent, key → non-empty trimmed value; read only. */
  routes: signal<Record<string, string>>({}),
  /** Emails each buyer gets from this agent's playbook; 3 until its playbooks are read. */
  per_buyer: signal(3),
};

let load_gen = 0;
const is_current = (gen: number, agent_id: string) => gen === load_gen && st.open_agent_card.value?.id === agent_id;

async function read(key: string): Promise<string> {
  try {
    return (await get_setting(key)) ?? '';
  } catch {
    return '';
  }
}

export async function load_agent_settings(agent_id: string): Promise<void> {
  const gen = ++load_gen;
  tuning.loaded_for.value = null;
  tuning.fields.value = { ...EMPTY };
  tuning.own_business.value = '';
  tuning.files.value = [];
  tuning.news.value = null;
  if (!is_desktop()) return;
  const [from, handoff, link, facts, business, g_from, g_handoff, g_link, g_facts, g_business] = await Promise.all([
    read(family.outreach_from(agent_id)),
    read(family.handoff_from(agent_id)),
    read(family.booking_link(agent_id)),
    read(family.known_facts(agent_id)),
    read(family.brand_profile(agent_id)),
    read(K.outreach_from),
    read(K.handoff_from),
    read(K.booking_link),
    read(K.known_facts),
    read(K.brand_profile),
  ]);
  const [files, per_buyer] = await Promise.all([load_agent_files(agent_id), load_emails_per_buyer(agent_id)]);
  if (!is_current(gen, agent_id)) return;
  tuning.per_buyer.value = per_buyer;
  tuning.general.value = { outreach_from: g_from.trim(), handoff_from: g_handoff.trim() };
  tuning.fields.value = {
    outreach_from: from.trim(),
    handoff_from: handoff.trim(),
    booking_link: link.trim() ? link : g_link,
    known_facts: facts.trim() ? facts : g_facts,
    brand_profile: business.trim() ? business : g_business,
  };
  tuning.own_business.value = business;
  tuning.files.value = files;
  tuning.loaded_for.value = agent_id;
}

const ROUTE_KEYS = ['outreach_from', 'handoff_from', 'booking_link', 'known_facts'] as const;

/** Reads the per-pathway values of every pathway for the four identity keys; runs when the tab opens. */
export async function load_route_settings(agent_id: string): Promise<void> {
  if (!is_desktop()) return;
  let keys: string[] = [];
  try {
    keys = (await list_pathways()).map((p) => p.key);
  } catch {
    keys = [];
  }
  const names = keys.flatMap((p) => ROUTE_KEYS.map((k) => family.route(k, agent_id, p)));
  const values = await Promise.all(names.map(read));
  if (st.open_agent_card.value?.id !== agent_id) return;
  const routes: Record<string, string> = {};
  names.forEach((name, i) => {
    const v = values[i].trim();
    if (v) routes[name] = v;
  });
  tuning.routes.value = routes;
}

/** The template count of the agent's first pathway with templates (its own first, then the general ones), else 3. */
async function load_emails_per_buyer(agent_id: string): Promise<number> {
  try {
    const [pathways, templates] = await Promise.all([list_pathways(), list_outreach_templates()]);
    const own = (p: { agent_id?: string | null }) => (p.agent_id ?? null) === agent_id;
    const general = (p: { agent_id?: string | null }) => (p.agent_id ?? null) === null;
    const ordered = [...pathways.filter(own), ...pathways.filter(general)].sort((a, b) => Number(general(a)) - Number(general(b)) || a.sort - b.sort);
    const counts: Record<string, number> = {};
    for (const p of ordered) {
      const mine = own(p);
      counts[p.key] = templates.filter((t) => t.pathway_key === p.key && (mine ? own(t) : general(t))).length;
    }
    return emails_per_buyer(
      ordered.map((p) => p.key),
      counts,
    );
  } catch {
    return 3;
  }
}

let saved_timer: TimerHandle | null = null;

export async function save_agent_setting(field: TuningField, agent_id: string, value: string): Promise<void> {
  if (tuning.loaded_for.value !== agent_id) return;
  tuning.fields.value = { ...tuning.fields.value, [field]: value };
  if (field === 'brand_profile') tuning.own_business.value = value;
  try {
    await set_setting(`${field}:${agent_id}`, value);
  } catch (e) {
    show_toast('err', "Couldn't save that: " + error_text(e));
    return;
  }
  if (saved_timer != null) clock().clear_timeout(saved_timer);
  tuning.saved.value = field;
  saved_timer = clock().set_timeout(() => {
    saved_timer = null;
    tuning.saved.value = null;
  }, SAVED_MS);
}

async function reload_files(agent_id: string): Promise<void> {
  const files = await load_agent_files(agent_id);
  if (st.open_agent_card.value?.id === agent_id) tuning.files.value = files;
}

function read_base64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error?.message ?? 'the file could not be read');
    reader.readAsDataURL(file);
  });
}

export async function add_agent_file(agent_id: string, input: HTMLInputElement): Promise<void> {
  const file = input.files?.[0];
  input.value = '';
  if (!file || tuning.adding.value) return;
  if (!agent_file_fits(file.size)) {
    show_toast('err', "That file is over 10 MB. Buyers' mail servers often refuse attachments that size; send a smaller version.");
    return;
  }
  tuning.adding.value = true;
  try {
    const data = await read_base64(file);
    const id = await pin_file(file.name, file.type || 'application/octet-stream', data);
    const ids = read_agent_files(await get_setting(family.agent_files(agent_id)));
    await set_setting(family.agent_files(agent_id), JSON.stringify([...ids, id]));
    await reload_files(agent_id);
    show_toast('ok', `${file.name} is on this agent. It goes out with a reply when a buyer says yes.`, 6000);
  } catch (e) {
    show_toast('err', "Couldn't add that file: " + error_text(e));
  } finally {
    tuning.adding.value = false;
  }
}

export async function remove_agent_file(agent_id: string, id: number): Promise<void> {
  try {
    const ids = read_agent_files(await get_setting(family.agent_files(agent_id)));
    await set_setting(family.agent_files(agent_id), JSON.stringify(ids.filter((x) => x !== id)));
    await unpin_file(id);
    await reload_files(agent_id);
  } catch (e) {
    show_toast('err', "Couldn't remove that file: " + error_text(e));
  }
}

function days_ahead(n: number): string {
  const d = new Date(clock().now());
  return local_date(new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, 12).getTime());
}

export function open_news_editor(card: AgentCard): void {
  const now = clock().now();
  const in_force = news_in_force(card, now) !== '';
  tuning.news.value = {
    agent_id: card.id,
    text: card.news ?? '',
    until: in_force && card.news_until ? card.news_until : days_ahead(NEWS_DAYS),
    saving: false,
    error: '',
  };
}

export async function save_news(clear: boolean): Promise<void> {
  const ed = tuning.news.value;
  if (!ed || ed.saving) return;
  tuning.news.value = { ...ed, saving: true, error: '' };
  try {
    await taveno_set_news(ed.agent_id, clear ? '' : ed.text.trim(), clear ? '' : ed.until);
    await load_agent_cards(true);
    tuning.news.value = null;
    show_toast('ok', clear ? "News cleared. New emails won't mention it." : 'Saved. Emails written from now on may open on it, until its last day.');
  } catch (e) {
    if (tuning.news.value) tuning.news.value = { ...tuning.news.value, saving: false, error: error_text(e) };
  }
}

export async function dismiss_news(agent_id: string): Promise<void> {
  if (tuning.dismissing.value) return;
  tuning.dismissing.value = true;
  try {
    await taveno_set_news(agent_id, '', '');
    await load_agent_cards(true);
    show_toast('ok', "News dismissed. New emails won't mention it.");
  } catch (e) {
    show_toast('err', "Couldn't dismiss the news: " + error_text(e), 6000);
  } finally {
    tuning.dismissing.value = false;
  }
}

// ---- the tab ----

function Saved({ field }: { field: TuningField }) {
  return tuning.saved.value === field ? <span class="saved-mark" data-saved={field}>Saved ✓</span> : null;
}

function MailboxChoice({ card, field, label, main }: { card: AgentCard; field: 'outreach_from' | 'handoff_from'; label: string; main: string }) {
  const ready = tuning.loaded_for.value === card.id;
  const general = tuning.general.value[field];
  return (
    <label class="set-row">
      <span class="set-label">
        {label} <Saved field={field} />
      </span>
      <select
        name={field}
        disabled={!ready}
        value={tuning.fields.value[field]}
        onChange={(ev) => void save_agent_setting(field, card.id, ev.currentTarget.value)}
      >
        <option value="">{main + (general ? ` (${general})` : '')}</option>
        {shell.accounts.value.map((a) => (
          <option key={a.id} value={a.email}>
            {a.email}
          </option>
        ))}
      </select>
    </label>
  );
}

function BlurArea({ card, field, label, placeholder }: { card: AgentCard; field: TuningField; label: string; placeholder: string }) {
  const ready = tuning.loaded_for.value === card.id;
  return (
    <label class="set-row">
      <span class="set-label">
        {label} <Saved field={field} />
      </span>
      <textarea
        name={field}
        rows={4}
        disabled={!ready}
        placeholder={placeholder}
        value={tuning.fields.value[field]}
        onInput={(ev) => (tuning.fields.value = { ...tuning.fields.value, [field]: ev.currentTarget.value })}
        onChange={(ev) => void save_agent_setting(field, card.id, ev.currentTarget.value)}
      />
    </label>
  );
}

function NewsCard({ card }: { card: AgentCard }) {
  const ed = tuning.news.value;
  const now = clock().now();
  const text = (card.news ?? '').trim();
  if (ed && ed.agent_id === card.id) {
    return (
      <div class="tn-card" data-card="news">
        <h3>News it can mention</h3>
        <textarea
          name="news"
          rows={3}
          maxLength={600}
          placeholder="e.g. We exhibited at [the show] on [dates] and launched [the product]."
          value={ed.text}
          onInput={(ev) => (tuning.news.value = { ...ed, text: ev.currentTarget.value })}
        />
        <label class="set-row">
          <span class="set-label">Last day it may be used</span>
          <input
            type="date"
            name="news-until"
            min={local_date(now)}
            value={ed.until}
            onInput={(ev) => (tuning.news.value = { ...ed, until: ev.currentTarget.value })}
          />
        </label>
        <p class="set-hint">
          Write the date, not "last weekend": this line is used for weeks. Only what you write here is said, and the
          agent never claims a buyer was there.
        </p>
        {ed.error ? <p class="err-line">{ed.error}</p> : null}
        <div class="tn-actions">
          <button class="o-btn-ink" disabled={ed.saving || !ed.text.trim() || !ed.until} onClick={() => void save_news(false)}>
            {ed.saving ? 'Saving…' : 'Save'}
          </button>
          {text ? (
            <button class="o-btn-line" disabled={ed.saving} onClick={() => void save_news(true)}>
              Clear it
            </button>
          ) : null}
          <button class="o-btn-quiet" onClick={() => (tuning.news.value = null)}>
            Cancel
          </button>
        </div>
      </div>
    );
  }
  const in_force = news_in_force(card, now) !== '';
  return (
    <div class="tn-card" data-card="news">
      <h3>News it can mention</h3>
      {!text ? (
        <p class="set-hint">
          Nothing yet. A show you just stood at, a new harvest, stock just landed: one line here gives every new email,
          and every second run, a true reason to write now.
        </p>
      ) : in_force ? (
        <p>
          {text + ' '}
          <span class="set-hint">{`Used as a reason to write now, in new emails, until ${card.news_until}.`}</span>
        </p>
      ) : (
        <p>
          {text} <span class="set-hint">{`Its last day (${card.news_until}) has passed, so new emails no longer mention it.`}</span>
        </p>
      )}
      <div class="tn-actions">
        <button class="o-btn-line" onClick={() => open_news_editor(card)}>
          {text ? 'Change it' : 'Add news'}
        </button>
        {seams.tip('agent-news')}
        {text ? (
          <button class="o-btn-quiet" disabled={tuning.dismissing.value} onClick={() => void seams.dismiss_news(card.id)}>
            {tuning.dismissing.value ? 'Dismissing…' : 'Dismiss'}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function SequenceFigures({ card }: { card: AgentCard }) {
  const emails = new Set((st.buyers.value ?? []).map((b) => (b.email ?? '').trim().toLowerCase()).filter(Boolean));
  const mine = sequences.value.filter((s) => emails.has((s.lead_email ?? '').trim().toLowerCase()));
  if (!mine.length)
    return (
      <p class="set-hint">{`None of ${card.name}'s buyers are in a sequence yet. Release them in the workspace, sync, then build their sequence in Outreach.`}</p>
    );
  const count = (...st_: string[]) => mine.filter((s) => st_.includes(s.status)).length;
  const drafted = count('draft');
  const finished = count('done', 'stopped');
  const bounced = count('bounced');
  return (
    <div class="tn-sequences">
      <div class="ag-cells">
        <div class="ag-cell">
          <span class="ag-cell-n">{count('active')}</span>
          <span class="ag-cell-l">Buyers being emailed</span>
        </div>
        <div class={'ag-cell' + (drafted > 0 ? ' hot' : '')}>
          <span class="ag-cell-n">{drafted}</span>
          <span class="ag-cell-l">Written, not started</span>
        </div>
        <div class="ag-cell">
          <span class="ag-cell-n">{count('replied')}</span>
          <span class="ag-cell-l">Buyers who replied</span>
        </div>
      </div>
      <p class="set-hint">
        {`${mine.length} of ${card.name}'s buyers have been through a sequence in all, written from the playbook below. Written, not started is waiting on you: nothing goes out until you press start.`}
        {finished ? ` ${finished} finished without an answer.` : ''}
        {bounced ? ` ${bounced} bounced and stopped themselves.` : ''}
      </p>
    </div>
  );
}

export function TuningTab({ card }: { card: AgentCard }) {
  useEffect(() => {
    void load_route_settings(card.id);
  }, [card.id]);
  const cap = daily_cap.value;
  const per_buyer = tuning.per_buyer.value;
  const sender = tuning.fields.value.outreach_from || tuning.general.value.outreach_from;
  const reach = Math.floor(Math.max(1, cap) / per_buyer);
  const files = tuning.files.value;
  const material = (card.material ?? '').trim();
  const rules = card.red_lines ?? [];
  return (
    <div class="ag-tuning" data-tab-body="tuning">
      <p class="set-hint">
        {`Everything you can adjust about how ${card.name} works: who it writes as, what it knows, how fast it sends, and the emails it sends. Nothing here sends anything, and nothing sends without you.`}
      </p>
      <section class="set-section">
        <MailboxChoice card={card} field="outreach_from" label="This agent sends from" main="Use my main outreach inbox" />
        <MailboxChoice card={card} field="handoff_from" label="Replies handed off from" main="Use my main handoff inbox" />
        <BlurArea
          card={card}
          field="booking_link"
          label="This agent's calendar link, so buyers can book a call"
          placeholder="Paste the link people use to book a call with you."
        />
        <BlurArea
          card={card}
          field="known_facts"
          label="Details it may always use"
          placeholder={'One per line, written exactly as you want them sent, e.g.\nPhone: +44 20 7946 0000\nWeb: www.example.test'}
        />
        <BlurArea
          card={card}
          field="brand_profile"
          label="What this agent's business is"
          placeholder="What you sell, who buys it, and why it is worth a reply."
        />
      </section>
      <section class="set-section tn-fold">
        <button class="tn-fold-head" aria-expanded={tuning.fold_open.value} onClick={() => (tuning.fold_open.value = !tuning.fold_open.value)}>
          How fast it sends <span class="set-hint">{`${cap} a day · about ${reach} new buyers a day`}</span>
        </button>
        {tuning.fold_open.value ? (
          <div class="tn-fold-body">
            <label class="set-row">
              <span class="set-label">{`Emails a day from ${sender || 'your outreach inbox'}`}</span>
              <input type="number" min={1} max={500} name="tuning-cap" value={cap} onChange={cap_field_changed} />
            </label>
            <p class="set-hint">
              {`Shared by every agent sending from ${sender || 'this inbox'}. At ${per_buyer} ${plural(per_buyer, 'email', 'emails')} per buyer, ${cap} a day reaches about ${Math.floor(cap / per_buyer)} new buyers a day. `}
              A new sending address does not start at this number. It climbs to it over about three weeks, on its own, and
              that is not adjustable: it is what stops a new address being flagged. Each address warms up separately, so
              adding one later does not put it straight on to the full number.
            </p>
            {seams.opt_out_field(card.id)}
            {sender ? seams.footer_field(card.id, sender) : null}
          </div>
        ) : null}
      </section>
      <section class="set-section">
        <h2>{`What ${card.name} knows`}</h2>
        <div class="tn-cards">
          <div class="tn-card" data-card="audience">
            <h3>Who it sells to</h3>
            <p>{(card.audience ?? '').trim() || 'Not set. Its markets alone decide who it looks for.'}</p>
            <h3>Material it can draw on</h3>
            <p class="set-hint">
              {material
                ? `${material.length.toLocaleString()} characters of your own text. Facts from it may be used; nothing outside it and your business description is treated as a fact.`
                : 'None yet. This is filled in by the builder when an agent is made, from what you tell it about your company. It writes from what it sells and who it sells to, above.'}
            </p>
          </div>
          <NewsCard card={card} />
          <div class="tn-card" data-card="rules">
            <h3>Rules it must follow</h3>
            {rules.length ? (
              rules.map((r, i) => <p key={i}>{r}</p>)
            ) : (
              <p class="set-hint">
                Not set. The three every agent carries still apply: never quote a price, never commit to terms, never send
                without your approval.
              </p>
            )}
          </div>
          <div class="tn-card" data-card="files">
            <h3>Files it may attach</h3>
            {files.length ? (
              files.map((f) => (
                <div class="tn-file" key={f.id} data-file={f.id}>
                  <span>{f.filename}</span> <span class="set-hint">{file_size_text(f.size)}</span>
                  <button class="o-btn-quiet" onClick={() => void remove_agent_file(card.id, f.id)}>
                    Remove
                  </button>
                </div>
              ))
            ) : (
              <p class="set-hint">None yet. A brochure, a price-free spec sheet, your certificates.</p>
            )}
            <p class="set-hint">
              Attached to a reply when a buyer says yes or asks a question, so they arrive with the answer. Never on a cold
              first email.
            </p>
            <label class={'o-btn-line file-btn' + (tuning.adding.value ? ' disabled' : '')}>
              {tuning.adding.value ? 'Adding…' : 'Add a file'}
              <input
                type="file"
                name="agent-file"
                hidden
                disabled={tuning.adding.value}
                accept=".pdf,.png,.jpg,.jpeg,.docx,.xlsx"
                onChange={(ev) => void add_agent_file(card.id, ev.currentTarget)}
              />
            </label>
          </div>
        </div>
        <p class="set-hint">
          Who it sells to and its rules come from the agent's charter, which lives online; what you change there takes
          effect on the agent's next run.
        </p>
        <button class="o-btn-line" onClick={() => open_workspace_for(card.id)}>
          Edit on the charter ↗
        </button>
      </section>
      <section class="set-section">
        <SequenceFigures card={card} />
      </section>
      {seams.playbook_editor(card.id)}
    </div>
  );
}

provide({
  load_agent_settings,
  dismiss_news,
  tuning_tab: (agent_id: string) => {
    const card = st.open_agent_card.value;
    return card && card.id === agent_id ? <TuningTab card={card} /> : null;
  },
});
