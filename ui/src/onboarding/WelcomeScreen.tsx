// The main panel of the mail views while no inbox exists: sign in to the cloud account, add an inbox.
import { useEffect } from 'preact/hooks';
import { SignInFields } from '../agents/CloudForms';
import { cloud_state, refresh_cloud_status } from '../agents/cloud';
import { shell } from '../shell/state';
import { Icon } from '../shell/icons';

export function ProductLogo({ size = 64 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" class="product-logo">
      <rect x="2" y="2" width="60" height="60" rx="16" fill="var(--ink)" />
      <path d="M16 22h32M32 22v24" stroke="var(--lime)" stroke-width="6" stroke-linecap="round" fill="none" />
    </svg>
  );
}

export function WelcomeScreen() {
  useEffect(() => void refresh_cloud_status(), []);
  const cloud = cloud_state.value;
  const signed_in = cloud.agents;
  return (
    <div class="welcome" data-screen="WelcomeScreen">
      <ProductLogo size={64} />
      <h1>
        Welcome to{' '}
        <span class="wordmark" aria-label="TavenoDesk">
          Taveno<b>Desk</b>
        </span>
      </h1>
      <p class="welcome-sub">Two things to set up, and both take a minute.</p>
      <ol class="w-steps">
        <li class={'w-step' + (signed_in ? ' done' : '')}>
          <span class="w-num">{signed_in ? '✓' : '1'}</span>
          <div class="w-body">
            <div class="w-title">Sign in to your TavenoDesk account</div>
            {signed_in ? (
              <p class="w-text">
                Signed in{cloud.agents_email ? ` as ${cloud.agents_email}` : ''}, your agent is looking for buyers. They
                arrive here as it finds them.
              </p>
            ) : (
              <>
                <p class="w-text">
                  This is what sets your agent working. Use the same email and password you chose when you launched it.
                </p>
                <div class="w-form">
                  <SignInFields kind="agents" cancel={false} />
                </div>
                <p class="set-hint">Only here for your mail? Skip this; everything below still works.</p>
              </>
            )}
          </div>
        </li>
        <li class="w-step">
          <span class="w-num">2</span>
          <div class="w-body">
            <div class="w-title">Add your inbox</div>
            <p class="w-text">
              Your mail stays on this computer. The password goes into your desktop's own keyring, never to us.
            </p>
            <button class="w-cta" onClick={() => (shell.add_inbox_open.value = true)}>
              <Icon name="plus" size={14} /> Add your inbox
            </button>
            <p class="set-hint">
              Works with Gmail, Google Workspace, Yahoo, iCloud and any IMAP account. Most need an app password, and we
              walk you through it.
            </p>
          </div>
        </li>
      </ol>
    </div>
  );
}
