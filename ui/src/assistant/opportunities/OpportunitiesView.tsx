// The opportunities view: dormant conversations ranked by the assistant, the catch-up tab of
// quiet follow-ups and the business description the ranking is judged against.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../bridge/invoke';
import { READER_FONT_PX, READER_FONT_STACK } from '../../bridge/stored_keys';
import { open_to_person } from '../../compose/host';
import { local_number } from '../../lib/plural';
import { FollowupCards } from '../../mail/FollowupCards';
import { MailHtmlView } from '../../mail/MailHtmlView';
import { search_for_person } from '../../mail/search_ops';
import { mail } from '../../mail/state';
import { reader_zoom } from '../../mail/texts';
import { show_toast } from '../../shell/navigation';
import { seams } from '../../shell/seams';
import { shell } from '../../shell/state';
import {
  choose_tab,
  dismiss_opportunity,
  draft_reengagement,
  opps,
  scan_opportunities,
  set_look_back,
  short_day,
  toggle_opportunity_email,
} from './opportunities';
import { history_line, LOOK_BACK, opportunities_intro, opportunity_figures, type Opportunity } from './opportunity_rules';

function Card({ o }: { o: Opportunity }) {
  const h = opps.history.value[o.email.toLowerCase()];
  const line = history_line(h, short_day);
  const shown = o.msgId != null && opps.shown_email.value === o.msgId;
  const m = o.msgId != null ? shell.messages.value[o.msgId] : undefined;
  const size = READER_FONT_PX[shell.reader_font_size.value];
  return (
    <div class="o-card opp-card" data-email={o.email} data-id={o.msgId ?? ''}>
      <div class="opp-head">
        <b>{o.name || o.email}</b> <span class={'opp-chip ' + o.priority}>{o.priority}</span>
      </div>
      <div class="o-sub">{o.email}</div>
      {line ? <div class="opp-history">{line}</div> : null}
      {o.why ? <div class="opp-why">{o.why}</div> : null}
      {o.action ? <div class="opp-action">✦ {o.action}</div> : null}
      {o.msgId != null ? (
        <button class="o-btn-line opp-toggle" onClick={() => void toggle_opportunity_email(o)}>
          {shown ? '▾ Hide the email' : '▸ Read the email first'}
        </button>
      ) : null}
      <div class="opp-buttons">
        <button class="o-btn-ink" onClick={() => void draft_reengagement(o)}>
          ✦ Draft re-engagement
        </button>
        <button class="o-btn-line" onClick={() => void dismiss_opportunity(o)}>
          Dismiss
        </button>
      </div>
      {shown ? (
        <div class="opp-email">
          {m ? (
            <div class="o-sub">
              {m.name || m.from_addr} · {m.subject} · {short_day(m.date_ts)}
            </div>
          ) : null}
          {m && (m.body_html || m.body_text) ? (
            <MailHtmlView html={m.body_html ?? ''} text={m.body_text ?? ''} fontPx={size} zoom={reader_zoom(size)} fontFamily={READER_FONT_STACK[shell.reader_font_family.value]} />
          ) : (
            <div class="o-sub">Loading the email…</div>
          )}
        </div>
      ) : null}
    </div>
  );
}

function OpenTab() {
  const agent = shell.agent_name.value;
  const list = opps.list.value;
  const intro = opportunities_intro(opps.dormant.value, agent);
  const fig = list && list.length ? opportunity_figures(list, opps.history.value) : null;
  let body;
  if (opps.busy.value) body = <div class="opp-progress">… {opps.progress.value ?? 'Reading your inboxes…'}</div>;
  else if (opps.error.value)
    body = (
      <div class="opp-error" role="alert">
        {opps.error.value}
        <button class="o-btn-line" onClick={() => void scan_opportunities()}>
          Try the scan again
        </button>
      </div>
    );
  else if (list == null)
    body = (
      <p class="opp-empty">
        ✦ Click <b>Find opportunities</b> and {agent} will review the conversations you replied to that went quiet, and rank the ones worth reviving for a sale.
      </p>
    );
  else if (!list.length)
    body = <p class="opp-empty">{agent} didn't spot any dormant commercial opportunities right now. You're on top of your conversations. New ones appear here as replies go quiet.</p>;
  else body = list.map((o, i) => <Card key={`${o.email}-${o.msgId}-${i}`} o={o} />);
  return (
    <div>
      <p class="opp-intro">
        {intro.before}
        {intro.bold ? <b>{intro.bold}</b> : null}
        {intro.after}
      </p>
      {fig ? (
        <div class="o-grid3 opp-figures">
          <div>
            <div class="o-stat-val">{local_number(fig.worth)}</div>
            <div class="o-stat-label">Worth another go</div>
          </div>
          <div>
            <div class="o-stat-val">{local_number(fig.high)}</div>
            <div class="o-stat-label">Ranked high</div>
          </div>
          <div>
            <div class="o-stat-val">{local_number(fig.unanswered)}</div>
            <div class="o-stat-label">You wrote, no answer yet</div>
          </div>
        </div>
      ) : null}
      <p class="o-sub">
        Read the email, then draft a re-engagement. Nothing sends without you. Emailing one moves it to <b>Catch-up</b>. Dismiss removes it for good.
      </p>
      <div class="opp-body">{body}</div>
    </div>
  );
}

