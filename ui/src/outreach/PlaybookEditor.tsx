// The playbook editor of an agent's Tuning tab, and the opt-out line and footer fields of its
// sending block. The Tuning tab places them; texts from the playbook render as text nodes.
import { useEffect, useState } from 'preact/hooks';
import type { AgentCard } from '../bridge/records';
import { shell } from '../shell/state';
import { news_is_current } from './news';
import {
  add_playbook_email,
  agent_playbook,
  change_playbook_day,
  load_footer,
  playbook_emails,
  remove_playbook_email,
  save_footer,
  save_opt_out,
  save_playbook_email,
  write_playbook,
} from './playbooks';
import { is_dead, MAX_PLAYBOOK_EMAILS, playbook_rhythm, playbook_stats, step_stats } from './playbook_rules';
import { sequence_owner } from './sequences';
import * as os from './state';
import { sequences } from './store';
import { Icon } from '../shell/icons';

const stats_text = (c: { sent: number; replied: number }) => `${c.sent} sent · ${c.replied} replied`;

function LoadFailure({ agent }: { agent: AgentCard }) {
  return (
    <div class="pb-error" role="alert">
      <b>{`We couldn't load ${agent.name}'s emails.`}</b>
      {` This is our end, not your agent. Nothing has been lost or unwritten, and nothing has been sent. Reopening this tab in a moment usually works. ${os.playbooks_error.value}`}
    </div>
  );
}

function EmailCard({ agent, pathway, step, count }: { agent: AgentCard; pathway: string; step: number; count: number }) {
  const assistant = shell.agent_name.value;
  const email = playbook_emails(pathway, agent.id).find((e) => e.step === step)!;
  const fold_key = `${agent.id}/${step}`;
  const open = !!os.playbook_open.value[fold_key];
  const set_open = (v: boolean) => (os.playbook_open.value = { ...os.playbook_open.value, [fold_key]: v });
  const [editing, set_editing] = useState<{ subject: string; body: string } | null>(null);
  const owned = sequences.value.filter((s) => sequence_owner(s)?.id === agent.id);
  const c = step_stats(pathway, step, owned);
  const blank = !email.subject.trim() && !email.body.trim();
  return (
    <div class="pb-email" data-step={step}>
      <div class="pb-email-head">
        <button class="pb-fold" aria-expanded={open} onClick={() => set_open(!open)}>
          {open ? '▾' : '▸'}
        </button>
        <span class={`pb-day${c.sent ? ' sent' : ''}`} title={c.sent ? `${c.sent} sent` : 'Nothing sent at this step yet'}>
          {`Day ${email.day_offset}`}
        </span>
        <span>{`Email ${step} of ${count}`}</span>
        {!open ? <span class="pb-subject">{email.subject}</span> : null}
        {c.sent ? <span class={`pb-stats${is_dead(c) ? ' dead' : ''}`}>{stats_text(c)}</span> : null}
        <button
          class="o-btn-line"
          onClick={() => {
            set_open(true);
            set_editing({ subject: email.subject, body: email.body });
          }}
        >
          {blank ? 'Write it' : 'Edit'}
        </button>
      </div>
      {open && editing ? (
        <div class="pb-edit">
          <input
            class="set-input"
            placeholder="Subject"
            value={editing.subject}
            onInput={(ev) => set_editing({ ...editing, subject: ev.currentTarget.value })}
          />
          <textarea
            class="set-input"
            rows={9}
            value={editing.body}
            onInput={(ev) => set_editing({ ...editing, body: ev.currentTarget.value })}
          />
          <button class="o-btn-line" onClick={() => set_editing(null)}>
            Cancel
          </button>
          <button
            class="o-btn-ink"
            onClick={async () => {
              if (await save_playbook_email(pathway, agent.id, step, editing.subject, editing.body)) set_editing(null);
            }}
          >
            Save
          </button>
        </div>
      ) : open && blank ? (
        <p class="set-hint">{`Nothing written yet. Write it, or have ${assistant} rewrite the whole sequence so it reads as one conversation rather than separate emails.`}</p>
      ) : open ? (
        <>
          <div class="pb-subject">{email.subject}</div>
          <div class="pb-body">{email.body}</div>
        </>
      ) : null}
    </div>
  );
}

