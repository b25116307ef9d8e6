// The screen tests' page for the outreach parts another screen places (the Tuning tab's playbook
// editor, opt-out line and footer): each mounted alone over the stand-in bridge, with the toast.
import { render } from 'preact';
import '../../src/styles/tokens.css';
import '../../src/styles/base.css';
import '../../src/styles/shell.css';
import '../../src/styles/agents.css';
import '../../src/styles/outreach.css';
import * as agents_state from '../../src/agents/state';
import type { AgentCard } from '../../src/bridge/records';
import { load_opt_out, load_playbooks } from '../../src/outreach/playbooks';
import { FooterField, OptOutField, PlaybookEditor } from '../../src/outreach/PlaybookEditor';
import { load_sequences } from '../../src/outreach/store';
import { load_agent_languages } from '../../src/outreach/writer';
import { shell } from '../../src/shell/state';

interface Mount {
  part: 'playbook' | 'fields';
  agent: AgentCard;
  mailbox?: string;
}

function Toast() {
  const t = shell.toast.value;
  return t ? (
    <div role="status" class={`toast ${t.kind}`}>
      <span class="toast-text">{t.text}</span>
    </div>
  ) : null;
}

async function start(): Promise<void> {
  const m = (window as unknown as { __mount: Mount }).__mount;
  agents_state.agents.value = [m.agent];
  agents_state.open_agent_card.value = m.agent;
  await load_agent_languages();
  await Promise.all([load_playbooks(), load_opt_out(), load_sequences()]);
  const dismissed = () => ((window as unknown as { __dismissed: number }).__dismissed = 1);
  render(
    <div data-ready="1">
      {m.part === 'playbook' ? (
        <PlaybookEditor agent={m.agent} dismiss_news={dismissed} />
      ) : (
        <>
          <OptOutField />
          <FooterField mailbox={m.mailbox ?? ''} />
        </>
      )}
      <Toast />
    </div>,
    document.getElementById('app')!,
  );
}

void start();
