// The cloud sign-in on screen: the Profile tab's account and connection cards with the one open
// form, and the welcome screen's copy of the account form.
import { vendor_host } from '../bridge/build_settings';
import {
  cancel_sign_in,
  cloud_busy,
  cloud_sign_in,
  cloud_sign_out,
  cloud_state,
  form_email,
  form_kind,
  form_password,
  open_sign_in,
  refresh_cloud_status,
  type CloudKind,
} from './cloud';

function Dot({ on }: { on: boolean }) {
  return <span class={'cl-dot' + (on ? ' on' : '')} aria-hidden="true" />;
}

/** E-mail, password, Sign in and (in the Profile tab) Cancel. */
export function SignInFields({ kind, cancel = true }: { kind: CloudKind; cancel?: boolean }) {
  const busy = cloud_busy.value;
  return (
    <div class="cl-form">
      <input
        type="email"
        class="set-input"
        placeholder="Your email"
        aria-label="Your email"
        value={form_email.value}
        onInput={(ev) => (form_email.value = ev.currentTarget.value)}
      />
      <input
        type="password"
        class="set-input"
        placeholder="Password"
        aria-label="Password"
        value={form_password.value}
        onInput={(ev) => (form_password.value = ev.currentTarget.value)}
        onKeyDown={(ev) => {
          if (ev.key === 'Enter') void cloud_sign_in(kind);
        }}
      />
      <button class="o-btn-ink" disabled={busy} onClick={() => void cloud_sign_in(kind)}>
        {busy ? 'Signing in…' : 'Sign in'}
      </button>
      {cancel ? (
        <button class="o-btn-line" onClick={cancel_sign_in}>
          Cancel
        </button>
      ) : null}
    </div>
  );
}

function SignInForm({ kind }: { kind: CloudKind }) {
  return (
    <div class="set-card cl-signin" data-form={kind}>
      {kind === 'agents' ? (
        <p class="set-hint">
          Sign in with your <b>TavenoDesk</b> account, using the same email and password you use on {vendor_host()}.
        </p>
      ) : (
        <p class="set-hint">
          Sign in to <b>TavenoEngine</b> as yourself. TavenoDesk works under your own permissions there, never anyone
          else's.
        </p>
      )}
      <SignInFields kind={kind} />
    </div>
  );
}

/** The Profile tab's "Your TavenoDesk account" card. */
export function CloudAccountCard() {
  const st = cloud_state.value;
  return (
    <div class="set-card" data-card="cloud-account">
      <div class="set-row">
        <Dot on={st.agents} />
        <span class="set-strong">
          {st.agents ? ' Signed in' + (st.agents_email ? ' as ' + st.agents_email : '') : ' Not signed in'}
        </span>
      </div>
      <p class="set-hint">
        {st.agents
          ? `Your agents research buyers on ${vendor_host()} and sync into Outreach. This stays signed in on its own, you should never have to do this again on this machine.`
          : `Sign in with your TavenoDesk account, the same email and password you use on ${vendor_host()}. Until you do, the Agents and Opportunities screens have nothing to show.`}
      </p>
      {st.agents ? (
        <button class="o-btn-line" onClick={() => void cloud_sign_out('agents')}>
          Sign out
        </button>
      ) : (
        <button class="o-btn-line" onClick={() => open_sign_in('agents')}>
          Sign in →
        </button>
      )}
    </div>
  );
}

/** The Profile tab's "Connections" card. */
export function ConnectionsCard() {
  const st = cloud_state.value;
  return (
    <div class="set-card" data-card="connections">
      <div class="set-row">
        <Dot on={st.engine} />
        <span class="set-strong"> TavenoEngine</span>
      </div>
      <p class="set-hint">
        {st.engine
          ? `Connected${st.engine_email ? ' as ' + st.engine_email : ''}. A lead is written into your client book only once they have qualified.`
          : 'A separate product for quoting and your client book. Optional, connect it and qualified leads flow through automatically.'}
      </p>
      {st.engine ? (
        <button class="o-btn-line" onClick={() => void cloud_sign_out('engine')}>
          Disconnect
        </button>
      ) : (
        <button class="o-btn-line" onClick={() => open_sign_in('engine')}>
          Connect →
        </button>
      )}
    </div>
  );
}

/** The open sign-in form under the two cards. */
export function CloudSignInSlot() {
  const kind = form_kind.value;
  return kind ? <SignInForm kind={kind} /> : null;
}

export { refresh_cloud_status };
