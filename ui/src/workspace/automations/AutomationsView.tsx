// The Automations view: inbox rules, scheduled sends, snoozed mail, the out-of-office reply and
// the sender aliases, each a thin editor over the backend's records.
import { cancel_outbox_row, compose } from '../../compose/host';
import { unsnooze } from '../../mail/move_ops';
import { mail } from '../../mail/state';
import { long_time } from '../../mail/texts';
import { plural } from '../../lib/plural';
import { shell } from '../../shell/state';
import {
  add_alias,
  auto,
  clear_told,
  flip_rule,
  open_tab,
  remove_alias,
  remove_rule,
  store_ooo,
  store_rule,
  toggle_told,
  type AutoTab,
} from './ops';
import {
  ACTIONS,
  FIELDS,
  NEW_RULE,
  OPS,
  cooldown_text,
  locked_mailbox,
  outbox_failure,
  rule_line,
  rule_ready,
  scheduled_title,
  ticked,
  toggle_mailbox,
} from './rules';
import { Icon } from '../../shell/icons';
import { Switch } from '../../shell/Switch';

const account_name = (id: number | null | undefined): string => shell.accounts.value.find((a) => a.id === id)?.name || '—';

export function AutomationsView() {
  const tab = auto.tab.value;
  const tabs: [AutoTab, string][] = [
    ['rules', 'Rules'],
    ['scheduled', scheduled_title(compose.outbox.value)],
    ['snoozed', 'Snoozed mail'],
    ['ooo', 'Out of office'],
    ['aliases', 'Send as'],
  ];
  return (
    <div class="ws-view auto-view" data-screen="AutomationsView">
      <div class="ws-tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button key={id} id={`auto-tab-${id}`} role="tab" aria-selected={tab === id} class={'ws-tab' + (tab === id ? ' on' : '')} onClick={() => open_tab(id)}>
            {label}
            {id === 'ooo' && shell.ooo_on.value ? (
              <span class="ooo-dot" title="On">
                ●
              </span>
            ) : null}
          </button>
        ))}
      </div>
      {tab === 'rules' ? <RulesTab /> : tab === 'scheduled' ? <ScheduledTab /> : tab === 'snoozed' ? <SnoozedTab /> : tab === 'ooo' ? <OooTab /> : <AliasesTab />}
    </div>
  );
}

