// The card of a sequence a buyer answered, the bounce block of a bounced card, and the cards of
// sending mailboxes paused for bounces. Every mail body reaches the screen through the mail view.
import type { SequenceDto } from '../bridge/records';
import { READER_FONT_PX, READER_FONT_STACK } from '../bridge/stored_keys';
import { short_time } from '../lib/time_format';
import { clock } from '../lib/clock';
import { MailHtmlView } from '../mail/MailHtmlView';
import { search_for_person } from '../mail/search_ops';
import { reader_zoom } from '../mail/texts';
import { shell } from '../shell/state';
import {
  bounce_not_found_text,
  bounce_pause_texts,
  BOUNCE_NOT_SYNCED_TEXT,
  bounce_texts,
  REMOVE_TOOLTIP,
  RESUME_MAILBOX_LABEL,
  RESUMING_MAILBOX_LABEL,
} from './bounces';
import * as ops from './reply_ops';
import {
  answered_line,
  handoff_label,
  handoff_tooltip,
  NOT_A_REPLY_TOOLTIP,
  outcome_badge,
  plan_button_text,
  PLAN_TOOLTIP,
  reply_head_line,
  reply_not_found_text,
  REPLY_NOT_SYNCED_TEXT,
} from './replies';
import { chase_date, sequence_name, shown_outcome } from './sequences';
import { ChaseReminder, OutcomeRow } from './SequenceCard';
import { handoff_date } from './handoff';
import * as os from './state';

/** The message of an open reader, in the sandboxed mail view with the reading font. */
function Reader({ sequence, what }: { sequence: SequenceDto; what: 'reply' | 'bounce' }) {
  const open = ops.open_reply.value;
  if (!open || open.sequence_id !== sequence.id || open.what !== what) return null;
  const name = sequence_name(sequence);
  if (open.state === 'loading') return <p class="oq-reader-note">{what === 'reply' ? 'Loading the reply…' : 'Loading the bounce…'}</p>;
  if (open.state === 'not_found')
    return <p class="oq-reader-note">{open.error ?? (what === 'reply' ? reply_not_found_text(name) : bounce_not_found_text(sequence.lead_email))}</p>;
  if (open.state === 'not_synced') return <p class="oq-reader-note">{what === 'reply' ? REPLY_NOT_SYNCED_TEXT : BOUNCE_NOT_SYNCED_TEXT}</p>;
  const m = ops.open_message(sequence, what);
  if (!m) return null;
  const size = READER_FONT_PX[shell.reader_font_size.value];
  return (
    <div class="oq-reader">
      <div class="oq-reader-head">{`${m.name?.trim() || m.from_addr} · ${m.subject} · ${short_time(m.date_ts, clock().now())}`}</div>
      <MailHtmlView
        html={m.body_html ?? ''}
        text={m.body_text ?? ''}
        fontPx={size}
        zoom={reader_zoom(size)}
        fontFamily={READER_FONT_STACK[shell.reader_font_family.value]}
      />
    </div>
  );
}

