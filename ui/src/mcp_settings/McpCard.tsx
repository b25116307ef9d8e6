// The MCP tab: outside AI clients on this computer and through the relay, what they may do and
// what they changed, and the hand setup of one client.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import type { McpClient, McpStatus } from '../bridge/records';
import { TipDot } from '../notices/TipBubble';
import { Switch } from '../shell/Switch';
import {
  connect_all,
  copy_text,
  mcp,
  refresh_mcp_status,
  set_mark_enabled,
  set_mcp_enabled,
  set_relay_enabled,
  set_send_enabled,
  undo_change,
  write_client_config,
  write_voice_skill,
} from './mcp_ops';
import {
  NOT_RUNNING_TEXT,
  change_head,
  change_subjects,
  chosen_client,
  connect_all_lines,
  medium_time,
  relay_address,
  relay_state,
  status_line,
  voice_step,
} from './mcp_texts';

function SwitchRow({ label, on, onChange, children }: { label: string; on: boolean; onChange: (on: boolean) => void; children?: ComponentChildren }) {
  return (
    <div class="switch-row mcp-switch">
      <div>
        <div class="set-strong">{label}</div>
        {children}
      </div>
      <Switch on={on} label={label} onChange={onChange} />
    </div>
  );
}

const RELAY_APPS = [
  ['chatgpt', 'ChatGPT'],
  ['claude', 'Claude'],
  ['gemini', 'Gemini'],
  ['perplexity', 'Perplexity'],
] as const;

function RelaySteps({ app }: { app: (typeof RELAY_APPS)[number][0] }) {
  switch (app) {
    case 'chatgpt':
      return (
        <>
          <ol class="mcp-steps">
            <li>
              On ChatGPT's website, open Settings, then Security and login, and turn on <b>Developer mode</b>. It needs a
              Plus, Pro, Business, Enterprise or Education plan of ChatGPT.
            </li>
            <li>Add a new app for a remote MCP server, name it TavenoDesk, paste the address and choose OAuth as the sign-in.</li>
            <li>
              Sign in to TavenoDesk on the page that opens and press <b>Allow</b>. Then pick Developer mode from the + menu
              of a chat and choose TavenoDesk.
            </li>
          </ol>
          <p class="set-hint">ChatGPT allows this on the website only, not in its phone app.</p>
        </>
      );
    case 'claude':
      return (
        <ol class="mcp-steps">
          <li>
            On Claude's website, open Settings, then Connectors, press <b>Add custom connector</b> and paste the address.
          </li>
          <li>Sign in to TavenoDesk and press "Allow".</li>
          <li>It is now in Claude's phone app too. In a chat, open the tools menu and switch TavenoDesk on.</li>
        </ol>
      );
    case 'gemini':
      return (
        <ol class="mcp-steps">
          <li>
            On Gemini's website, open <b>Apps</b> and scroll to <b>Custom apps</b>. It needs a Google AI Pro plan.
          </li>
          <li>
            Press <b>Add a custom app</b> and paste the address.
          </li>
          <li>Sign in to TavenoDesk and press "Allow".</li>
        </ol>
      );
    case 'perplexity':
      return (
        <ol class="mcp-steps">
          <li>
            On Perplexity's website, open Account settings, then Connectors, press <b>+ Custom connector</b>, then Remote.
            It needs a Pro, Max or Enterprise plan of Perplexity.
          </li>
          <li>
            Name it TavenoDesk, paste the address, choose <b>OAuth</b> as the authentication and <b>Streamable HTTP</b> as
            the transport, and press Add.
          </li>
          <li>Click the TavenoDesk card, sign in and press "Allow".</li>
        </ol>
      );
  }
}

function ConnectResult() {
  const err = mcp.connect_error.value;
  if (err) return <p class="mcp-warn" role="alert">{err}</p>;
  const r = mcp.connect_result.value;
  if (!r) return null;
  const lines = connect_all_lines(r);
  return (
    <div class="mcp-result">
      {lines.connected ? (
        <p class="mcp-ok">
          ✓ Connected: <b>{lines.connected.join(', ')}</b>
          {lines.connected_tail}
        </p>
      ) : null}
      {lines.missing ? <p class="set-hint">{lines.missing}</p> : null}
      {lines.failed.map((f) => (
        <p key={f} class="mcp-warn">
          {f}
        </p>
      ))}
      {lines.none ? <p class="set-hint">{lines.none}</p> : null}
    </div>
  );
}

