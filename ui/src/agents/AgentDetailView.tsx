// One research agent: header with its face and grade, and the tabs Overview, Buyers, Outreach
// and Tuning. The outreach and tuning screens belong to their own parts of the page and fill
// the slots left for them here.
import { useState } from 'preact/hooks';
import type { AgentCard } from '../bridge/records';
import { clock } from '../lib/clock';
import { plural } from '../lib/plural';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { leads, sequences } from '../outreach/store';
import { AgentAvatar, AvatarPicker } from './AgentAvatar';
import { Dots, Stars } from './AgentsView';
import { BuyersTab } from './BuyersTab';
import { buyer_counts } from './buyers';
import { status_label } from './cards';
import { cloud_busy, run_cloud_sync } from './cloud';
import {
  agent_recommendations,
  applied_line,
  approve_label,
  bounce_notes,
  decline_label,
  funnel_notes,
  grade_block,
  header_grade,
  widening_card,
} from './detail';
import { agent_grade, agent_sequences, agent_stats, first_email_performance, six_week_chart } from './figures';
import { avatar_colour } from './avatar';
import {
  apply_widenings,
  choose_tab,
  close_agent,
  decline_widenings,
  open_agent_outreach,
  open_workspace_for,
  toggle_tick,
} from './ops';
import * as st from './state';

function Header({ card }: { card: AgentCard }) {
  const g = agent_grade(card);
  const markets = (card.markets ?? []).filter(Boolean);
  return (
    <header class="ad-head-row">
      <button class="back-btn" onClick={close_agent}>
        ← Agents
      </button>
      <div class="ag-detail-id">
        <button
          class="ag-face-btn"
          title={'Choose a picture for ' + card.name}
          aria-label={'Choose a picture for ' + card.name}
          aria-expanded={st.picker_open.value}
          onClick={() => (st.picker_open.value = !st.picker_open.value)}
        >
          <AgentAvatar agentId={card.id} size={60} />
          <span class="ag-pen" aria-hidden="true">
            ✎
          </span>
        </button>
        <div>
          <h1 class="o-h2">{card.name}</h1>
          <div class="set-hint">
            {(markets.length ? markets.join(' · ') : 'Market not set') + ' · ' + status_label(card.status).toLowerCase()}
          </div>
          <div class="ag-card-grade">
            {g.band === 'gathering' ? (
              header_grade(card, g)
            ) : (
              <>
                <Stars filled={g.stars} title={`${g.label}, ${g.stars} out of 5`} /> {header_grade(card, g)}
              </>
            )}
          </div>
        </div>
        <button class="o-btn-line ag-manage" onClick={() => open_workspace_for(card.id)}>
          Manage agent →
        </button>
      </div>
      {st.picker_open.value ? (
        <AvatarPicker agentId={card.id} agentName={card.name} onChosen={() => (st.picker_open.value = false)} />
      ) : null}
    </header>
  );
}

function WideningBlock({ card }: { card: AgentCard }) {
  const name = card.name;
  const busy = st.widen_busy.value;
  if (st.widen_applied.value) return <p class="ag-widen-done">{applied_line(st.widen_applied.value, name)}</p>;
  if (st.widen_error.value) return <p class="ag-error">{`Could not check what ${name} could add. ${st.widen_error.value}`}</p>;
  const info = st.widen_info.value;
  const view = widening_card(info, name);
  if (!info || !view) return null;
  const ticked = st.widen_ticked.value;
  return (
    <section class="ag-widen" data-block="widening">
      <h3>{view.heading}</h3>
      <p>{view.text}</p>
      {info.options.map((o, i) => (
        <label key={i} class="ag-widen-opt">
          <input type="checkbox" checked={ticked.includes(i)} disabled={busy !== 'off'} onChange={() => toggle_tick(i)} />
          <span>
            <b>{o.label}</b>
            {o.rationale ? <span class="set-hint"> {o.rationale}</span> : null}
            {o.add?.length ? <span class="set-hint"> {'Adds: ' + o.add.join(', ')}</span> : null}
          </span>
        </label>
      ))}
      <div class="set-row">
        <button class="o-btn-ink" disabled={busy !== 'off' || !ticked.length} onClick={() => void apply_widenings(card.id)}>
          {approve_label(ticked.length, busy === 'applying')}
        </button>
        <button
          class="o-btn-line"
          disabled={busy !== 'off'}
          title="Recorded on your agent. These will not be suggested again. Your brief is not changed."
          onClick={() => void decline_widenings(card.id)}
        >
          {decline_label(ticked.length, busy === 'declining')}
        </button>
      </div>
      <p class="set-hint">
        Tick one or several and Approve. Tick the ones you never want and press Not these, and they stay gone. Anything
        left alone comes back next week if the week is still short. Nothing already found is removed, and nothing is
        sent to anyone.
      </p>
    </section>
  );
}

