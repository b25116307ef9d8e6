// The buyers one agent found: filter chips, pages of ten, and for the open row what can be sent,
// what was sent and what came back, and what to do next.
import type { AgentCard, BuyerCard } from '../bridge/records';
import { long_date } from '../lib/time_format';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { leads, sequences } from '../outreach/store';
import {
  FILTERS,
  build_joins,
  buyer_chips,
  buyer_name,
  came_back,
  chips_note,
  matches_filter,
  next_step,
  page_of,
  row_status,
  website_url,
  why_fits,
  type BuyerJoin,
  type NextAction,
} from './buyers';
import { step_performance } from './figures';
import {
  choose_tab,
  never_contact_again,
  open_agent_outreach,
  open_buyer_mail,
  open_site,
  open_workspace_for,
  take_buyer_off_agent,
  write_to_buyer,
} from './ops';
import * as st from './state';
import { Icon } from '../shell/icons';

function Fact({ label, children }: { label: string; children: preact.ComponentChildren }) {
  return (
    <div class="by-fact">
      <span class="by-fact-l">{label}</span>
      <span class="by-fact-v">{children}</span>
    </div>
  );
}

function Detail({ b, join, card }: { b: BuyerCard; join: BuyerJoin; card: AgentCard }) {
  const seq = join.sequence;
  const name = card.name;
  const step = next_step(b, join, {
    agent_name: name,
    assistant: shell.agent_name.value,
    date: long_date,
    opening: seq ? step_performance(sequences.value, st.agents.value ?? [card], seq.pathway, 1, card.id) : null,
  });
  const act = (go: NextAction) => {
    switch (go) {
      case 'handoff':
      case 'draft_sequence':
        return open_agent_outreach(card.id);
      case 'read_reply':
      case 'open_mail':
        return open_buyer_mail(b.email);
      case 'workspace':
        return open_workspace_for(card.id);
      case 'open_sequence':
        return seq ? seams.open_sequence(seq.id) : undefined;
      case 'rewrite_opening':
        choose_tab('tuning');
        return void seams.reload_playbooks();
    }
  };
  const suggested = b.suggested_name || b.suggested_email;
  const back = came_back(join, long_date);
  const removing = shell.buyer_removal.value === b.id;
  return (
    <div class="by-detail" data-buyer-detail={b.id}>
      <div class="by-facts">
        <Fact label="Contact">{b.person || '—'}</Fact>
        <Fact label="Address">{b.email || 'none found'}</Fact>
        {suggested ? (
          <Fact label="Also at this company">
            {b.suggested_name || b.suggested_email}
            {b.suggested_role ? <i> {b.suggested_role}</i> : null}
            {b.suggested_name && b.suggested_email ? <small> {b.suggested_email}</small> : null}
            <span class="set-hint">
              {' '}
              Found after this conversation started, so the address above is still the one being used. Write to them
              yourself if it is the better door.
            </span>
          </Fact>
        ) : null}
        <Fact label="Type">{b.buyer_type || '—'}</Fact>
        <Fact label="Country">{b.country || '—'}</Fact>
        <Fact label="Website">
          {b.website ? (
            <button class="link-btn" onClick={() => open_site(website_url(b.website))}>
              {b.website}
            </button>
          ) : (
            '—'
          )}
        </Fact>
        <Fact label="Found">{b.created_at ? b.created_at.slice(0, 10) : '—'}</Fact>
      </div>
      {b.fit_reason ? (
        <div class="by-block">
          <h4>{`Why ${name} judged it a fit`}</h4>
          <p>{b.fit_reason}</p>
        </div>
      ) : null}
      <div class="by-block">
        <h4>Can we write to them</h4>
        <div class="by-chips">
          {buyer_chips(b).map((c) => (
            <span key={c.text} class={'by-chip ' + c.tone}>
              {c.text}
            </span>
          ))}
        </div>
        {chips_note(b) ? <p class="set-hint">{chips_note(b)}</p> : null}
      </div>
      <div class="by-block">
        <h4>What we have sent them</h4>
        {!seq ? (
          <p>Nothing yet. They are not in a sequence.</p>
        ) : (
          <>
            {[...seq.touches]
              .sort((x, y) => x.step - y.step)
              .map((t) => (
                <div key={t.id} class="by-touch">
                  <span>{'Day ' + t.day_offset}</span> <span>{t.subject || '(not written yet)'}</span>{' '}
                  <span class="set-hint">{t.sent_at ? long_date(t.sent_at) : seams.touch_status_text(t)}</span>
                </div>
              ))}
            <p>
              {'Their sequence is currently ' +
                seams.sequence_state_label(seq) +
                (seq.outcome ? ' · you marked them ' + seq.outcome.replace(/_/g, ' ') : '') +
                '.'}
            </p>
          </>
        )}
      </div>
      {back.length ? (
        <div class="by-block">
          <h4>What came back</h4>
          {back.map((l) => (
            <p key={l}>{l}</p>
          ))}
          <button class="o-btn-line" onClick={() => open_buyer_mail(b.email)}>
            Read the thread
          </button>
        </div>
      ) : null}
      <div class="by-block by-next">
        <h4>✦ What to do next</h4>
        <p>{step.text}</p>
        {step.action ? (
          <button class="o-btn-ink" onClick={() => act(step.action!.go)}>
            {step.action.label + ' →'}
          </button>
        ) : null}
      </div>
      <div class="set-row by-actions">
        {b.email ? (
          <>
            <button class="o-btn-line" onClick={() => open_buyer_mail(b.email)}>
              Open their mail
            </button>
            <button class="o-btn-line" onClick={() => void write_to_buyer(b, card.id)}>
              Write to them
            </button>
          </>
        ) : null}
        {removing ? (
          <>
            <button class="o-btn-line danger" onClick={() => void take_buyer_off_agent(b, name)}>
              {'Take off ' + name}
            </button>
            <button class="o-btn-line danger" onClick={() => void never_contact_again(b)}>
              Never contact again
            </button>
            <button class="o-btn-line" onClick={() => (shell.buyer_removal.value = null)}>
              Cancel
            </button>
          </>
        ) : (
          <button class="o-btn-line" onClick={() => (shell.buyer_removal.value = b.id)}>
            Remove…
          </button>
        )}
      </div>
    </div>
  );
}