export function PlaybookEditor({ agent, dismiss_news }: { agent: AgentCard; dismiss_news: () => void }) {
  const assistant = shell.agent_name.value;
  const playbook = agent_playbook(agent.id);
  const emails = playbook ? playbook_emails(playbook.key, agent.id) : [];
  const rhythm = playbook_rhythm(emails);
  const stats = playbook ? playbook_stats(playbook.key, agent.id, sequences.value) : { sent: 0, replied: 0 };
  const summary = rhythm + (stats.sent ? ` · ${stats_text(stats)}` : '');
  const news = (agent.news ?? '').trim();
  const version = os.playbooks_version.value;
  const writing = !!playbook && os.writing_playbook.value === playbook.key;
  let body;
  if (os.playbooks_error.value) body = <LoadFailure agent={agent} />;
  else if (!playbook)
    body = (
      <div class="pb-none">
        <h3>{`${agent.name} has no playbook yet.`}</h3>
        <p>{`It gets one as soon as it has found its first buyer. Then ${assistant} writes the emails here, from your business description and what you have taught it.`}</p>
        <p class="set-hint">{`${assistant} writes only from what you tell him. He invents no awards, no figures and no claims.`}</p>
      </div>
    );
  else
    body = (
      <>
        <div class="pb-bar">
          <span>{rhythm}</span>
          {stats.sent ? <span class="pb-stats">{stats_text(stats)}</span> : null}
          <button class="o-btn-ink" disabled={writing} onClick={() => void write_playbook(playbook.key, agent.id)}>
            {writing ? 'Writing…' : emails.length ? `✦ Rewrite with ${assistant}` : `✦ ${assistant} writes it`}
          </button>
        </div>
        {emails.length ? (
          <div class="pb-days">
            <span>Send on</span>
            {emails.map((e) => (
              <span key={`${version}-${e.step}`} class="pb-pill">
                Day
                <input
                  type="number"
                  min={1}
                  max={365}
                  class="set-input"
                  aria-label={`Day of email ${e.step}`}
                  title="Days after the first email. Changing it re-spaces sequences drafted from now on."
                  defaultValue={String(e.day_offset)}
                  onChange={(ev) => void change_playbook_day(playbook.key, agent.id, e.step, ev.currentTarget.value)}
                />
                <button
                  class="pb-remove"
                  title="Remove this email from the sequence"
                  onClick={() => void remove_playbook_email(playbook.key, agent.id, e.step)}
                >
                  ×
                </button>
              </span>
            ))}
            {emails.length < MAX_PLAYBOOK_EMAILS ? (
              <button
                class="o-btn-line"
                title="Add an email. Three is the default because it is what the evidence supports. Past that, watch your reply rate."
                onClick={() => void add_playbook_email(playbook.key, agent.id)}
              >
                <Icon name="plus" size={13} /> email
              </button>
            ) : null}
            <p class="set-hint">
              Applies to sequences drafted from now on. Anything already drafted or running keeps the rhythm it was built with. You can't un-send.
            </p>
          </div>
        ) : null}
        {emails.map((e) => (
          <EmailCard key={`${version}-${e.step}`} agent={agent} pathway={playbook.key} step={e.step} count={emails.length} />
        ))}
      </>
    );
  return (
    <details class="pb-editor" open data-screen="PlaybookEditor">
      <summary>
        <span>{`What ${agent.name} writes`}</span> <span class="pb-summary">{summary}</span>
      </summary>
      <p class="set-hint">{`One conversation, in your voice, for this agent's market. ${assistant} writes it from your business description and everything you have taught ${agent.name} above, then rewrites it for each buyer using what the agent found out about that company. Nothing here sends anything.`}</p>
      {news && news_is_current(agent.news_until) ? (
        <p class="pb-news">
          {`Each email also opens on your news, until ${agent.news_until}: “${news}”`}{' '}
          <button class="o-btn-line" onClick={dismiss_news}>
            Dismiss
          </button>
        </p>
      ) : null}
      {body}
    </details>
  );
}

/** The one opt-out line for all agents, saved when it changes. */
export function OptOutField() {
  return (
    <label class="pb-field">
      The way out, on the first email (off by default)
      <textarea
        class="set-input"
        rows={2}
        placeholder="Leave empty to send none"
        value={os.opt_out.value}
        onChange={(ev) => void save_opt_out(ev.currentTarget.value)}
      />
      <span class="set-hint">
        Empty by default, so nothing is added. Write a sentence here and it goes on the first email only, in your words. Anyone who replies asking to stop is marked never-contact-again automatically, whether or not this is set.
      </span>
    </label>
  );
}

/** The footer of one sending mailbox, read once and saved when it changes. */
export function FooterField({ mailbox }: { mailbox: string }) {
  const box = mailbox.trim().toLowerCase();
  const [text, set_text] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    set_text(null);
    if (box) void load_footer(box).then((t) => live && set_text(t));
    return () => void (live = false);
  }, [box]);
  if (!box) return null;
  return (
    <label class="pb-field">
      {`Footer on every email from ${box}`}
      <textarea
        class="set-input"
        rows={4}
        placeholder="Leave empty to send no footer"
        value={text ?? ''}
        disabled={text === null}
        onChange={(ev) => {
          set_text(ev.currentTarget.value);
          void save_footer(box, ev.currentTarget.value);
        }}
      />
      <span class="set-hint">
        Added under the signature of every email this address sends to buyers, small and grey. Several countries' laws ask a sales email to carry your company's name, its postal address and a way to stop: put them here, in your words. If you leave the line we start you with, buyers can still reply "stop".
      </span>
    </label>
  );
}
