// The body of an agent's Outreach tab: the replies line, the hint, the second-run panel, the
// selection bar with its confirmations, one row per conversation 25 to a page, and the detail
// page of one open conversation with its reply card or sequence card.
import { computed } from '@preact/signals';
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { cloud_busy, run_cloud_sync } from '../agents/cloud';
import * as agents_state from '../agents/state';
import { get_setting } from '../bridge/commands';
import type { AgentCard, SequenceDto } from '../bridge/records';
import { K } from '../bridge/stored_keys';
import { clock } from '../lib/clock';
import { shell } from '../shell/state';
import * as co from './conversation_ops';
import {
  bar_text,
  confirmation_text,
  due_chases,
  first_run_text,
  hint_text,
  kept_open,
  kept_ticks,
  last_sent_at,
  LOAD_ERROR_HEAD,
  load_error_text,
  memo_items,
  NO_REPLIES_TEXT,
  page_slice,
  qualifies,
  replies_line,
  selection_idle,
  sending_detail_text,
  showing_text,
  type BulkAction,
  type Confirmation,
  type ListItem,
} from './conversations';
import { agent_playbook } from './playbooks';
import { ReplyCard } from './ReplyCard';
import { SecondRunPanel } from './SecondRuns';
import { is_spent, sequence_state_label } from './sequence_texts';
import { SequenceCard } from './SequenceCard';
import { agent_drafts, ready_with_playbook, lead_owner } from './sequences';
import * as os from './state';
import { leads, sequences, sequences_error, sequences_loading } from './store';
import { language_choices, outreach_language } from './writer';
import { runs_of } from './conversations';

const items_of = memo_items<SequenceDto>();
const filtered_list = computed(() => co.filtered(sequences.value, co.filter.value));
const items = computed(() => items_of(filtered_list.value, leads.value, Math.floor(clock().now() / 1000)));

/** The bar's left side: what is waiting, or "Sync now" when nothing is. */
export function BarLeft({ agent }: { agent: AgentCard }) {
  const ready = leads.value.filter((l) => lead_owner(l)?.id === agent.id && ready_with_playbook(l)).length;
  const drafts = agent_drafts(agent.id).length;
  const t = bar_text(agent.name, ready, drafts);
  return (
    <div class="oq-bar-left">
      <span>{t.text}</span>
      {t.empty ? (
        <button class="o-btn-line" disabled={cloud_busy.value} onClick={() => void run_cloud_sync(false)}>
          {cloud_busy.value ? 'Syncing…' : 'Sync now'}
        </button>
      ) : null}
    </div>
  );
}

/** The number of emails in the filter agent's playbook; null without an agent or a playbook. */
function playbook_email_count(f: string): number | null {
  if (f === 'all' || f === 'manual') return null;
  const p = agent_playbook(f);
  if (!p) return null;
  const n = os.templates.value.filter((t) => t.agent_id === f && t.pathway_key === p.key).length;
  return n || null;
}

function RepliesLine({ list }: { list: ListItem<SequenceDto>[] }) {
  const replied = filtered_list.value.filter((s) => s.status === 'replied');
  if (!replied.length) return <p class="oq-replies-line">{NO_REPLIES_TEXT}</p>;
  const w = replied.filter((s) => !s.outcome).length;
  const c = due_chases(list);
  const k = replied.filter((s) => s.outcome === 'interested').length;
  const line = replies_line(w, c, k);
  return (
    <p class={`oq-replies-line${line.urgent ? ' urgent' : ''}`} role="status">
      {line.count !== null ? <b>{`${line.count} ${line.lead}`}</b> : <b>{line.lead}</b>} {line.text}
    </p>
  );
}

function Hint() {
  const [from, set_from] = useState<string | null>(null);
  useEffect(() => {
    void get_setting(K.outreach_from).then(set_from, () => set_from(null));
  }, []);
  return (
    <div class="oq-hint">
      <span>{hint_text(shell.agent_name.value)}</span>{' '}
      <button class="o-btn-line" onClick={() => (co.show_detail.value = !co.show_detail.value)}>
        {co.show_detail.value ? 'Hide the detail' : 'How sending works'}
      </button>
      {co.show_detail.value ? <p class="oq-detail">{sending_detail_text(from)}</p> : null}
    </div>
  );
}

const BULK_BUTTONS: { action: BulkAction; label: string; confirm: Confirmation | null }[] = [
  { action: 'pause', label: 'Pause', confirm: null },
  { action: 'resume', label: 'Resume', confirm: null },
  { action: 'stop', label: 'Stop', confirm: 'stop' },
  { action: 'rewrite', label: 'Rewrite', confirm: null },
  { action: 'move', label: 'Move', confirm: 'move' },
  { action: 'delete', label: 'Delete', confirm: 'delete' },
  { action: 'never', label: 'Never contact', confirm: 'never' },
];