function RulesTab() {
  const f = auto.form.value;
  const set = (p: Partial<typeof f>) => (auto.form.value = { ...auto.form.value, ...p });
  const rules = auto.rules.value;
  return (
    <div class="rules-main">
      <p class="ws-lead">
        A rule watches for <b>new mail arriving in your inbox</b> and, the moment something matches, does one thing to it automatically,
        so you don't have to. Each new email is checked top to bottom; the <b>first</b> matching rule wins.{' '}
        <i>Example: Sender contains “newsletter” → Mark as FYI keeps newsletters out of your to-dos.</i> Most actions apply on the mail
        server too, so they sync to your phone and other devices.
      </p>
      <h3>New rule</h3>
      <p class="ws-note">
        Rules run the moment mail arrives, before you ever see it, so a newsletter can file itself and an invoice can land where you
        expect. They apply to new mail only; nothing already in your inbox is moved. First matching rule wins.
      </p>
      <div class="ws-card rule-form">
        <input aria-label="Rule name" placeholder="Rule name (optional)" value={f.name} onInput={(e) => set({ name: e.currentTarget.value })} />
        <div class="rule-row">
          <span>If</span>
          <select aria-label="Field" value={f.match_field} onChange={(e) => set({ match_field: e.currentTarget.value })}>
            {FIELDS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
          <select aria-label="Operator" value={f.match_op} onChange={(e) => set({ match_op: e.currentTarget.value })}>
            {OPS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
          <input aria-label="Value" placeholder="text to match…" value={f.match_value} onInput={(e) => set({ match_value: e.currentTarget.value })} />
        </div>
        <div class="rule-row">
          <span>Then</span>
          <select aria-label="Action" value={f.action} onChange={(e) => set({ action: e.currentTarget.value })}>
            {ACTIONS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
          {f.action === 'move' ? (
            <input
              aria-label="Folder"
              placeholder="Folder name, e.g. Invoices"
              value={f.action_arg}
              onInput={(e) => set({ action_arg: e.currentTarget.value })}
            />
          ) : null}
        </div>
        {f.action === 'move' ? (
          <p class="ws-note">
            Type the folder exactly as it appears in your mailbox. If it doesn't exist on that account, the mail stays in the inbox rather
            than going somewhere unexpected.
          </p>
        ) : null}
        <div class="rule-actions">
          {f.id != null ? (
            <button class="o-btn-line" onClick={() => (auto.form.value = { ...NEW_RULE })}>
              Cancel edit
            </button>
          ) : null}
          <button class="o-btn-ink" disabled={!rule_ready(f)} onClick={() => void store_rule()}>
            {f.id == null ? 'Add rule' : 'Save rule'}
          </button>
        </div>
      </div>
      <h3>Your rules ({rules.length})</h3>
      {rules.length === 0 ? (
        <p class="ws-empty">No rules yet. Create one above, e.g. Sender contains “newsletter” → Mark as read.</p>
      ) : (
        <div class="rule-list">
          {rules.map((r) => (
            <div key={r.id} class={'rule-item' + (r.enabled ? '' : ' off')} data-rule={r.id}>
              <button class="rule-switch" title={r.enabled ? 'Disable' : 'Enable'} onClick={() => void flip_rule(r)}>
                {r.enabled ? '●' : '○'}
              </button>
              <div class="rule-text">
                <span class="rule-name">{r.name || 'Rule'}</span>
                <span class="rule-line">{rule_line(r)}</span>
              </div>
              <button class="link-btn" onClick={() => (auto.form.value = { ...r })}>
                Edit
              </button>
              <button class="link-btn" onClick={() => void remove_rule(r.id)}>
                Delete
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function ScheduledTab() {
  const rows = compose.outbox.value;
  return (
    <div class="sched-main">
      <p class="ws-lead">Messages waiting to go out. They send automatically at the chosen time, even after a restart. Cancel any before it sends.</p>
      {rows.length === 0 ? (
        <div class="ws-empty-pic">
          <span aria-hidden="true">
            <Icon name="clock" size={26} />
          </span>
          <b>Nothing scheduled</b>
          <span>Use the schedule button in the compose window to send a message later.</span>
        </div>
      ) : (
        rows.map((r) => (
          <div key={r.id} class="sched-row" data-outbox={r.id}>
            <div class="sched-text">
              <span class="sched-subject">{r.subject || '(no subject)'}</span>
              <span class="sched-meta">
                To {r.to_addrs} · from {account_name(r.account_id)}
                {r.attach_count ? ` · ${r.attach_count} ${plural(r.attach_count, 'attachment', 'attachments')}` : ''}
              </span>
              {r.status === 'failed' ? <span class="ws-error">{outbox_failure(r.error).line}</span> : null}
              {r.status === 'held' && r.error ? <span class="ws-error">{r.error}</span> : null}
            </div>
            <span class="sched-when">
              {r.status === 'sending'
                ? 'Sending…'
                : r.status === 'failed'
                  ? outbox_failure(r.error).when
                  : r.status === 'held'
                    ? 'Held'
                    : long_time(r.send_at * 1000)}
            </span>
            {r.status !== 'sending' ? (
              <button class="o-btn-line" onClick={() => void cancel_outbox_row(r.id)}>
                {r.status === 'failed' ? 'Dismiss' : 'Cancel'}
              </button>
            ) : null}
          </div>
        ))
      )}
    </div>
  );
}

function SnoozedTab() {
  const rows = mail.snoozed.value;
  return (
    <div class="snz-main">
      <p class="ws-lead">Messages hidden from your inbox until their time comes, then they pop back to the top, marked unread.</p>
      {rows.length === 0 ? (
        <div class="ws-empty-pic">
          <span aria-hidden="true">☾</span>
          <b>Nothing snoozed</b>
          <span>Open a message and hit the snooze button to snooze it for later.</span>
        </div>
      ) : (
        rows.map((r) => (
          <div key={r.id} class="snz-row">
            <div class="sched-text">
              <span class="sched-subject">{r.subject || '(no subject)'}</span>
              <span class="sched-meta">
                From {r.from_name || '—'} · {account_name(r.account_id)}
              </span>
            </div>
            <span class="sched-when">wakes {long_time(r.until_ts * 1000)}</span>
            <button class="o-btn-line" onClick={() => void unsnooze(r)}>
              Wake now
            </button>
          </div>
        ))
      )}
    </div>
  );
}

function OooTab() {
  const cfg = auto.ooo.value;
  const set = (p: Partial<typeof cfg>) => (auto.ooo.value = { ...auto.ooo.value, ...p });
  const accounts = shell.accounts.value;
  const all = accounts.map((a) => a.id);
  const status = auto.ooo_status.value;
  const told = auto.told.value;
  const both_empty = !auto.first_day.value && !auto.last_day.value;
  return (
    <div class="ooo-main">
      <p class="ws-lead">
        While you're away, anyone who writes to you gets one short reply so they know you've seen nothing yet and when you're back.{' '}
        <b>Each person hears from you once</b>, however many times they write, and robots, newsletters and other people's auto-replies
        never get one at all.
      </p>
      <div class="ws-card ooo-card">
        <label class="ooo-switch">
          <Switch on={cfg.on} label="Reply automatically while I'm away" onChange={(on) => set({ on })} /> Reply automatically while I'm
          away
        </label>
        <div class="ooo-days">
          <label>
            First day away
            <input type="date" value={auto.first_day.value} onInput={(e) => (auto.first_day.value = e.currentTarget.value)} />
          </label>
          <label>
            Last day away
            <input type="date" value={auto.last_day.value} onInput={(e) => (auto.last_day.value = e.currentTarget.value)} />
          </label>
        </div>
        <p class="ws-note">
          {both_empty
            ? 'Leave both empty and it runs until you switch it off.'
            : 'Both days count in full, so on your last day away people still get the reply.'}
        </p>
        <label>
          Subject
          <input placeholder="Out of the office" value={cfg.subject} onInput={(e) => set({ subject: e.currentTarget.value })} />
        </label>
        <label>
          What they'll receive
          <textarea
            placeholder={
              "Thanks for your email, I'm away until Monday the 18th and I'm not reading my inbox.\n\nI'll reply properly when I'm back. If it's urgent, call me on …"
            }
            value={cfg.body}
            onInput={(e) => set({ body: e.currentTarget.value })}
          />
        </label>
        {accounts.length > 1 ? (
          <div class="ooo-boxes">
            <span class="ev-label">Which inboxes reply</span>
            {accounts.map((a) => (
              <label key={a.id} class="ev-check">
                <input
                  type="checkbox"
                  checked={ticked(cfg.accounts, a.id)}
                  disabled={locked_mailbox(cfg.accounts, all, a.id)}
                  onChange={() => set({ accounts: toggle_mailbox(auto.ooo.value.accounts, all, a.id) })}
                />{' '}
                {a.name} {a.email}
              </label>
            ))}
          </div>
        ) : null}
        <div class="ooo-actions">
          <button class="o-btn-ink" disabled={auto.saving.value} onClick={() => void store_ooo()}>
            {auto.saving.value ? 'Saving…' : 'Save'}
          </button>
          <button class="o-btn-line" onClick={toggle_told}>
            {auto.told_open.value ? "Hide who's been told" : "Who's been told?"}
          </button>
        </div>
        {status ? (
          <p class={status.kind === 'ok' ? 'ws-ok' : 'ws-error'} role="status" aria-live="polite" data-status="ooo">
            {status.text}
          </p>
        ) : null}
      </div>
      {auto.told_open.value ? (
        <div class="ws-card ooo-told">
          <h3>Who's had a reply</h3>
          <p class="ws-note">{cooldown_text(cfg.cooldownDays)}</p>
          {told == null ? (
            <p class="ws-empty">Reading…</p>
          ) : told.length === 0 ? (
            <div class="ws-empty-pic">
              <b>Nobody yet</b>
              <span>Anyone who writes while you're away will appear here.</span>
            </div>
          ) : (
            <>
              {told.map((t) => (
                <div key={`${t.to_addr}-${t.sent_at}`} class="ooo-told-row">
                  <span>{t.to_addr}</span>
                  <span>from {account_name(t.account_id)}</span>
                  <span>{long_time(t.sent_at * 1000)}</span>
                </div>
              ))}
              <p class="ws-note">
                Starting a new trip?{' '}
                <button class="link-btn" onClick={() => void clear_told()}>
                  Clear this list
                </button>{' '}
                so everyone can hear from you again.
              </p>
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}

function AliasesTab() {
  const f = auto.alias.value;
  const set = (p: Partial<typeof f>) => (auto.alias.value = { ...auto.alias.value, ...p });
  const accounts = shell.accounts.value;
  const aliases = compose.aliases.value;
  const status = auto.alias_status.value;
  const domain = (accounts[0]?.email ?? '').split('@')[1] || 'yourcompany.com';
  return (
    <div class="alias-main">
      <p class="ws-lead">
        An <b>alias</b> lets one inbox write as another address, so <i>sales@</i> and <i>admin@</i> can go out through the same connection
        instead of needing their own. Only the “From” line changes; the message still travels through the inbox you pick, which is what
        keeps it passing the checks that stop mail landing in spam.
      </p>
      <div class="ws-card">
        <h3>Add an address</h3>
        <label>
          Send it through
          <select
            value={f.account_id ?? accounts[0]?.id ?? ''}
            onChange={(e) => set({ account_id: Number(e.currentTarget.value) })}
          >
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name} · {a.email}
              </option>
            ))}
          </select>
        </label>
        <label>
          Name shown
          <input placeholder="Sales team" value={f.name} onInput={(e) => set({ name: e.currentTarget.value })} />
        </label>
        <label>
          Address
          <input placeholder={`sales@${domain}`} value={f.email} onInput={(e) => set({ email: e.currentTarget.value })} />
        </label>
        <button class="o-btn-ink" disabled={!f.email.trim()} onClick={() => void add_alias()}>
          Add address
        </button>
        {status ? (
          <p class={status.kind === 'ok' ? 'ws-ok' : 'ws-error'} role="status" data-status="alias">
            {status.text}
          </p>
        ) : null}
        <p class="ws-note">
          <Icon name="alert" size={13} /> Send yourself a test before you use one for real. Some mail providers refuse to send an address they don't host, and they
          only say so at the moment you press Send.
        </p>
      </div>
      {aliases.length ? (
        <div class="ws-card">
          <h3>Your addresses</h3>
          {aliases.map((a) => (
            <div key={a.id ?? a.email} class="alias-row">
              <span>{a.name ? `${a.name} · ${a.email}` : a.email}</span>
              <span class="ws-note">sends through {account_name(a.account_id)}</span>
              <button class="link-btn" onClick={() => a.id != null && void remove_alias(a.id)}>
                Remove
              </button>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
