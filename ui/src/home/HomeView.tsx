// Home: what needs the user today, and what every agent stands behind. The Today tab lists the
// needs by beat with one tip for today; the Booth is the sending desk.
import type { AgentCard, LeadDto } from '../bridge/records';
import { AgentAvatar } from '../agents/AgentAvatar';
import { avatar_colour } from '../agents/avatar';
import { cap_field_changed, daily_cap } from '../agents/daily_cap';
import { percent, pipeline_figures, sends_per_mailbox } from '../agents/figures';
import { local_date } from '../agents/identity';
import * as agent_state from '../agents/state';
import { clock } from '../lib/clock';
import { plural } from '../lib/plural';
import { leads, sequences, sequences_error } from '../outreach/store';
import { SendTroubleCard } from '../settings/SendTroubleCard';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import { diagnose_mailbox, send_trouble_groups } from '../trouble/send_trouble';
import './provide';
import { booth_rows, box_line, choices_line, confirm_label, meter_percent, unassigned_leads } from './booth';
import { BEATS, find_needs, type Need } from './needs';
import { pick_next_step_tip, tip_shown } from './next_step_tips';
import {
  assign_agents_to_leads,
  assigning,
  choose_agent,
  chosen_agents,
  defaults,
  hide_tip_today,
  home_tab,
  open_tip_target,
  run_need,
  save_default,
  saved_field,
  sequences_loaded,
  tip_hidden,
  type DefaultField,
} from './ops';

const BEAT_WHAT: Record<string, string> = {
  find: 'buyers your agents have brought you',
  engage: 'writing and sending, on your approval',
  close: 'people who answered, waiting on your judgement',
};

const long_day = (d: Date) => new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long' }).format(d);

function voice_learned(): boolean {
  const v = shell.voice_profile.value as { style?: string; guidelines?: unknown[] } | null;
  return !!v && ((v.style ?? '').trim() !== '' || (Array.isArray(v.guidelines) && v.guidelines.length > 0));
}

function TipCard({ written }: { written: number }) {
  const now = clock().now();
  const today = local_date(now);
  const agents = agent_state.agents.value;
  const tip = pick_next_step_tip(
    {
      agents: agents ? agents.length : null,
      sequences: sequences.value.length,
      buyers: leads.value.length,
      sent: written,
      voiceLearned: voice_learned(),
      mcpConnected: seams.mcp_connected(),
      accounts: shell.accounts.value.length,
    },
    today,
  );
  if (!tip || !tip_shown(tip_hidden.value, today)) return null;
  return (
    <div class="home-tip" data-tip={tip.id}>
      <div class="home-tip-kicker">Tip for today</div>
      <div class="home-tip-title">{tip.title}</div>
      <p class="home-tip-text">{tip.text}</p>
      <div class="home-tip-actions">
        <button class="o-btn-ink" data-action="tip" onClick={() => open_tip_target(tip.target)}>
          {tip.action}
        </button>
        <button class="o-btn-quiet" data-action="not-today" onClick={hide_tip_today}>
          Not today
        </button>
      </div>
    </div>
  );
}

function TroubleCards() {
  const groups = send_trouble_groups(sequences.value, clock().now());
  if (!groups.length) return null;
  const accounts = shell.accounts.value;
  return (
    <div class="home-trouble">
      {groups.map((g) => (
        <SendTroubleCard key={g.mailbox} group={g} diagnosis={diagnose_mailbox(g.mailbox, groups, accounts)} dailyCap={daily_cap.value} />
      ))}
    </div>
  );
}

function NeedLine({ need }: { need: Need }) {
  return (
    <button class={'home-need' + (need.warning ? ' warn' : '')} data-beat={need.beat} onClick={() => run_need(need.to)}>
      <span class="home-need-mark" aria-hidden="true">
        {need.warning ? '⚠' : '✦'}
      </span>
      <span class="home-need-body">
        <span class="home-need-title">{need.title}</span>
        <span class="home-need-why">{need.why}</span>
      </span>
      <span class="home-need-cta">{need.action} →</span>
    </button>
  );
}

