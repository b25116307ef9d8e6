// The Agents view: the user's research agents as cards, what is new since the last visit and
// the way into the agent builder.
import type { AgentCard } from '../bridge/records';
import { Icon } from '../shell/icons';
import { open_settings } from '../shell/navigation';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { leads, sequences } from '../outreach/store';
import { AgentAvatar } from './AgentAvatar';
import {
  bounce_line,
  card_foot,
  card_grade,
  companies,
  desk_figures,
  market_line,
  replies_strip,
  researching_line,
  status_label,
  uploaded_line,
  your_move,
  your_move_parts,
} from './cards';
import { cloud_state, refresh_cloud_status } from './cloud';
import { agent_stats, agent_totals } from './figures';
import { load_agent_cards, open_agent, open_agent_builder, open_agent_outreach, review_and_release } from './ops';
import * as st from './state';

export function Dots() {
  return (
    <span class="dots" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

export function Stars({ filled, title }: { filled: number; title: string }) {
  return (
    <span class="ag-stars" title={title} aria-label={title} role="img">
      {[0, 1, 2, 3, 4].map((i) => (
        <span key={i} class={i < filled ? 'on' : ''}>
          ★
        </span>
      ))}
    </span>
  );
}

function Card({ card }: { card: AgentCard }) {
  const stats = agent_stats(card, sequences.value, leads.value);
  const grade = card_grade(card);
  const market = market_line(card.markets);
  const move = your_move(stats);
  const just_started = card.researching && !card.found;
  const open = () => open_agent(card);
  return (
    <div
      class="ag-card"
      role="button"
      tabIndex={0}
      data-agent={card.id}
      onClick={open}
      onKeyDown={(ev) => {
        if (ev.key === 'Enter') open();
      }}
    >
      <div class="ag-card-top">
        <AgentAvatar agentId={card.id} size={34} />
        <div class="ag-card-id">
          <div class="ag-card-name">{card.name}</div>
          <div class="ag-card-market" title={market.title}>
            {market.text}
          </div>
          <div class="ag-card-grade">
            {grade.kind === 'stars' ? (
              <>
                <Stars filled={grade.filled} title={grade.title} /> {grade.label}
                {grade.target_text}
              </>
            ) : (
              grade.text
            )}
          </div>
        </div>
        <span class="ag-badge">{status_label(card.status)}</span>
      </div>
      {just_started ? (
        <div class="ag-card-mid">
          <Dots />
          <p>{researching_line(card.markets ?? [])}</p>
          <p class="set-hint">
            This usually lands within the hour, sometimes longer. You'll get a notice the moment it does. Nothing needs
            you, and you don't have to stay on this screen.
          </p>
        </div>
      ) : (
        <div class="ag-card-mid">
          <div class="ag-cells">
            <div class="ag-cell">
              <span class="ag-cell-n">{card.researched == null ? '—' : card.researched}</span>
              <span class="ag-cell-l">Researched</span>
            </div>
            <div class="ag-cell">
              <span class="ag-cell-n">{card.delivered == null ? '—' : card.delivered}</span>
              <span class="ag-cell-l">Qualified</span>
            </div>
            <div class={'ag-cell' + (move > 0 ? ' hot' : '')}>
              <span class="ag-cell-n">{move}</span>
              <span class="ag-cell-l">Your move</span>
            </div>
          </div>
          {stats.uploaded > 0 ? <p class="set-hint">{uploaded_line(stats.uploaded)}</p> : null}
          {move > 0 ? <p class="ag-move">{your_move_parts(stats)}</p> : null}
          {card.researched == null ? (
            <p class="set-hint">Couldn't read this agent's counts just now. Refresh to try again.</p>
          ) : null}
          <p class="set-hint ag-bounces">{bounce_line(card.researching, stats)}</p>
        </div>
      )}
      <div class="ag-card-foot">
        <span class="ag-open">{card_foot(stats.replies_waiting)}</span>
        <span class="set-hint">Nothing sends without you</span>
      </div>
    </div>
  );
}

function Body() {
  if (!cloud_state.value.agents)
    return (
      <div class="ag-empty">
        <p>
          Sign in to your TavenoDesk account and the agents working your markets appear here, with what each one has
          actually found.
        </p>
        <button
          class="o-btn-ink"
          onClick={() => {
            open_settings('profile');
            void refresh_cloud_status();
          }}
        >
          Sign in to TavenoDesk →
        </button>
      </div>
    );
  if (st.agents_error.value) return <p class="ag-error">{st.agents_error.value}</p>;
  const list = st.agents.value;
  if (!list)
    return (
      <p class="ag-loading">
        <Dots /> Reading your agents…
      </p>
    );
  if (!list.length)
    return (
      <div class="ag-empty">
        <span class="wordmark ag-wordmark" aria-label="TavenoDesk">
          Taveno<b>Desk</b>
        </span>
        <p>
          No agents yet. An agent is one market you want covered. It finds published buyers there week after week and
          hands them to TavenoDesk to write to.
        </p>
        <button class="o-btn-ink" onClick={open_agent_builder}>
          Build your first agent in your browser →
        </button>
      </div>
    );
  return (
    <div class="ag-grid">
      {list.map((a) => (
        <Card key={a.id} card={a} />
      ))}
    </div>
  );
}

export function AgentsView() {
  const signed_in = cloud_state.value.agents;
  const loading = st.agents_loading.value;
  const list = st.agents.value ?? [];
  const n = st.new_finds.value;
  const assistant = shell.agent_name.value;
  const strip = replies_strip(
    list.map((a) => ({ id: a.id, name: a.name, n: agent_stats(a, sequences.value, leads.value).replies_waiting })),
  );
  return (
    <div class="agents o-page" data-screen="AgentsView">
      <header class="ag-head">
        <div>
          <h1 class="o-h2">Agents</h1>
          <p class="set-hint">your team, each finding buyers and drafting in your voice</p>
        </div>
        {signed_in ? (
          <div class="ag-head-actions">
            <button class="o-btn-line" disabled={loading} onClick={() => void load_agent_cards(true)}>
              {loading ? (
                <>
                  <span class="ag-spin" aria-hidden="true" /> Refreshing…
                </>
              ) : (
                <>
                  <Icon name="refresh" size={14} /> Refresh
                </>
              )}
            </button>
            <button class="o-btn-ink" onClick={open_agent_builder}>
              Build an agent →
            </button>
            {seams.tip('agents-build')}
          </div>
        ) : null}
      </header>
      {n > 0 ? (
        <section class="ag-strip" data-strip="new-finds">
          <span class="ag-strip-n">{n}</span>
          <span>{` new ${companies(n)} found since you last looked`}</span>
          <p class="set-hint">
            Your agents keep working whether or not this app is open. Fewer than this will be ready to release, because
            some are still being checked. Whatever is cleared arrives here on the next sync, ready to sequence.
          </p>
          <button class="o-btn-ink" onClick={review_and_release}>
            Review and release →
          </button>
        </section>
      ) : null}
      {strip ? (
        strip.kind === 'one' ? (
          <button class="ag-strip ag-replies" onClick={() => open_agent_outreach(strip.id)}>
            ✦ <b>{strip.count}</b> waiting on your decision <span>{strip.open}</span>
          </button>
        ) : (
          <p class="ag-strip ag-replies">{strip.text}</p>
        )
      ) : null}
      <section class="ag-desk">
        <span aria-hidden="true">✦</span>
        <div>
          <div class="set-strong">{assistant}, how you write and how every agent writes</div>
          <div class="set-hint">the one voice every agent uses · learned from your Sent mail</div>
        </div>
        {list.length ? (
          <div class="ag-desk-figures">
            {desk_figures(agent_totals(list)).map((f) => (
              <span key={f}>{f}</span>
            ))}
          </div>
        ) : null}
      </section>
      <Body />
    </div>
  );
}