function SelectionBar({ list }: { list: ListItem<SequenceDto>[] }) {
  const ids = co.ticked.value;
  const n = list.length;
  const all_agents = agents_state.agents.value ?? [];
  const running = co.running.value;
  if (!ids.size) {
    const idle = selection_idle(list);
    return (
      <div class="oq-selection">
        <span>Tick buyers to act on several at once.</span>
        <button class="o-btn-line" onClick={() => co.set_ticks(new Set(list.map((i) => i.sequence.id)))}>
          {idle.select_all}
        </button>
        {idle.select_drafts ? (
          <button
            class="o-btn-line"
            onClick={() => co.set_ticks(new Set(list.filter((i) => i.sequence.status === 'draft').map((i) => i.sequence.id)))}
          >
            {idle.select_drafts}
          </button>
        ) : null}
      </div>
    );
  }
  const ticked = list.filter((i) => ids.has(i.sequence.id)).map((i) => i.sequence);
  const count = (a: BulkAction) => ticked.filter((s) => qualifies(a, s)).length;
  const f = co.filter.value;
  const language = co.rewrite_language.value || outreach_language(f !== 'all' && f !== 'manual' ? f : null);
  const open = co.confirming.value;
  const others = all_agents.filter((a) => a.id !== f);
  return (
    <div class="oq-selection on">
      <span>{`${ids.size} of ${n} selected`}</span>
      {ids.size < n ? (
        <button class="o-btn-line" onClick={() => co.set_ticks(new Set(list.map((i) => i.sequence.id)))}>
          {`Select all ${n}`}
        </button>
      ) : null}
      <button class="o-btn-line" onClick={() => co.set_ticks(new Set())}>
        Clear
      </button>
      {BULK_BUTTONS.map((b) => {
        const c = count(b.action);
        const disabled = c === 0 || running !== null || (b.action === 'move' && all_agents.length < 2);
        const button = (
          <button
            key={b.action}
            class="o-btn-line"
            disabled={disabled}
            title={b.action === 'rewrite' ? 'Write the selected unsent drafts again in this language. One writer call each. Nothing is sent.' : undefined}
            onClick={() => (b.confirm ? (co.confirming.value = b.confirm) : void co.run_bulk(b.action))}
          >
            {b.action === 'rewrite' && running === 'rewrite' ? 'Rewriting…' : `${b.label} ${c}`}
          </button>
        );
        if (b.action !== 'rewrite') return button;
        return (
          <span key="rewrite" class="oq-rewrite">
            <select
              class="set-input"
              aria-label="Rewrite language"
              value={language}
              onChange={(ev) => (co.rewrite_language.value = ev.currentTarget.value)}
            >
              {language_choices(f !== 'all' && f !== 'manual' ? f : null).map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
            {button}
          </span>
        );
      })}
      {open ? (
        <Confirm which={open} c={count(open === 'never' ? 'never' : open)} others={others} />
      ) : null}
    </div>
  );
}

function Confirm({ which, c, others }: { which: Confirmation; c: number; others: AgentCard[] }) {
  const t = confirmation_text(which, c);
  const busy = co.running.value === which;
  return (
    <div class="oq-confirm" role="alertdialog">
      {which === 'move' ? (
        <p>
          {`Move ${c} to `}
          <select class="set-input" aria-label="Agent to move them to" value={co.move_to.value} onChange={(ev) => (co.move_to.value = ev.currentTarget.value)}>
            <option value="">choose an agent</option>
            {others.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
          {t.text}
        </p>
      ) : (
        <p>{t.text}</p>
      )}
      <button class="o-btn-ink" disabled={busy || (which === 'move' && !co.move_to.value)} onClick={() => void co.run_bulk(which)}>
        {busy ? t.busy : t.yes}
      </button>
      <button class="o-btn-line" onClick={() => (co.confirming.value = null)}>
        Cancel
      </button>
    </div>
  );
}

function Row({ item }: { item: ListItem<SequenceDto> }) {
  const s = item.sequence;
  const on = co.ticked.value.has(s.id);
  const last = last_sent_at(s);
  const label = s.lead_company?.trim() || s.lead_name?.trim() || s.lead_email;
  return (
    <div class={`oq-row${on ? ' ticked' : ''}`} data-sequence={s.id}>
      <input type="checkbox" aria-label={`Select ${label}`} checked={on} onChange={() => co.toggle_tick(s.id)} />
      <button class="oq-row-open" onClick={() => (os.open_conversation_id.value = s.id)}>
        <span class="oq-row-name">{s.lead_name?.trim() || s.lead_email}</span>
        <span class="oq-row-company">{s.lead_company?.trim() || s.lead_email}</span>
        <span class={`oq-badge state-${s.status}`}>{sequence_state_label(s.status)}</span>
        <span class="oq-row-last">{last ? new Date(last * 1000).toLocaleString() : '—'}</span>
      </button>
      {/* Why the desk paused it (a restore that could not carry the old mail's suppressions and
          sends over, say): the person reads it before pressing Resume. */}
      {s.status === 'paused' && s.stop_reason ? <p class="oq-row-why">{s.stop_reason}</p> : null}
    </div>
  );
}

export function ConversationList({ agent }: { agent: AgentCard }) {
  useEffect(() => {
    void co.open_tab(agent.id);
  }, [agent.id]);
  const list = items.value;
  // The list changed: the open conversation and ticks that left it go.
  useEffect(() => {
    const open = kept_open(os.open_conversation_id.value, list);
    if (open !== os.open_conversation_id.value && sequences.value.length) os.open_conversation_id.value = open;
    const kept = kept_ticks(co.ticked.value, list);
    if (kept.size !== co.ticked.value.size) {
      co.ticked.value = kept;
      if (!kept.size && co.running.value === null) co.confirming.value = null;
    }
  }, [list]);
  const assistant = shell.agent_name.value;
  const all = filtered_list.value;
  let body;
  if (sequences_loading.value && !all.length) body = <p class="set-hint">Loading…</p>;
  else if (sequences_error.value && !all.length)
    body = (
      <p class="ag-error oq-load-error">
        <b>{LOAD_ERROR_HEAD}</b>
        {load_error_text(sequences_error.value)}
      </p>
    );
  else if (!all.length)
    body = (
      <p class="oq-first-run">
        <span aria-hidden="true">✉ </span>
        {first_run_text(assistant, playbook_email_count(co.filter.value))}
      </p>
    );
  else {
    const open_item = list.find((i) => i.sequence.id === os.open_conversation_id.value);
    if (open_item) body = <Detail item={open_item} />;
    else {
      const { rows, page, pages, first, last } = page_slice(list, co.page.value);
      const page_ids = rows.map((r) => r.sequence.id);
      const page_ticked = page_ids.length > 0 && page_ids.every((id) => co.ticked.value.has(id));
      const spent_once = all.some((s) => is_spent(s, leads.value.find((l) => l.id === s.lead_id)) && runs_of(s) < 2);
      body = (
        <>
          {spent_once ? <SecondRunPanel list={all} /> : null}
          {list.length ? <SelectionBar list={list} /> : null}
          <div class="oq-rows-head">
            <input
              type="checkbox"
              aria-label="Select the buyers on this page"
              checked={page_ticked}
              onChange={() => {
                const next = new Set(co.ticked.value);
                for (const id of page_ids) page_ticked ? next.delete(id) : next.add(id);
                co.set_ticks(next, false);
              }}
            />
            <span>Buyer</span>
            <span>Stage</span>
            <span>Last</span>
          </div>
          {rows.map((i, n) => (
            <Fragment key={i.sequence.id}>
              {n === 0 || rows[n - 1].title !== i.title ? (
                <div class="oq-group" title={i.why}>
                  {i.title}
                </div>
              ) : null}
              <Row item={i} />
            </Fragment>
          ))}
          {pages > 1 ? (
            <div class="oq-pager">
              {Array.from({ length: pages }, (_, n) => n + 1).map((p) => (
                <button key={p} class={`o-btn-line${p === page ? ' on' : ''}`} aria-current={p === page ? 'page' : undefined} onClick={() => (co.page.value = p)}>
                  {p}
                </button>
              ))}
              <span>{showing_text(first, last, list.length)}</span>
            </div>
          ) : null}
        </>
      );
    }
  }
  return (
    <div class="oq-conversations" data-screen="ConversationList">
      <RepliesLine list={list} />
      <Hint />
      {body}
    </div>
  );
}

function Detail({ item }: { item: ListItem<SequenceDto> }) {
  const [handoff, set_handoff] = useState<string | null>(null);
  useEffect(() => {
    void get_setting(K.handoff_from).then((v) => set_handoff(v?.trim() || null), () => set_handoff(null));
  }, []);
  return (
    <div class="oq-detail-page">
      <button class="o-btn-line" onClick={() => (os.open_conversation_id.value = null)}>
        ‹ All conversations
      </button>
      <p>
        <b>{item.title}</b> {item.why}
      </p>
      {item.kind === 'reply' ? <ReplyCard sequence={item.sequence} handoff_inbox={handoff} /> : <SequenceCard sequence={item.sequence} />}
    </div>
  );
}
