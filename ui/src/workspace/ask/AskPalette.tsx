// The Ask palette: the assistant's chat box floating over every screen.
import { useEffect, useRef } from 'preact/hooks';
import { Icon } from '../../shell/icons';
import { shell } from '../../shell/state';
import { EXAMPLES, ask, new_conversation, send_ask } from './ask';

export function AskPalette() {
  const s = shell;
  const open = s.ask_open.value;
  const name = s.agent_name.value;
  const input = useRef<HTMLInputElement>(null);
  const log = useRef<HTMLDivElement>(null);
  const turns = ask.turns.value;
  const busy = ask.busy.value;
  const close = () => (s.ask_open.value = false);
  const focus = () => setTimeout(() => input.current?.focus(), 0);

  useEffect(() => {
    if (!open) return;
    ask.minimised.value = false;
    focus();
    // Caught before the compose windows' own Escape, which would otherwise close them too.
    const on_key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || ask.confirm.peek()) return;
      e.preventDefault();
      close();
    };
    window.addEventListener('keydown', on_key, true);
    return () => window.removeEventListener('keydown', on_key, true);
  }, [open]);
  useEffect(() => {
    log.current?.scrollTo?.({ top: log.current.scrollHeight });
  }, [turns.length, busy, open, ask.minimised.value]);
  useEffect(() => {
    if (!busy && open) focus();
  }, [busy]);

  if (!open) return null;
  if (ask.minimised.value)
    return (
      <div
        class="ask-pill"
        role="button"
        tabIndex={0}
        title={`Open ${name}`}
        onClick={() => {
          ask.minimised.value = false;
          focus();
        }}
      >
        <Icon name="sparkles" size={14} /> Ask {name}
        {busy ? ' · working…' : ''}
        <span
          class="ask-pill-x"
          role="button"
          tabIndex={0}
          aria-label="Close"
          onClick={(e) => {
            e.stopPropagation();
            close();
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') close();
          }}
        >
          ×
        </span>
      </div>
    );
  const confirm = ask.confirm.value;
  const send = (text?: string) => void send_ask(undefined, text);
  return (
    <section class="ask" data-overlay="ask" aria-label={`${name} command bar`}>
      <header class="ask-head">
        <Icon name="sparkles" size={15} />
        <b>Ask {name}</b>
        <span class="ask-head-tools">
          {turns.length ? (
            <button title="Start a new conversation" onClick={new_conversation}>
              New
            </button>
          ) : null}
          <button title="Minimize" aria-label="Minimize" onClick={() => (ask.minimised.value = true)}>
            –
          </button>
          <button title="Close (Esc)" aria-label="Close" onClick={close}>
            ×
          </button>
        </span>
      </header>
      <div class="ask-log" ref={log}>
        {!turns.length ? (
          <div class="ask-empty">
            <p>Ask me anything about your email, calendar or to-dos, and I'll read them and answer. Then keep chatting.</p>
            {EXAMPLES.map((x) => (
              <button
                key={x}
                class="o-btn-line"
                disabled={busy}
                onClick={() => {
                  ask.input.value = x;
                  send();
                }}
              >
                {x}
              </button>
            ))}
          </div>
        ) : (
          turns.map((t, k) => (
            <div key={k} class={'ask-msg ' + t.role} data-role={t.role}>
              {t.text}
            </div>
          ))
        )}
        {busy ? (
          <div class="ask-busy">
            <span class="ask-dots">
              <i />
              <i />
              <i />
            </span>{' '}
            {ask.status.value}
          </div>
        ) : null}
      </div>
      {confirm ? (
        <div class="ask-confirm" role="alertdialog" aria-label={confirm.text}>
          <p>{confirm.text}</p>
          <button class="o-btn-line" onClick={() => confirm.answer(false)}>
            Cancel
          </button>
          <button class="o-btn-ink" onClick={() => confirm.answer(true)}>
            OK
          </button>
        </div>
      ) : null}
      <div class="ask-input">
        <input
          ref={input}
          aria-label={`Ask ${name}`}
          placeholder={turns.length ? `Reply to ${name}…` : 'Ask about your email, or tell me to do something…'}
          disabled={busy}
          value={ask.input.value}
          onInput={(e) => (ask.input.value = (e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              send();
            }
          }}
        />
        <button class="o-btn-ink" aria-label="Send" disabled={busy || ask.input.value.trim() === ''} onClick={() => send()}>
          Send
        </button>
      </div>
    </section>
  );
}