function Changes() {
  const err = mcp.changes_error.value;
  if (err) return <p class="mcp-warn">Couldn't load what your AI changed: {err}</p>;
  const rows = mcp.changes.value;
  if (!rows.length) return null;
  return (
    <div class="mcp-changes">
      <div class="set-strong">What your AI changed in the last 7 days</div>
      <ul>
        {rows.map((row) => {
          const subjects = change_subjects(row);
          return (
            <li key={row.id} data-change={row.id}>
              {change_head(row)}
              <i>{row.reason}</i>
              {subjects ? ' ' + subjects : null}{' '}
              {row.undone ? (
                <span class="set-hint">Undone</span>
              ) : row.can_undo ? (
                <button class="link-btn" onClick={() => void undo_change(row.id)}>
                  Undo
                </button>
              ) : null}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function Copyable({ text, label, button }: { text: string; label: 'Address' | 'Snippet' | 'Command'; button: string }) {
  return (
    <div class="mcp-code">
      <pre>
        <code>{text}</code>
      </pre>
      <button class="o-btn-line" onClick={() => void copy_text(text, label)}>
        {button}
      </button>
    </div>
  );
}

function HandSetup({ st }: { st: McpStatus }) {
  const clients = st.clients ?? [];
  const c = chosen_client(clients, mcp.hand_client.value);
  if (!c) return null;
  return (
    <details class="mcp-hand">
      <summary>Set up one AI by hand</summary>
      <div class="tabs" role="tablist" aria-label="AI apps">
        {clients.map((x) => (
          <button
            key={x.id}
            role="tab"
            aria-selected={x.id === c.id}
            class={'tab' + (x.id === c.id ? ' active' : '') + (x.written ? ' done' : x.installed ? ' here' : '')}
            onClick={() => (mcp.hand_client.value = x.id)}
          >
            {x.name}
          </button>
        ))}
      </div>
      <ol class="mcp-hand-steps" data-client={c.id}>
        <li>
          <FirstStep c={c} />
        </li>
        <li>
          <div class="set-strong">Quit and reopen {c.name}, then ask it about your mail</div>
          <p class="set-hint">
            {c.name} reads its settings when it starts. Try "what arrived today that needs an answer?". The first answer
            takes a few seconds; the status line at the top then shows when it was last used. That line is the proof.
          </p>
        </li>
        <li>
          <div class="set-strong">It writes the way you write</div>
          <VoiceStep learned={st.voice_learned} c={c} />
        </li>
      </ol>
    </details>
  );
}

function FirstStep({ c }: { c: McpClient }) {
  let head: ComponentChildren;
  if (!c.installed)
    head = (
      <>
        <div class="set-strong">Install {c.name}, or paste this into it yourself</div>
        <p class="set-hint">
          {c.name} is not on this computer, or has never been opened. Get it from {c.install_from}, open it once, then
          come back and press Connect. Already have it somewhere TavenoDesk cannot see? Paste this into its MCP settings,
          at <code>{c.config_path}</code>:
        </p>
        <Copyable text={c.snippet} label="Snippet" button="Copy the snippet" />
      </>
    );
  else if (c.written)
    head = (
      <>
        <div class="set-strong">✓ {c.name} knows about TavenoDesk</div>
        <p class="set-hint">
          The entry is in <code>{c.config_path}</code> and points at this copy of TavenoDesk.{' '}
          <button class="link-btn" onClick={() => void write_client_config(c.id, c.name)}>
            Write it again
          </button>
        </p>
      </>
    );
  else
    head = (
      <>
        <div class="set-strong">Connect {c.name}</div>
        <p class="set-hint">
          One press writes the entry into {c.name}'s own settings. Nothing else in that file is touched, and a copy of it
          is kept beside it.
        </p>
        <button class="o-btn-ink" onClick={() => void write_client_config(c.id, c.name)}>
          Connect {c.name}
        </button>
      </>
    );
  return (
    <>
      {head}
      {c.command ? (
        <>
          <p class="set-hint">Prefer the command line? This does the same thing:</p>
          <Copyable text={c.command} label="Command" button="Copy the command" />
        </>
      ) : null}
      {c.id === 'claude-desktop' ? (
        <p class="set-hint mcp-note">
          Do not use Claude Desktop's "Add custom connector" box. It takes a web address only, and TavenoDesk runs on this
          computer, so that box can never add it. The button above is the way in.
        </p>
      ) : null}
    </>
  );
}

function VoiceStep({ learned, c }: { learned: boolean; c: McpClient }) {
  const step = voice_step(learned, c);
  if (step.form !== 'skill') return <p class="set-hint">{step.text}</p>;
  return (
    <>
      <p class="set-hint">
        {step.text}
        {step.written ? (
          <>
            Written to <code>{step.written}</code>.
          </>
        ) : null}
      </p>
      <button
        class={step.written ? 'o-btn-line' : 'o-btn-ink'}
        onClick={() => void write_voice_skill(c.id, c.name)}
      >
        {step.button}
      </button>
    </>
  );
}

export function McpCard() {
  useEffect(() => void refresh_mcp_status(), []);
  const st = mcp.status.value;
  const err = mcp.status_error.value;
  if (err)
    return (
      <div class="o-card set-card mcp-card">
        <p class="set-strong">We couldn't read the connection's state.</p>
        <p class="set-hint">{err}</p>
        <button class="link-btn" onClick={() => void refresh_mcp_status()}>
          Try again
        </button>
      </div>
    );
  if (!st)
    return (
      <div class="o-card set-card mcp-card">
        <p class="set-hint">Checking…</p>
      </div>
    );
  const relay = st.relay ?? { enabled: false, state: '', connected_at: null, last_request: null };
  return (
    <div class="o-card set-card mcp-card">
      <div class="set-strong">Use your mail from the AI you already use</div>
      <p class="mcp-status">
        <span class={'o-dot' + (st.running ? ' o-green' : '')} /> <span class="mcp-status-text">{status_line(st)}</span>{' '}
        <button class="link-btn" onClick={() => void refresh_mcp_status()}>
          Check again
        </button>
      </p>
      {st.running ? null : <p class="mcp-warn">{NOT_RUNNING_TEXT}</p>}
      <SwitchRow label="Let my AI read this mailbox" on={st.enabled} onChange={(on) => void set_mcp_enabled(on)} />

      <div class="mcp-section">
        <div class="set-strong">
          <span class="mcp-num">1</span> AIs on this computer
        </div>
        <p class="set-hint">
          Finds Claude Desktop, Claude Code, Cursor, Windsurf, VS Code, Codex CLI, Gemini CLI and Antigravity if they are
          installed here. Then quit and reopen the AI and ask it about your mail.
        </p>
        <div class="mcp-connect">
          <button class="o-btn-ink" disabled={mcp.connecting.value} onClick={() => void connect_all()}>
            {mcp.connecting.value ? 'Connecting…' : 'Connect every AI on this computer'}
          </button>
          <TipDot id="connect-ai" />
        </div>
        <ConnectResult />
      </div>

      <div class="mcp-section">
        <div class="set-strong">
          <span class="mcp-num">2</span> ChatGPT, Gemini, Claude on your phone, Perplexity
        </div>
        <SwitchRow
          label="Let them reach this computer through TavenoDesk's relay"
          on={relay.enabled}
          onChange={(on) => void set_relay_enabled(on)}
        >
          <p class="set-hint mcp-relay-state">{relay_state(relay)}</p>
        </SwitchRow>
        <p class="set-hint">
          ChatGPT, Gemini, Perplexity and Claude on your phone connect to web addresses only, so they reach it through
          TavenoDesk's relay. Your mail stays here; each question and its answer pass through TavenoDesk's servers,
          encrypted, for the seconds a call takes, and are not stored. TavenoDesk has to be open for it to work.
        </p>
        {relay.enabled ? (
          <>
            <Copyable text={relay_address()} label="Address" button="Copy the address" />
            <div class="tabs" role="tablist" aria-label="Outside apps">
              {RELAY_APPS.map(([id, name]) => (
                <button
                  key={id}
                  role="tab"
                  aria-selected={mcp.relay_app.value === id}
                  class={'tab' + (mcp.relay_app.value === id ? ' active' : '')}
                  onClick={() => (mcp.relay_app.value = id)}
                >
                  {name}
                </button>
              ))}
            </div>
            <RelaySteps app={mcp.relay_app.value} />
          </>
        ) : null}
      </div>

      <div class="mcp-section">
        <div class="set-strong">
          <span class="mcp-num">3</span> Sending
        </div>
        <SwitchRow label="Let my AI send, asking me each time" on={st.send_enabled} onChange={(on) => void set_send_enabled(on)}>
          <p class="set-hint">
            Only a draft it saved in TavenoDesk, and a box here shows you the exact email first. Nothing goes out unless
            you press Send.
            {st.last_send ? ` Last send you confirmed: ${medium_time(st.last_send)}.` : null}
          </p>
        </SwitchRow>
        <SwitchRow label="Let my AI mark email read or unread" on={st.mark_enabled} onChange={(on) => void set_mark_enabled(on)}>
          <p class="set-hint">
            Inbox email only, never anything that arrived in the last 10 minutes, and always with a reason. Every change is
            listed below and can be undone for 7 days.
          </p>
        </SwitchRow>
        <Changes />
      </div>

      <HandSetup st={st} />
      <p class="set-hint">The Gemini app cannot use outside tools; Gemini CLI and Antigravity can, in section 1.</p>
    </div>
  );
}
