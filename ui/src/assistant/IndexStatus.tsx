// How much of the mail the assistant can recall by meaning, and the button of the full run.
import { local_number } from '../lib/plural';
import { shell } from '../shell/state';
import { index_percent, toggle_index_all } from './embedding_index';
import { Icon } from '../shell/icons';

export function IndexStatus() {
  const s = shell;
  const [done, all] = s.index_progress.value;
  if (all <= 0) return null;
  const running = s.index_running.value;
  const pct = index_percent([done, all]);
  const note = s.index_note.value;
  return (
    <div class="index-status" data-part="index-status">
      {running ? (
        <span class="dots" aria-label="Indexing">
          <i />
          <i />
          <i />
        </span>
      ) : null}
      <p class="is-line">
        <Icon name="brain" size={14} /> {s.agent_name.value} has indexed <b>{local_number(done)}</b> of {local_number(all)} emails (<b>{pct}%</b>) for
        instant recall by meaning
        {running
          ? ', indexing now (keeps running as you work)…'
          : done < all
            ? '. It builds gently in the background, or index everything now'
            : ', fully indexed ✓'}
        .
      </p>
      {done < all || running ? (
        <div class="is-row">
          <div class={'is-bar' + (running ? ' active' : '')}>
            <div style={{ width: `${pct}%` }} />
          </div>
          <button class="o-btn-line" onClick={toggle_index_all}>
            {running ? '◼ Stop indexing' : 'Index all my email now'}
          </button>
        </div>
      ) : null}
      {note ? <p class="is-note">{note}</p> : null}
    </div>
  );
}