function Cell({ n, label, hot = false }: { n: number | string; label: string; hot?: boolean }) {
  return (
    <div class={'ag-cell' + (hot ? ' hot' : '')}>
      <span class="ag-cell-n">{n}</span>
      <span class="ag-cell-l">{label}</span>
    </div>
  );
}

function SixWeeks({ card }: { card: AgentCard }) {
  const chart = six_week_chart(card, leads.value, sequences.value, clock().now());
  if (!chart.shown) return null;
  const colour = avatar_colour(card.id);
  return (
    <section class="ag-chart">
      <h3 class="o-seclabel">The last six weeks</h3>
      <div class="ag-weeks">
        {chart.weeks.map((w) => (
          <div key={w.start_ms} class="ag-week" title={w.title}>
            <div class="ag-bars">
              <span style={{ height: `${w.found_pct}%`, background: colour }} />
              <span style={{ height: `${w.written_pct}%`, background: colour, opacity: 0.5 }} />
            </div>
            <div>{w.text}</div>
            <div class="set-hint">{w.replied_text}</div>
            <div class="set-hint">{w.label}</div>
          </div>
        ))}
      </div>
    </section>
  );
}

function Overview({ card }: { card: AgentCard }) {
  const [explain, set_explain] = useState(false);
  const stats = agent_stats(card, sequences.value, leads.value);
  const g = agent_grade(card);
  const name = card.name;
  const assistant = shell.agent_name.value;
  const list = st.buyers.value ?? [];
  const counts = buyer_counts(list);
  const cannot = counts.none + counts.unverified;
  const waiting = agent_sequences(card, sequences.value).filter((s) => s.status === 'replied' && !s.outcome);
  const recs = agent_recommendations(stats, first_email_performance(card, sequences.value, st.agents.value ?? [card]), g);
  const block = grade_block(card, g, name);
  const busy = cloud_busy.value;
  const sync_button = (
    <button class="o-btn-line" disabled={busy} onClick={() => void run_cloud_sync(false)}>
      {busy ? 'Syncing…' : 'Sync now'}
    </button>
  );
  const toggle = (
    <button class="link-btn" onClick={() => set_explain(!explain)}>
      {explain ? 'Hide what these mean' : 'What do these mean?'}
    </button>
  );
  const go = (to: string) => {
    if (to === 'outreach') open_agent_outreach(card.id);
    else {
      choose_tab('tuning');
      if (to === 'tuning_templates') void seams.reload_playbooks();
    }
  };
  return (
    <div class="ag-overview">
      <WideningBlock card={card} />
      <div class="ag-cells ag-funnel">
        <Cell n={card.researched == null ? '—' : card.researched} label="Researched" />
        <Cell n={card.delivered == null ? '—' : card.delivered} label="Qualified" hot />
        <Cell n={stats.written} label="Written to" />
        <Cell n={stats.waiting_to_start} label="Not yet written to" hot={stats.waiting_to_start > 0} />
      </div>
      {funnel_notes(card.researched, stats.waiting_to_start).map((t) => (
        <p key={t} class="set-hint">
          {t}
        </p>
      ))}
      {waiting.length ? (
        <section class="ag-needs">
          <h3>
            ✦ Needs you <span class="ag-badge">{waiting.length}</span>
          </h3>
          {waiting.map((s) => (
            <div key={s.id} class="set-row">
              <span class="set-strong">{s.lead_company || s.lead_name || s.lead_email}</span>
              <span class="set-hint">{s.lead_email}</span>
              <button class="o-btn-line" onClick={() => seams.open_conversation(s.id)}>
                {`✦ Read ${s.lead_company || s.lead_name || 'the reply'} →`}
              </button>
            </div>
          ))}
        </section>
      ) : null}
      <div class="ag-two">
        <section>
          <h3 class="o-seclabel">Delivery &amp; outcomes</h3>
          <div class="ag-cells">
            <Cell n={stats.delivered} label="Delivered" />
            <Cell n={stats.replied} label="Replied" />
            <Cell n={stats.hard + stats.soft} label="Bounced" hot={stats.hard + stats.soft > 0} />
          </div>
          {bounce_notes(stats.hard, stats.soft).map((t) => (
            <p key={t} class="set-hint">
              {t}
            </p>
          ))}
          {toggle}
          {explain ? (
            <p class="set-hint">
              Counted from what this computer sent, so it reconciles with written to above. Out-of-office and
              supplier-portal replies aren't classified separately yet, so they're counted in "no reply" rather than
              shown as their own number.
            </p>
          ) : null}
        </section>
        <section>
          <h3 class="o-seclabel">Contact quality</h3>
          {toggle}
          {explain ? (
            <p class="set-hint">
              Only a buyer with a published address on a domain that accepts mail is ever cleared to send. Bounces burn
              your sending reputation, so the gate is strict.
            </p>
          ) : null}
          <p>
            {`${counts.verified} of this agent's buyers can be written to.`}
            {cannot > 0
              ? ` ${cannot} cannot: no published address, or a domain that refuses mail. ${name || 'The agent'} keeps looking for a way in.`
              : ''}
          </p>
          {counts.cleared_unreleased > 0 ? (
            <div class="ag-release" data-panel="release">
              <p>
                {`${counts.cleared_unreleased} ${plural(counts.cleared_unreleased, 'buyer is', 'buyers are')} cleared to send but not released.`}
                {
                  ' Releasing is a separate, deliberate click. Approving a company is not permission to mail it. Releasing happens online, where the buyer\'s full research sits, and they arrive here on the next sync.'
                }
              </p>
              <div class="set-row">
                <button class="o-btn-ink" onClick={() => open_workspace_for(card.id)}>
                  {`Release ${name}'s buyers →`}
                </button>
                {sync_button}
              </div>
            </div>
          ) : counts.awaiting_decision > 0 ? (
            <div class="ag-release" data-panel="release">
              <p>
                {`${counts.awaiting_decision} ${plural(counts.awaiting_decision, 'buyer is', 'buyers are')} waiting on your decision.`}
                {` Nothing here can be released yet, because approving a company is a separate step from mailing it. Read what ${name} found, approve the ones you want, and they become releasable on the same page. `}
              </p>
              <div class="set-row">
                <button class="o-btn-ink" onClick={() => open_workspace_for(card.id)}>
                  {`Decide on ${name}'s buyers →`}
                </button>
                {sync_button}
              </div>
            </div>
          ) : null}
        </section>
      </div>
      <SixWeeks card={card} />
      <section class="ag-grade">
        {block.lines.map((l) => (
          <span key={l}>{l}</span>
        ))}
        {g.band !== 'gathering' ? (
          <>
            {recs.length ? (
              <div class="ag-recs">
                <h3>{`✦ What ${assistant} would change`}</h3>
                {recs.map((r) => (
                  <div key={r.title} class="ag-rec">
                    <div class="set-strong">{r.title}</div>
                    <p class="set-hint">{r.why}</p>
                    <button class="o-btn-line" onClick={() => go(r.go)}>
                      {r.action + ' →'}
                    </button>
                  </div>
                ))}
                <p class="set-hint">{`${assistant} recommends, you decide. Nothing here runs on its own.`}</p>
              </div>
            ) : null}
            <div class="ag-move-block">
              <h3>What would move it</h3>
              {block.move.map((m) => (
                <p key={m}>{m}</p>
              ))}
            </div>
          </>
        ) : null}
      </section>
    </div>
  );
}