function SettingsTab() {
  const agent = shell.agent_name.value;
  const [text, set_text] = useState(opps.brand_profile.value ?? '');
  const [writing, set_writing] = useState(false);
  const [writer_error, set_writer_error] = useState<string | null>(null);
  useEffect(() => set_text(opps.brand_profile.value ?? ''), [opps.brand_profile.value]);
  const save = async () => {
    const t = text.trim();
    try {
      await seams.save_brand_profile(t);
      opps.brand_profile.value = t;
      show_toast('ok', 'Saved.');
    } catch (e) {
      show_toast('err', error_text(e));
    }
  };
  const help = async () => {
    set_writing(true);
    set_writer_error(null);
    try {
      set_text(await seams.write_brand_profile(text));
    } catch (e) {
      set_writer_error(error_text(e));
    } finally {
      set_writing(false);
    }
  };
  return (
    <div class="opp-settings">
      <h2 class="o-h2">Your business, in your own words</h2>
      <p>
        This is what your <b>mailbox</b> is judged against. {agent} reads it to decide whether an email arriving in your inbox is a real enquiry worth reviving, so a stranger writing to you is measured against what you actually sell.
      </p>
      <p>
        <b>Your agents do not use this.</b> Each one is judged on what its own charter says it sells, shown under What it sells on that agent's Tuning tab. So running two businesses never means one gets measured against the other.
      </p>
      <textarea
        class="set-input"
        rows={10}
        placeholder="We export extra virgin olive oil from Tunisia to importers and private label buyers in Europe and North America. Containers of 20 tonnes and up."
        value={text}
        onInput={(ev) => set_text(ev.currentTarget.value)}
      />
      <p class="o-sub">
        Worth keeping current. It is read every time TavenoDesk judges your inbox, so a line about a product you have stopped selling keeps pulling in the wrong enquiries. Left empty, nothing is assumed about your industry.
      </p>
      <div class="opp-buttons">
        <button class="o-btn-line" disabled={writing} onClick={() => void help()}>
          {writing ? 'Writing…' : '✦ Help me write this'}
        </button>
        <button class="o-btn-ink" onClick={() => void save()}>
          Save
        </button>
      </div>
      {writer_error ? <div class="opp-error">{writer_error}</div> : null}
    </div>
  );
}

export function OpportunitiesView() {
  const tab = opps.tab.value;
  const list = opps.list.value;
  const busy = opps.busy.value;
  const followups = mail.followup_ids.value.length;
  return (
    <div class="o-page opportunities-view" data-screen="OpportunitiesView">
      <div class="o-head">
        <h1 class="o-h2">Opportunities</h1>
        {tab === 'open' ? (
          <div class="opp-controls">
            <label>
              Look back{' '}
              <select disabled={busy} value={String(opps.look_back.value)} onChange={(ev) => set_look_back(Number(ev.currentTarget.value))}>
                {LOOK_BACK.map((l) => (
                  <option key={l.days} value={String(l.days)}>
                    {l.label}
                  </option>
                ))}
              </select>
            </label>
            <button class="o-btn-ink" disabled={busy} onClick={() => void scan_opportunities()}>
              {busy ? 'Scanning…' : list == null ? '✦ Find opportunities' : '✦ Re-scan'}
            </button>
          </div>
        ) : null}
      </div>
      <div role="tablist" class="opp-tabs">
        <button role="tab" aria-selected={tab === 'open'} onClick={() => choose_tab('open')}>
          To re-engage{list && list.length ? ` ${list.length}` : ''}
        </button>
        {seams.tip('opps-reengage')}
        <button role="tab" aria-selected={tab === 'catchup'} onClick={() => choose_tab('catchup')}>
          Catch-up{followups ? ` ${followups}` : ''}
        </button>
        <button role="tab" aria-selected={tab === 'settings'} onClick={() => choose_tab('settings')}>
          Settings
        </button>
      </div>
      {tab === 'open' ? <OpenTab /> : tab === 'catchup' ? <FollowupCards /> : <SettingsTab />}
    </div>
  );
}

/** The relationship summary in the shell's overlay slot. */
export function CatchUpCard() {
  const c = opps.catch_up.value;
  if (!c) return null;
  const close = () => {
    opps.catch_up.value = null;
    shell.relationship_popup.value = null;
  };
  return (
    <div class="overlay-ph catch-up" role="dialog" aria-label="Relationship summary" data-overlay="relationship">
      <div class="o-card">
        <div class="cu-head">
          ✦ <b>{c.name}</b> · {c.email}
          <button class="o-btn-line" title="Close" aria-label="Close" onClick={close}>
            ×
          </button>
        </div>
        <p class="cu-text">{c.text}</p>
        <div class="opp-buttons">
          <button
            class="o-btn-ink"
            onClick={() => {
              close();
              void open_to_person(c.email);
            }}
          >
            Compose
          </button>
          <button
            class="o-btn-line"
            onClick={() => {
              close();
              void search_for_person(c.email);
            }}
          >
            View mail
          </button>
        </div>
      </div>
    </div>
  );
}