export function ReplyCard({ sequence, handoff_inbox }: { sequence: SequenceDto; handoff_inbox: string | null }) {
  const s = sequence;
  const assistant = shell.agent_name.value;
  const outcome = shown_outcome(s);
  const badge = outcome_badge(outcome);
  const sent = s.touches.filter((t) => t.status === 'sent').length;
  const answered = s.answered_at != null ? handoff_date(s.answered_at) : null;
  const open = ops.open_reply.value;
  const reading = open?.sequence_id === s.id && open.what === 'reply';
  const plan = !outcome ? ops.plans.value[s.id] ?? null : null;
  const resume_error = ops.resume_error.value?.sequence_id === s.id ? ops.resume_error.value.text : null;
  return (
    <article id={`seq-${s.id}`} class={`oq-card oq-reply-card${os.focused_conversation.value === s.id ? ' focused' : ''}`} data-status={s.status}>
      <header class="oq-head">
        <span class="oq-name">
          {s.lead_name || s.lead_email}
          {s.lead_company ? ` · ${s.lead_company}` : ''}
        </span>
        <span class="oq-badge">Replied, stopped</span>
        {badge ? <span class="oq-badge oq-outcome">{badge}</span> : null}
      </header>
      <div class="oq-sub">{reply_head_line(s.lead_email, os.pathway_label(s.pathway), sent)}</div>
      {answered ? <div class="oq-answered">{answered_line(answered)}</div> : null}
      <div class="oq-actions">
        <button class="o-btn-line" onClick={() => void ops.read_reply(s)}>
          {reading ? '▾ Hide the reply' : '▸ Read the reply'}
        </button>
        <button
          class="o-btn-ink"
          disabled={ops.handing_off.value === s.id}
          title={handoff_tooltip(answered, assistant, handoff_inbox)}
          onClick={() => void ops.draft_handoff(s)}
        >
          {ops.handing_off.value === s.id ? 'Drafting…' : handoff_label(answered !== null, ops.has_linked_draft(s))}
        </button>
        <button class="o-btn-line" onClick={() => void search_for_person(s.lead_email)}>
          Open their mail
        </button>
        <button class="o-btn-line" title={NOT_A_REPLY_TOOLTIP} disabled={ops.resuming.value === s.id} onClick={() => void ops.not_a_reply(s)}>
          {ops.resuming.value === s.id ? 'Resuming…' : '↻ Not a reply: resume'}
        </button>
      </div>
      {resume_error ? <p class="ag-error oq-resume-error">{resume_error}</p> : null}
      <Reader sequence={s} what="reply" />
      <div class="oq-outcome-intro">{outcome ? 'Marked as' : 'What did they say?'}</div>
      {plan ? (
        <button class="o-btn-line oq-plan" title={PLAN_TOOLTIP} onClick={() => void ops.confirm_plan(s, plan)}>
          {plan_button_text(plan, chase_date)}
        </button>
      ) : null}
      <OutcomeRow sequence={s} />
      <ChaseReminder sequence={s} />
    </article>
  );
}

/** The bounce block of a bounced card. */
export function BounceBlock({ sequence }: { sequence: SequenceDto }) {
  const s = sequence;
  const t = bounce_texts(s.bounce_kind, shell.agent_name.value);
  const open = ops.open_reply.value;
  const reading = open?.sequence_id === s.id && open.what === 'bounce';
  const said = ops.advice.value[s.id];
  return (
    <div class="oq-bounce" data-kind={s.bounce_kind ?? ''}>
      <p class="oq-bounce-head">{t.head}</p>
      <p>{t.advice}</p>
      {said ? <p class="oq-bounce-advice">{`✦ ${said}`}</p> : null}
      <div class="oq-actions">
        <button class="o-btn-line" onClick={() => void ops.read_bounce(s)}>
          {reading ? '▾ Hide the bounce' : '▸ Read the bounce'}
        </button>
        <button class="o-btn-line" disabled={ops.reading_advice.value === s.id} onClick={() => void ops.read_bounce_advice(s)}>
          {ops.reading_advice.value === s.id ? 'Reading…' : `✦ Ask ${shell.agent_name.value} what to do`}
        </button>
        <button class="o-btn-line" title={REMOVE_TOOLTIP} onClick={() => void ops.remove_bounced_lead(s)}>
          Remove this lead
        </button>
      </div>
      <Reader sequence={s} what="bounce" />
    </div>
  );
}

/** One card per sending mailbox paused for bounces, for Home's work list. */
export function BouncePauseCards() {
  const list = ops.bounce_pauses.value;
  if (!list.length) return null;
  return (
    <div class="oq-bounce-pauses">
      {list.map((p) => {
        const t = bounce_pause_texts(p);
        const busy = ops.resuming_mailbox.value === p.address;
        return (
          <div key={p.address} class="oq-bounce-pause" data-address={p.address}>
            <p class="oq-bounce-pause-title">{t.title}</p>
            <p>{t.body}</p>
            <p>{t.then}</p>
            <button class="o-btn-ink" disabled={busy} onClick={() => void ops.resume_mailbox(p.address)}>
              {busy ? RESUMING_MAILBOX_LABEL : RESUME_MAILBOX_LABEL}
            </button>
          </div>
        );
      })}
    </div>
  );
}