function OutreachTab({ card }: { card: AgentCard }) {
  const assistant = shell.agent_name.value;
  return (
    <div class="ag-outreach">
      <div class="ag-ask">
        <button
          class="o-btn-line"
          title={`${assistant} reads this agent's pipeline and says what would move it`}
          onClick={() => void seams.pipeline_review(card.id)}
        >
          {`✦ Ask ${assistant}`}
        </button>
        <span class="set-hint">What would move this agent forward, read off its own numbers.</span>
      </div>
      {seams.review_panel(card.id)}
      {seams.outreach_tab(card.id)}
    </div>
  );
}

export function AgentDetailView() {
  const card = st.open_agent_card.value;
  if (!card) return null;
  const tab = st.agent_tab.value;
  const stats = agent_stats(card, sequences.value, leads.value);
  const loaded = st.buyers.value;
  const tabs: { id: st.AgentTab; label: string; badge: number | null }[] = [
    { id: 'overview', label: 'Overview', badge: null },
    { id: 'buyers', label: 'Buyers', badge: loaded ? loaded.length : null },
    { id: 'outreach', label: 'Outreach', badge: stats.replies_waiting > 0 ? stats.replies_waiting : null },
    { id: 'tuning', label: 'Tuning', badge: null },
  ];
  let content;
  if (st.buyers_loading.value && !loaded)
    content = (
      <p class="ag-loading">
        <Dots />
        {` Reading what ${card.name} found…`}
      </p>
    );
  else if (st.buyers_error.value) content = <p class="ag-error">{st.buyers_error.value}</p>;
  else if (tab === 'overview') content = <Overview card={card} />;
  else if (tab === 'buyers') content = <BuyersTab card={card} />;
  else if (tab === 'outreach') content = <OutreachTab card={card} />;
  else content = seams.tuning_tab(card.id);
  return (
    <div class="agent-detail o-page" data-screen="AgentDetailView">
      <Header card={card} />
      <div class="tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            role="tab"
            aria-selected={tab === t.id}
            class={'tab' + (tab === t.id ? ' active' : '')}
            onClick={() => choose_tab(t.id)}
          >
            {t.label}
            {t.badge != null ? <span class="ag-badge">{t.badge}</span> : null}
          </button>
        ))}
      </div>
      <div class="ag-tab-body" data-tab={tab}>
        {content}
      </div>
    </div>
  );
}
