// The reader's assistant buttons ("Review reply", "Draft with", "Summary") and its summary box.
import type { MessageDto } from '../../bridge/records';
import { thread_text } from '../../compose/modes';
import { clock } from '../../lib/clock';
import { automated_sender_test } from '../../mail/classify';
import { conversation_of, open_reply_for } from '../../mail/reader_ops';
import { has_prepared_draft, open_prepared_reply } from '../../mail/todos/prepare';
import { shell } from '../../shell/state';
import { opps, summarize_open_thread } from './opportunities';

export function ReaderAssistButtons({ m, shown }: { m: MessageDto; shown: readonly { id: number; subject: string }[] }) {
  const agent = shell.agent_name.value;
  if (shell.view.value === 'spam') return null;
  const busy = opps.summary_busy.value && opps.summary_for.value === m.id;
  const thread = (x: MessageDto) => thread_text(x, conversation_of(x, shown), clock().now());
  return (
    <>
      {has_prepared_draft(m) ? (
        <button class="o-btn-line" title={`${agent} prepared a reply. Review, edit and send it`} onClick={() => void open_prepared_reply(m.id)}>
          ✦Review reply
        </button>
      ) : !automated_sender_test(m) ? (
        <button class="o-btn-line" title={`Draft a reply with ${agent}. Review before it sends`} onClick={() => void open_reply_for(m.id, 'draft')}>
          ✦ Draft with {agent}
        </button>
      ) : null}
      <button class="o-btn-line" title={`Summarize this email with ${agent}`} disabled={busy} onClick={() => void summarize_open_thread(thread)}>
        {busy ? 'Reading…' : '✦ Summary'}
      </button>
    </>
  );
}

export function SummaryBox({ m }: { m: MessageDto }) {
  const mine = opps.summary_for.value === m.id;
  if (!mine) return null;
  if (opps.summary_busy.value)
    return (
      <div class="rd-summary" data-part="summary">
        <span class="spinner" aria-hidden="true" /> Reading the thread…
      </div>
    );
  if (opps.summary.value == null) return null;
  return (
    <div class="rd-summary" data-part="summary">
      <div class="rd-summary-head">
        <b>{shell.agent_name.value}'s summary</b>
        <button class="o-btn-line" title="Hide" onClick={() => (opps.summary.value = null)}>
          Hide summary
        </button>
      </div>
      <p class="cu-text">{opps.summary.value}</p>
    </div>
  );
}
