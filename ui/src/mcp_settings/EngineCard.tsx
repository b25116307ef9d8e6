// The TavenoEngine card of the MCP tab: the link that records sent offers in TavenoEngine.
import { useEffect } from 'preact/hooks';
import { connect_engine, disconnect_engine, mcp, refresh_engine_status } from './mcp_ops';
import { engine_notes, engine_title } from './mcp_texts';

export function EngineCard() {
  useEffect(() => void refresh_engine_status(), []);
  const st = mcp.engine.value;
  const err = mcp.engine_error.value;
  if (err)
    return (
      <div class="o-card set-card engine-card">
        <p class="set-strong">We couldn't read the TavenoEngine connection.</p>
        <p class="set-hint">{err}</p>
        <button class="link-btn" onClick={() => void refresh_engine_status()}>
          Try again
        </button>
      </div>
    );
  if (!st)
    return (
      <div class="o-card set-card engine-card">
        <p class="set-hint">Checking…</p>
      </div>
    );
  const notes = engine_notes(st);
  return (
    <div class="o-card set-card engine-card">
      <div class="set-strong engine-title">{engine_title(st)}</div>
      <p class="set-hint">
        When you send an email carrying an TavenoEngine PDF (an offer, a proforma, an invoice or a packing list),
        TavenoDesk tells TavenoEngine it went out, so the offer is marked sent and a follow-up is set. It sends the
        recipients, the subject, the date and the file names. Never the text of the email.
      </p>
      {notes.problem ? <p class="mcp-warn">{notes.problem}</p> : null}
      {notes.lines.map((l) => (
        <p key={l} class="set-hint">
          {l}
        </p>
      ))}
      {st.connected ? (
        <button class="o-btn-line" onClick={() => void disconnect_engine()}>
          Disconnect
        </button>
      ) : (
        <>
          <button class="o-btn-ink" disabled={mcp.engine_connecting.value} onClick={() => void connect_engine()}>
            {mcp.engine_connecting.value ? 'Waiting for your browser…' : 'Connect TavenoEngine'}
          </button>
          <p class="set-hint">
            You sign in to TavenoEngine in your browser. An admin must have switched on AI access and Write drafts in
            TavenoEngine Settings.
          </p>
        </>
      )}
    </div>
  );
}