export function BuyersTab({ card }: { card: AgentCard }) {
  const list = st.buyers.value ?? [];
  const join_of = build_joins(leads.value, sequences.value, st.buyer_history.value);
  const filter = st.buyer_filter.value;
  const joined = list.map((b) => ({ b, join: join_of(b.email) }));
  const shown = joined.filter((x) => matches_filter(x.b, filter, x.join));
  const page = page_of(shown, st.buyer_page.value);
  const count = (f: (typeof FILTERS)[number]['id']) => joined.filter((x) => matches_filter(x.b, f, x.join)).length;
  return (
    <div class="buyers">
      {card.delivered != null && st.buyers.value ? <p class="set-hint">{`${list.length} buyers with a published address.`}</p> : null}
      <div class="by-filters">
        {FILTERS.map((f) => (
          <button
            key={f.id}
            class={'by-filter' + (filter === f.id ? ' on' : '')}
            aria-pressed={filter === f.id}
            onClick={() => {
              st.buyer_filter.value = f.id;
              st.buyer_page.value = 1;
            }}
          >
            {f.label}
            {f.id === 'all' ? ` ${count('all')}` : ''}
          </button>
        ))}
        <button class="o-btn-line by-import" onClick={() => void seams.open_lead_import(card.id)}>
          <Icon name="plus" size={14} /> Import contacts
        </button>
      </div>
      {seams.lead_import_dialog(card.id)}
      {!shown.length ? (
        <p class="set-hint">No buyers match that filter yet.</p>
      ) : (
        <>
          <div class="by-table" role="list">
            <div class="by-row by-header" aria-hidden="true">
              <span>Company</span>
              <span>Why it fits</span>
              <span>Status</span>
              <span>Last touch</span>
            </div>
            {page.rows.map(({ b, join }) => {
              const status = row_status(b, join);
              const open = st.buyer_selected.value === b.id;
              const last = Math.max(
                join.history?.last_sent_ts ?? 0,
                ...(join.sequence?.touches ?? []).map((t) => t.sent_at ?? 0),
              );
              return (
                <div key={b.id} role="listitem">
                  <button
                    id={'buyer-' + b.id}
                    class={'by-row' + (open ? ' open' : '')}
                    aria-expanded={open}
                    onClick={() => (st.buyer_selected.value = open ? null : b.id)}
                  >
                    <span>
                      {buyer_name(b)}
                      {b.country ? <small class="set-hint"> {b.country}</small> : null}
                    </span>
                    <span title={b.fit_reason}>{why_fits(b)}</span>
                    <span class={'by-status ' + status.cls}>{status.label}</span>
                    <span>{last ? long_date(last) : '—'}</span>
                  </button>
                  {open ? <Detail b={b} join={join} card={card} /> : null}
                </div>
              );
            })}
          </div>
          <div class="by-pager">
            {Array.from({ length: page.pages }, (_, i) => i + 1).map((n) => (
              <button
                key={n}
                class={'by-page' + (n === page.page ? ' on' : '')}
                aria-current={n === page.page ? 'page' : undefined}
                onClick={() => (st.buyer_page.value = n)}
              >
                {n}
              </button>
            ))}
            <span class="set-hint">{page.text}</span>
          </div>
        </>
      )}
    </div>
  );
}
