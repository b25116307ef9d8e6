// The compose window's proofreading buttons (in the row of Attach) and the panel they open.
import { shell } from '../../shell/state';
import { Proofreader, type ProofBody } from './proofread';
import { apply_label, by_hand_heading, found_heading } from './suggestions';

const readers = new WeakMap<ProofBody, Proofreader>();
export function proofreader_of(body: ProofBody): Proofreader {
  let p = readers.get(body);
  if (!p) readers.set(body, (p = new Proofreader(body)));
  return p;
}

export function ProofreadButtons({ body }: { body: ProofBody }) {
  const p = proofreader_of(body);
  const agent = shell.agent_name.value;
  const busy = p.running.value;
  return (
    <>
      <button
        title={`${agent} checks spelling and grammar. He fixes mistakes, never your wording.`}
        disabled={busy}
        onClick={() => void p.run('errors')}
      >
        {busy && p.mode.value === 'errors' ? 'Reading…' : '✦ Proofread'}
      </button>
      <button
        title={`${agent} suggests edits so it reads the way you write, from the voice he learned from your sent mail. Every suggestion is yours to take or leave.`}
        disabled={busy}
        onClick={() => void p.run('voice')}
      >
        {busy && p.mode.value === 'voice' ? 'Reading…' : '✦ In my voice'}
      </button>
    </>
  );
}

export function ProofreadPanel({ body }: { body: ProofBody }) {
  const p = proofreader_of(body);
  const agent = shell.agent_name.value;
  const voice = p.mode.value === 'voice';
  const applicable = p.applicable.value;
  const by_hand = p.by_hand.value;
  const ticked = p.ticked.value;
  if (applicable.length || by_hand.length)
    return (
      <div class="cw-proof" data-part="proofread">
        {applicable.length ? (
          <>
            <div class="cw-proof-head">
              <b>{found_heading(applicable.length, agent, voice)}</b>{' '}
              <span class="muted">{voice ? "opinions, not corrections: untick any that don't sound like you" : 'spelling and grammar only, your wording is untouched'}</span>
            </div>
            {applicable.map((s, i) => (
              <label class="cw-proof-row" key={i}>
                <input type="checkbox" checked={ticked.has(i)} onChange={() => p.toggle(i)} />
                <s>{s.before}</s> → <b>{s.after}</b>
                {s.why ? <span class="muted"> {s.why}</span> : null}
              </label>
            ))}
          </>
        ) : null}
        {by_hand.length ? (
          <div class="cw-proof-hand">
            <b>{by_hand_heading(by_hand.length)}</b>{' '}
            <span class="muted">
              {agent} can't patch {by_hand.length === 1 ? 'this one' : 'these'} without risking your formatting
            </span>
            {by_hand.map((s, i) => (
              <div key={i}>
                {s.before} → {s.after}
                {s.why ? ` (${s.why})` : ''}
              </div>
            ))}
          </div>
        ) : null}
        <div class="cw-proof-foot">
          {applicable.length ? (
            <button class="o-btn-ink" disabled={ticked.size === 0} onClick={() => p.apply()}>
              {apply_label(applicable.length, ticked.size)}
            </button>
          ) : null}
          <button class="o-btn-line" onClick={() => p.close_lists()}>
            {applicable.length ? 'Ignore' : 'Done'}
          </button>
        </div>
      </div>
    );
  if (p.all_fine.value)
    return (
      <div class="cw-proof" data-part="proofread">
        {voice ? `✦ ${agent} read it through: it already sounds like you.` : `✦ ${agent} read it through and found no mistakes.`}{' '}
        <button class="o-btn-line" onClick={() => p.clear()}>
          OK
        </button>
      </div>
    );
  if (p.message.value)
    return (
      <div class="cw-proof" data-part="proofread">
        {p.message.value}{' '}
        <button class="o-btn-line" onClick={() => p.clear()}>
          OK
        </button>
      </div>
    );
  return null;
}
