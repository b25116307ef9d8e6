// The compose window's assistant row and the card its draft shows in.
import { useEffect, useRef } from 'preact/hooks';
import { unsupported_facts_warning, type FindingKind } from '../../assistant/fact_guard';
import { shell } from '../../shell/state';
import type { ComposeModel } from '../model';
import { removed_note } from './drafting';

export const FINDING_LABELS: Record<FindingKind, string> = {
  price: 'price, not in the thread or memory',
  phone: 'phone number, not in the thread or memory',
  url: 'link, not in the thread or memory',
  email: 'email address, not in the thread or memory',
  percent: 'percentage, not in the thread or memory',
  number: 'figure, not in the thread or memory',
};

const reduced_motion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function DraftRow({ m }: { m: ComposeModel }) {
  const d = m.drafter;
  const agent = shell.agent_name.value;
  const reply = m.is_reply;
  const busy = d.drafting.value;
  const shown = useRef<HTMLDivElement>(null);
  const visible = busy || d.card.value != null;
  useEffect(() => {
    if (visible) shown.current?.scrollIntoView?.({ behavior: reduced_motion() ? 'auto' : 'smooth', block: 'nearest' });
  }, [visible, d.card.value]);
  return (
    <div class="cw-assist" data-part="assistant-row">
      <div class="cw-assist-head">{reply ? `✦ Ask ${agent} to draft a reply` : `✦ Ask ${agent} to draft this`}</div>
      <div class="cw-assist-row">
        <input
          aria-label="What to say"
          placeholder={reply ? 'optional: e.g. keep it short and confirm the date' : 'e.g. decline politely but keep the door open'}
          value={d.instruction.value}
          onInput={(e) => (d.instruction.value = (e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void d.run();
            }
          }}
        />
        <button class="o-btn-ink" disabled={busy || (!reply && d.instruction.value.trim() === '')} onClick={() => void d.run()}>
          {busy ? '…' : reply ? 'Draft reply' : 'Draft'}
        </button>
      </div>
      {d.error.value ? <p class="cw-err">{d.error.value}</p> : null}
      <div ref={shown}>
        {d.card.value != null ? <DraftCardView m={m} /> : busy ? <p class="muted">✦ {agent} is reading the {reply ? 'thread' : 'context'} and drafting…</p> : null}
      </div>
    </div>
  );
}

function DraftCardView({ m }: { m: ComposeModel }) {
  const d = m.drafter;
  const agent = shell.agent_name.value;
  const memories = d.memories.value;
  const removed = d.removed.value;
  const findings = m.findings.value;
  return (
    <div class="cw-card" data-part="draft-card">
      <div class="cw-card-head">
        ✦ {agent} drafted this. Review before it goes in
        {memories.length ? (
          <button class="cw-card-mem" title={`See which remembered facts ${agent} used`} onClick={() => (d.memories_open.value = !d.memories_open.value)}>
            · drew on {memories.length} {memories.length === 1 ? 'thing' : 'things'} {agent} remembers {d.memories_open.value ? '▲' : '▼'}
          </button>
        ) : null}
      </div>
      {memories.length && d.memories_open.value ? (
        <ul class="cw-card-memories">
          {memories.map((t, k) => (
            <li key={k}>{t}</li>
          ))}
        </ul>
      ) : null}
      {removed.length ? <p class="cw-card-removed">{removed_note(removed, agent)}</p> : null}
      {findings.length ? (
        <div class="cw-card-findings">
          <p>Worth a look before this goes: {unsupported_facts_warning(findings)}</p>
          <ul>
            {findings.map((f, k) => (
              <li key={k} class={f.severity}>
                <b>{f.text}</b> {FINDING_LABELS[f.kind]}
              </li>
            ))}
          </ul>
          <p class="muted">
            {agent} could not find {findings.length === 1 ? 'it' : 'them'} in this thread or in what it knows about you, which often just means it is something new. Worth a
            glance either way.
          </p>
        </div>
      ) : m.fact_check_active.value ? (
        <p class="cw-card-checked">
          ✓ Checked. Every figure, price, link and phone number in this draft was matched against this thread or what {agent} knows about you.
        </p>
      ) : null}
      <div class="cw-card-text">{d.card.value}</div>
      <div class="cw-card-foot">
        <button class="o-btn-ink" onClick={() => d.insert()}>
          Insert into message
        </button>
        <button class="o-btn-line" onClick={() => void d.copy()}>
          {d.copied.value ? 'Copied ✓' : 'Copy'}
        </button>
        <button class="o-btn-line" onClick={() => d.dismiss()}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
