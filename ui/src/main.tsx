// Page start, in order: the sanitiser, the components, the policy-violation and unload loggers,
// then the shell is mounted (it applies the stored look itself).
import './sanitize';
import { render } from 'preact';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/shell.css';
import './styles/settings.css';
import './styles/mail.css';
import './styles/compose.css';
import './styles/agents.css';
import './styles/home.css';
import './styles/care.css';
import './styles/workspace.css';
import './styles/outreach.css';
import { client_log } from './bridge/invoke';
import { AppShell } from './shell/AppShell';
import { ViolationCounter } from './shell/csp_log';

const violations = new ViolationCounter();
document.addEventListener('securitypolicyviolation', (ev) => {
  for (const line of violations.on_violation(ev.originalPolicy, ev.violatedDirective, ev.blockedURI))
    void client_log(line);
});
window.addEventListener('beforeunload', () => {
  const line = violations.on_unload();
  if (line) void client_log(line);
});

const mount = document.getElementById('app');
if (mount) render(<AppShell />, mount);