function Cleared({ title, text }: { title: string; text: string }) {
  return (
    <div class="home-cleared" data-state="cleared">
      <span class="home-cleared-mark" aria-hidden="true">
        ✓
      </span>
      <div>
        <div class="home-cleared-title">{title}</div>
        <p class="set-hint">{text}</p>
      </div>
    </div>
  );
}

function Funnel({ buyers, written, bounced, replied, interested }: Record<string, number>) {
  const delivered = Math.max(0, written - bounced);
  const steps: [string, number, number][] = [
    ['Buyers', buyers, 0],
    ['Sent', written, buyers],
    ['Delivered', delivered, written],
    ['Replied', replied, delivered],
    ['Interested', interested, replied],
  ];
  return (
    <div class="home-funnel" data-part="funnel">
      {steps.map(([label, n, of], i) => (
        <div class="home-funnel-step" key={label}>
          <span class="home-funnel-n">{n}</span>
          <span class="home-funnel-l">{label}</span>
          {i > 0 ? <span class="home-funnel-p">{percent(n, of)}</span> : null}
        </div>
      ))}
    </div>
  );
}

function TodayTab() {
  const now = clock().now();
  const agents = agent_state.agents.value;
  const figs = pipeline_figures(sequences.value, leads.value, now / 1000);
  const needs = find_needs({
    agents,
    new_finds: agent_state.new_finds.value,
    quiet_conversations: seams.quiet_conversations(),
    leads: leads.value,
    sequences: sequences.value,
    ready_to_write: leads.value.filter((l) => seams.ready_with_playbook(l)),
    daily_cap: daily_cap.value,
    now_ms: now,
    long_day,
  });
  const error = sequences_error.value;
  const nothing_sent = figs.written === 0;
  let cleared: { title: string; text: string } | null = null;
  if (!needs.length) {
    if (error)
      cleared = {
        title: 'We could not read your sequences.',
        text: 'This is our end, not your account. Nothing has stopped sending. ' + error,
      };
    else if (!sequences_loaded.value)
      cleared = { title: 'Reading your sequences…', text: 'A moment. What needs you appears as soon as they arrive.' };
    else if (nothing_sent && !leads.value.length)
      cleared = {
        title: 'No buyers here yet.',
        text: 'When your agents find and you approve them, they arrive here on their own and this is where the work will be. You can also import a list yourself from the Buyers tab.',
      };
    else if (nothing_sent)
      cleared = {
        title: 'Everything is ready and nothing has gone out yet.',
        text: 'Open Buyers to draft the sequences, then start them once you have read them. Nothing sends until you do.',
      };
    else
      cleared = {
        title: 'Nothing is waiting on you.',
        text: 'Every reply has a decision, sending is inside its limits, and your sequences are running. They stop themselves the moment someone answers.',
      };
  }
  return (
    <div class="home-today" data-tab="today">
      {seams.batches_panel()}
      {seams.bounce_pause_cards()}
      <TroubleCards />
      <TipCard written={figs.written} />
      {error ? (
        <div class="home-seq-error" role="alert">
          <div class="home-seq-error-title">We couldn't load your sequences just now</div>
          <p>
            {'This is our end, not your account. Nothing has stopped sending, and nothing has been lost. Anything below may be incomplete until this loads. ' +
              error}
          </p>
        </div>
      ) : null}
      {needs.length ? (
        <section class="home-needs">
          <h2>
            What needs you <span class="badge">{needs.length}</span>
          </h2>
          {BEATS.map((beat) => {
            const of_beat = needs.filter((n) => n.beat === beat.id);
            if (!of_beat.length) return null;
            return (
              <div class="home-beat" data-beat={beat.id} key={beat.id}>
                <div class="home-beat-head">
                  <span class="home-beat-label">{beat.label}</span>
                  <span class="home-beat-what">{BEAT_WHAT[beat.id]}</span>
                  <span class="badge">{of_beat.length}</span>
                </div>
                {of_beat.map((n, i) => (
                  <NeedLine key={i} need={n} />
                ))}
              </div>
            );
          })}
        </section>
      ) : cleared ? (
        <Cleared {...cleared} />
      ) : null}
      {nothing_sent && sequences_loaded.value && !error && leads.value.length ? (
        <p class="set-hint home-step6">
          Once your first sequence starts sending, the numbers below fill in: delivered, replies, and where people drop
          off.
        </p>
      ) : null}
      {!nothing_sent ? (
        <Funnel
          buyers={leads.value.length}
          written={figs.written}
          bounced={figs.bounced}
          replied={figs.replied}
          interested={sequences.value.filter((s) => s.outcome === 'interested').length}
        />
      ) : null}
    </div>
  );
}

