// One sequence as the Outreach tab shows it, and the outcome and chase rows of a reply. Texts
// from the model, the lead and the playbook are drawn as text nodes only.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';
import type { LeadDto, SequenceDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { short_time } from '../lib/time_format';
import { shell } from '../shell/state';
import { is_dead, playbook_rhythm, step_stats } from './playbook_rules';
import {
  can_rewrite,
  cancel_edit,
  chase_date,
  discard_sequence,
  edit_touch,
  exact_day_time,
  forget_held_start,
  pause_sequence,
  resume_sequence,
  rewrite_on_card,
  save_touch,
  sequence_owner,
  set_chase,
  set_outcome,
  shown_outcome,
  start_sequence,
  stop_outreach,
} from './sequences';
import { CHASE_PRESETS, chase_time, held_card_text, sequence_state_label, touch_status_text } from './sequence_texts';
import * as os from './state';
import { leads, sequences } from './store';
import { language_choices, outreach_language } from './writer';
import { Icon } from '../shell/icons';

/** What the buyer-reply screens add to a card: the bounce block, the replan actions and panel. */
export const sequence_card_slots = {
  bounce: (_s: SequenceDto): VNode | null => null,
  actions: (_s: SequenceDto): VNode | null => null,
  replan_panel: (_s: SequenceDto): VNode | null => null,
};

const lead_of = (id: number): LeadDto | null => leads.value.find((l) => l.id === id) ?? null;

function toggle_expanded(id: number): void {
  const next = new Set(os.expanded.value);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  os.expanded.value = next;
}

function RewriteControl({ sequence }: { sequence: SequenceDto }) {
  const owner = sequence_owner(sequence);
  const [language, set_language] = useState(outreach_language(owner?.id));
  const busy = os.rewriting.value !== null;
  const mine = os.rewriting.value === sequence.id;
  return (
    <span class="oq-rewrite">
      <select
        class="set-input"
        aria-label="Rewrite language"
        value={language}
        disabled={busy}
        onChange={(ev) => set_language(ev.currentTarget.value)}
      >
        {language_choices(owner?.id).map((l) => (
          <option key={l} value={l}>
            {l}
          </option>
        ))}
      </select>
      <button class="o-btn-line" disabled={busy} onClick={() => void rewrite_on_card(sequence, language)}>
        {mine ? 'Rewriting…' : 'Rewrite in this language'}
      </button>
    </span>
  );
}

function Actions({ sequence }: { sequence: SequenceDto }) {
  const s = sequence;
  const discard = (
    <button class="o-btn-line oq-discard" title="Discard sequence" aria-label="Discard sequence" onClick={() => void discard_sequence(s)}>
      <Icon name="trash" size={14} />
    </button>
  );
  if (s.status === 'draft') {
    const starting = os.starting.value.has(s.id);
    return (
      <div class="oq-actions">
        {can_rewrite(s) ? <RewriteControl sequence={s} /> : null}
        <button class="o-btn-ink" disabled={starting || os.rewriting.value === s.id} onClick={() => void start_sequence(s, false)}>
          {starting ? 'Starting…' : '▶ Start sequence'}
        </button>
        {discard}
      </div>
    );
  }
  if (s.status === 'active' || s.status === 'paused') {
    return (
      <div class="oq-actions">
        {s.status === 'active' ? (
          <button class="o-btn-line" onClick={() => void pause_sequence(s)}>
            Pause
          </button>
        ) : (
          <button class="o-btn-line" onClick={() => void resume_sequence(s)}>
            Resume
          </button>
        )}
        <button class="o-btn-line" onClick={() => void stop_outreach(s)}>
          Stop
        </button>
      </div>
    );
  }
  return (
    <div class="oq-actions">
      {sequence_card_slots.actions(s)}
      {discard}
    </div>
  );
}

function HeldNote({ sequence }: { sequence: SequenceDto }) {
  const findings = os.held_starts.value[sequence.id];
  const stand_in = os.held_placeholders.value[sequence.id];
  if (stand_in) {
    return (
      <div class="oq-held" role="note">
        <b>Held before sending.</b>
        <p>{stand_in}</p>
        <button class="o-btn-line" onClick={() => forget_held_start(sequence.id)}>
          Close
        </button>
      </div>
    );
  }
  if (!findings?.length) return null;
  return (
    <div class="oq-held" role="note">
      <b>Held before sending.</b>
      <p>{held_card_text(findings, shell.agent_name.value)}</p>
      <button class="o-btn-ink" onClick={() => void start_sequence(sequence, true)}>
        It's true, start anyway
      </button>
      <button class="o-btn-line" onClick={() => forget_held_start(sequence.id)}>
        Close
      </button>
    </div>
  );
}

function EditForm() {
  const e = os.editing_touch.value!;
  return (
    <div class="oq-edit">
      <input
        class="set-input"
        placeholder="Subject"
        value={e.subject}
        onInput={(ev) => (os.editing_touch.value = { ...e, subject: ev.currentTarget.value })}
      />
      <textarea
        class="set-input"
        rows={8}
        value={e.body}
        onInput={(ev) => (os.editing_touch.value = { ...e, body: ev.currentTarget.value })}
      />
      <button class="o-btn-line" onClick={cancel_edit}>
        Cancel
      </button>
      <button class="o-btn-ink" onClick={() => void save_touch()}>
        Save
      </button>
    </div>
  );
}

function Touches({ sequence }: { sequence: SequenceDto }) {
  const s = sequence;
  const now = clock().now();
  const open = os.expanded.value.has(s.id);
  const touches = [...s.touches].sort((a, b) => a.step - b.step);
  const draft = s.status === 'draft';
  const editable = draft || s.status === 'paused';
  const owner = open ? sequence_owner(s) : null;
  const owned = owner ? sequences.value.filter((x) => sequence_owner(x)?.id === owner.id) : [];
  return (
    <div class="oq-touches">
      {touches.map((t) => {
        const status = touch_status_text(t, touches, now);
        if (!open) {
          return (
            <div key={t.id} class="oq-touch-line">
              <span class="oq-day">{`Day ${t.day_offset}`}</span> <span>{draft ? t.subject : status}</span>
            </div>
          );
        }
        const editing = os.editing_touch.value?.touch_id === t.id;
        const route = step_stats(s.pathway, t.step, owned);
        return (
          <div key={t.id} class="oq-touch" data-touch={t.step}>
            <div class="oq-touch-head">
              <span class="oq-day">{`Day ${t.day_offset}`}</span>
              {draft ? null : <span class="oq-status">{status}</span>}
              {route.sent ? (
                <span class={`oq-route${is_dead(route) ? ' dead' : ''}`}>{`route: ${route.sent} sent · ${route.replied} replied`}</span>
              ) : null}
            </div>
            {editing ? (
              <EditForm />
            ) : (
              <>
                <div class="oq-subject">{t.subject}</div>
                <div class="oq-body">{t.body}</div>
                {editable && t.status !== 'sent' && t.status !== 'sending' ? (
                  <button class="o-btn-line" onClick={() => edit_touch(s.id, t)}>
                    Edit
                  </button>
                ) : null}
              </>
            )}
          </div>
        );
      })}
      {touches.length ? (
        <button class="o-btn-line oq-fold" onClick={() => toggle_expanded(s.id)}>
          {open ? 'Hide the emails ▴' : 'Show the emails ▾'}
        </button>
      ) : null}
    </div>
  );
}

export function SequenceCard({ sequence, children }: { sequence: SequenceDto; children?: VNode | VNode[] | null }) {
  const s = sequence;
  const now = clock().now();
  const lead = lead_of(s.lead_id);
  const rhythm = s.touches.length ? playbook_rhythm(s.touches) : 'no touches yet';
  const focused = os.focused_conversation.value === s.id;
  return (
    <article id={`seq-${s.id}`} class={`oq-card${focused ? ' focused' : ''}`} data-status={s.status}>
      <header class="oq-head">
        <span class="oq-name">
          {s.lead_name || s.lead_email}
          {s.lead_company ? ` · ${s.lead_company}` : ''}
        </span>
        <span class="oq-badge">{sequence_state_label(s.status)}</span>
      </header>
      <div class="oq-sub">{`${s.lead_email} · ${rhythm}`}</div>
      {lead?.replied_at || s.answered_at ? (
        <div class="oq-reply-times">
          {lead?.replied_at ? <span>{`They wrote ${short_time(lead.replied_at, now)}`}</span> : null}{' '}
          <span>{s.answered_at ? `You replied ${short_time(s.answered_at, now)}` : 'Not answered yet'}</span>
        </div>
      ) : null}
      {s.status === 'stopped' && s.stop_reason ? (
        <div class="oq-stopped">
          <p>{`Stopped before sending: ${s.stop_reason}.`}</p>
          <p>One conversation per company, so nothing more goes to this address. Reply in the existing conversation instead.</p>
        </div>
      ) : null}
      {s.status === 'bounced' || s.bounce_kind ? sequence_card_slots.bounce(s) : null}
      <Actions sequence={s} />
      <HeldNote sequence={s} />
      {sequence_card_slots.replan_panel(s)}
      {children}
      <Touches sequence={s} />
    </article>
  );
}

const OUTCOMES: readonly { id: string; label: string; tip: string }[] = [
  { id: 'interested', label: 'Interested', tip: 'Worth pursuing. Keeps them out of any future cold sequence, but leaves them in your book.' },
  {
    id: 'not_now',
    label: 'Not now',
    tip: 'Interested, but not this season. Stops the cold sequence and keeps the chase date you set. They are not a refusal and not a client.',
  },
  {
    id: 'not_interested',
    label: 'Never contact again',
    tip: 'For a no, or an unsubscribe. Nothing will ever be cold-sent to them again, enforced when a sequence tries to send rather than only shown here.',
  },
  { id: 'archived', label: 'Archive', tip: 'Deal with later. Removed from the working view and never re-sequenced.' },
  { id: 'won', label: 'Won', tip: 'You closed it. They become a client, and a client is never cold-mailed again, which the send gate enforces.' },
  {
    id: 'lost',
    label: 'Lost',
    tip: "It didn't happen. Stops this sequence, but isn't a permanent refusal. You can deliberately approach them again later.",
  },
];

/** The outcome buttons of a reply; the current one is pressed, and pressing it again clears it. */
export function OutcomeRow({ sequence }: { sequence: SequenceDto }) {
  const current = shown_outcome(sequence);
  return (
    <div class="oq-outcomes" role="group" aria-label="What this reply meant">
      {current === 'archived' ? <span class="oq-badge">Archived</span> : null}
      {OUTCOMES.map((o) => (
        <button
          key={o.id}
          class={`o-btn-line${current === o.id ? ' on' : ''}`}
          aria-pressed={current === o.id}
          title={o.tip}
          onClick={() => void set_outcome(sequence, o.id)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

/** When to chase a buyer who is interested or not ready yet. */
export function ChaseReminder({ sequence }: { sequence: SequenceDto }) {
  const [menu, set_menu] = useState(false);
  const outcome = shown_outcome(sequence);
  if (outcome !== 'interested' && outcome !== 'not_now') return null;
  const lead = lead_of(sequence.lead_id);
  const at = lead?.follow_up_at ?? null;
  const now = clock().now();
  const due = at != null && at * 1000 <= now;
  const choose = (value: number | null) => {
    set_menu(false);
    void set_chase(sequence.lead_id, value);
  };
  return (
    <div class="oq-chase">
      {at != null ? (
        <>
          <span class={`oq-chase-date${due ? ' due' : ''}`}>
            <Icon name="clock" size={12} />
            {due ? `Chase due ${chase_date(at)}` : `Chase ${chase_date(at)}`}
          </span>
          <button class="o-btn-line" onClick={() => choose(null)}>
            Clear
          </button>
        </>
      ) : (
        <span>Remind me to chase</span>
      )}
      <button class="o-btn-line" aria-expanded={menu} onClick={() => set_menu(!menu)}>
        {at != null ? 'Change ▾' : 'Remind me ▾'}
      </button>
      {menu ? (
        <div class="oq-chase-menu" role="menu">
          {CHASE_PRESETS.map((p) => {
            const t = chase_time(p.days, now);
            return (
              <button key={p.days} role="menuitem" class="o-btn-line" onClick={() => choose(t)}>
                {`${p.label} · ${chase_date(t)}`}
              </button>
            );
          })}
          <label>
            Or the exact day they asked for
            <input type="date" class="set-input" onChange={(ev) => choose(exact_day_time(ev.currentTarget.value))} />
          </label>
        </div>
      ) : null}
    </div>
  );
}