function AgentChip({ agent }: { agent: AgentCard }) {
  const stopped = seams.sending_stopped(agent.id);
  return (
    <div class="home-chip" data-agent={agent.id} style={{ background: avatar_colour(agent.id) }}>
      <AgentAvatar agentId={agent.id} size={22} />
      <span class="home-chip-name">{agent.name}</span>
      <span class="home-chip-state">{stopped ? 'stopped' : 'sending'}</span>
      <button class="o-btn-line" onClick={() => void seams.toggle_agent_sending(agent.id)}>
        {stopped ? 'Start' : 'Stop'}
      </button>
    </div>
  );
}

const DEFAULT_FIELDS: { field: DefaultField; label: string; type: 'email' | 'url' }[] = [
  { field: 'outreach_from', label: 'Main outreach inbox', type: 'email' },
  { field: 'handoff_from', label: 'Inbox that takes over when someone replies', type: 'email' },
  { field: 'booking_link', label: 'Calendar link', type: 'url' },
];

function BuyerRow({ lead, agents }: { lead: LeadDto; agents: readonly AgentCard[] }) {
  const choice = chosen_agents.value[lead.id] ?? '';
  return (
    <div class={'home-wait-row' + (choice ? ' chosen' : '')} data-lead={lead.id}>
      <div class="home-wait-who">
        <span>{lead.company || lead.email}</span>
        <small>{lead.email}</small>
      </div>
      <select value={choice} onChange={(ev) => choose_agent(lead.id, (ev.target as HTMLSelectElement).value)}>
        <option value="">Give it an agent…</option>
        {agents.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </select>
    </div>
  );
}

function BoothTab() {
  const now_s = clock().now() / 1000;
  const agents = agent_state.agents.value ?? [];
  const cap = daily_cap.value;
  const figs = pipeline_figures(sequences.value, leads.value, now_s);
  const boxes = sends_per_mailbox(sequences.value, agents, now_s);
  const waiting = unassigned_leads(leads.value, agents);
  const { rows, more } = booth_rows(waiting);
  const chosen = Object.keys(chosen_agents.value).length;
  const addresses = Math.max(1, boxes.length);
  const over = figs.bounce_share >= 0.05;
  return (
    <div class="home-booth" data-tab="booth">
      <section class="set-section">
        <h2>Sending</h2>
        <label class="set-row">
          <span class="set-label">Emails a day</span>
          <input
            type="number"
            min={1}
            max={500}
            name="daily-cap"
            value={cap}
            onChange={cap_field_changed}
          />
          <span> per sending address</span>
        </label>
        {agents.length ? (
          <div class="home-chips">
            <div class="set-label">Agents</div>
            {agents.map((a) => (
              <AgentChip key={a.id} agent={a} />
            ))}
          </div>
        ) : null}
        <div class="home-advice">
          <h3>Keeping out of spam</h3>
          <p class="set-hint">
            Cold outreach sits safest at 30 to 50 a day from one address, and a new address should climb to that over
            two to three weeks rather than start there. Volume is not what gets an address flagged: writing to people
            who did not want to hear from you is. A tighter list beats a bigger one.
          </p>
          <h3>Warming up</h3>
          <p class="set-hint">
            A new sending address climbs to the number above over about three weeks rather than starting there, and
            each address warms up on its own clock. One that starts at full speed lands in spam.
          </p>
        </div>
        {figs.written > 0 ? (
          <div class="home-figures">
            <div class="home-figure">
              <b>{figs.written}</b> sent, all time
            </div>
            <div class={'home-figure' + (over ? ' warn' : '')}>
              <b>{percent(figs.bounced, figs.written)}</b> bounced{over ? ', above the 5% line' : ', healthy under 5%'}
            </div>
            <div class="home-figure">
              <b>{addresses}</b> {plural(addresses, 'sending address', 'sending addresses')}
            </div>
            <div class="home-figure">
              <b>{waiting.length}</b> buyers with no agent
            </div>
          </div>
        ) : null}
        {boxes.length ? (
          <>
            {boxes.map((b) => (
              <div class="home-box" data-address={b.address} key={b.address}>
                <div class="home-box-address">{b.address}</div>
                <div class="home-meter">
                  <span style={{ width: `${meter_percent(b.count, cap)}%` }} />
                </div>
                <div class="home-box-line">{box_line(b.count, cap, b.agents)}</div>
              </div>
            ))}
            <p class="set-hint">
              Counted from what actually went out, by the address it went out from. Agents that share an address share
              its daily allowance.
            </p>
          </>
        ) : (
          <p class="set-hint">
            Nothing has been sent yet. Each agent sends from the inbox chosen on its own Tuning tab, and every address
            gets the daily ceiling above to itself.
          </p>
        )}
      </section>
      <section class="set-section">
        <h2>Defaults every agent falls back to</h2>
        <p class="set-hint">
          Each agent can pick its own inbox, reply address and calendar link on its Tuning tab. These are what an agent
          uses when it has not. Leave them empty and an agent with nothing of its own simply has no default to fall back
          to.
        </p>
        {DEFAULT_FIELDS.map((f) => (
          <label class="set-row" key={f.field}>
            <span class="set-label">{f.label}</span>
            <input
              {...(f.type === 'email' ? { type: 'email' as const } : { type: 'url' as const })}
              name={f.field}
              value={defaults.value[f.field]}
              onInput={(ev) => (defaults.value = { ...defaults.value, [f.field]: (ev.target as HTMLInputElement).value })}
              onChange={(ev) => void save_default(f.field, (ev.target as HTMLInputElement).value)}
            />
            {saved_field.value === f.field ? (
              <span class="saved-mark" data-saved={f.field}>
                Saved
              </span>
            ) : null}
          </label>
        ))}
      </section>
      <section class="set-section home-waiting">
        <h2>
          Buyers waiting for an agent <span class="badge">{waiting.length}</span>
        </h2>
        {!waiting.length ? (
          <p class="set-hint">
            Nothing to do here. Every buyer you imported already belongs to an agent, which is what lets that agent
            write to them.
          </p>
        ) : (
          <>
            <p class="set-hint">
              You imported these without choosing an agent. An agent is what gives a buyer its words, so until one is
              chosen nothing can be written to them and they sit here. Pick an agent for each, then press Confirm.
            </p>
            {rows.map((l) => (
              <BuyerRow key={l.id} lead={l} agents={agents} />
            ))}
            <p class="set-hint">{choices_line(chosen)}</p>
            <button
              class="o-btn-ink"
              data-action="confirm-agents"
              disabled={assigning.value || !chosen}
              onClick={() => void assign_agents_to_leads()}
            >
              {confirm_label(chosen, assigning.value)}
            </button>
            {more ? <p class="set-hint">{more}</p> : null}
          </>
        )}
      </section>
    </div>
  );
}

export function HomeView() {
  const agents = agent_state.agents.value ?? [];
  const waiting = unassigned_leads(leads.value, agents).length;
  const tab = home_tab.value;
  return (
    <div class="home-view" data-screen="HomeView">
      <header class="view-head">
        <h1>Home</h1>
        <p class="set-hint">what needs you today, and what every agent stands behind</p>
        <div class="tabs" role="tablist">
          <button role="tab" aria-selected={tab === 'today'} data-tab-button="today" onClick={() => (home_tab.value = 'today')}>
            Today
          </button>
          <button role="tab" aria-selected={tab === 'booth'} data-tab-button="booth" onClick={() => (home_tab.value = 'booth')}>
            Booth{waiting > 0 ? <span class="badge">{waiting}</span> : null}
          </button>
        </div>
      </header>
      {tab === 'today' ? <TodayTab /> : <BoothTab />}
    </div>
  );
}
