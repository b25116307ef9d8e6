// The first copy of the very first inbox: how far it got, and the first to-dos once they are there.
import { useEffect, useState } from 'preact/hooks';
import { account_stats, folder_counts } from '../bridge/commands';
import { listen } from '../bridge/events';
import { is_desktop } from '../bridge/invoke';
import type { MessageDto } from '../bridge/records';
import { TimerScope } from '../lib/clock';
import { local_number } from '../lib/plural';
import { Icon } from '../shell/icons';
import { seams } from '../shell/seams';

export const POLL_MS = 4000;
const STUCK_POLLS = 10;

export interface SyncProgress {
  so_far: number;
  expected: number;
}
export function progress_percent({ so_far, expected }: SyncProgress): number {
  return expected > 0 ? Math.min(100, Math.round((so_far / expected) * 100)) : 0;
}

export function FirstSyncScreen({
  accountId,
  accountName = '',
  onDone,
}: {
  accountId: number;
  accountName?: string;
  onDone: () => void;
}) {
  const [so_far, set_so_far] = useState(0);
  const [expected, set_expected] = useState(0);
  const [todos, set_todos] = useState<MessageDto[]>([]);
  const [waiting, set_waiting] = useState(0);
  const [stuck, set_stuck] = useState(false);

  useEffect(() => {
    if (!is_desktop()) return;
    const timers = new TimerScope();
    let live = true;
    let last: number | null = null;
    let unchanged = 0;
    folder_counts(accountId).then(
      (folders) => {
        const inbox = (Array.isArray(folders) ? folders : []).find(
          (f) => f.kind === 'inbox' || f.name.toUpperCase() === 'INBOX',
        );
        if (live && inbox && inbox.total > 0) set_expected(inbox.total);
      },
      () => undefined,
    );
    const poll = async () => {
      try {
        const stats = await account_stats();
        const total = (Array.isArray(stats) ? stats : []).find((s) => s.account_id === accountId)?.inbox_total ?? 0;
        if (!live) return;
        unchanged = last !== null && total === last ? unchanged + 1 : 0;
        last = total;
        set_stuck(unchanged >= STUCK_POLLS && total === 0);
        set_so_far(total);
      } catch {
        // A failed poll keeps the last figures.
      }
      try {
        const list = await seams.load_todos(2000);
        if (!live) return;
        const all = Array.isArray(list) ? list : [];
        set_todos(all.slice(0, 3));
        set_waiting(all.length);
      } catch {
        // The to-dos wait for the next poll.
      }
    };
    void poll();
    timers.every(POLL_MS, () => void poll());
    // The copy of the rest of the inbox says when a folder is done: the figures follow at once.
    let stop: (() => void) | null = null;
    void listen('deep-sync-progress', () => void poll()).then((s) => {
      if (live) stop = s;
      else s();
    });
    return () => {
      live = false;
      timers.clear_all();
      stop?.();
    };
  }, [accountId]);

  const percent = progress_percent({ so_far, expected });
  const complete = expected > 0 && so_far >= expected;
  if (todos.length > 0) {
    return (
      <div class="first-sync" data-screen="FirstSyncScreen">
        <div class="fs-eyebrow">Ready</div>
        <h1>{waiting === 1 ? 'One email is waiting on you.' : `${local_number(waiting)} emails are waiting on you.`}</h1>
        <p>
          TavenoDesk sorted your unread mail and kept the ones that actually need an answer. Everything else is still
          there. It just is not shouting at you.
        </p>
        <div class="fs-todos">
          {todos.map((m) => (
            <div class="fs-todo" key={m.id}>
              <b>{m.name || m.from_addr || 'Someone'}</b>
              <span>{m.subject || '(no subject)'}</span>
            </div>
          ))}
        </div>
        <button class="o-btn-ink fs-go" onClick={onDone}>
          <Icon name="inbox" /> Show me
        </button>
        {!complete && expected > 0 ? (
          <p>Still copying the rest of your mail in the background: {percent}% so far. You do not need to wait for it.</p>
        ) : null}
      </div>
    );
  }
  return (
    <div class="first-sync" data-screen="FirstSyncScreen">
      <div class="fs-eyebrow">Setting up</div>
      <h1>{accountName ? `Copying ${accountName} to this computer` : 'Copying your mail to this computer'}</h1>
      <p>
        Your mail is being stored here, on your own machine, not on our servers. That is what lets TavenoDesk read how
        you write, and search everything instantly. You can start using it as soon as the first messages land.
      </p>
      {expected > 0 ? (
        <>
          <div class="fs-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
            <div class="fs-fill" style={{ width: `${percent}%` }} />
          </div>
          <div class="fs-count">
            {local_number(so_far)} of {local_number(expected)} messages · {percent}%
          </div>
        </>
      ) : (
        <div class="fs-count">{local_number(so_far)} messages so far…</div>
      )}
      {stuck ? (
        <p class="fs-stuck">
          Nothing has arrived yet. That is usually a slow first connection. It can take a minute. If it stays at zero,
          check the mailbox under Settings › Accounts.
        </p>
      ) : null}
      <button class="o-btn-line" style={{ alignSelf: 'flex-start' }} onClick={onDone}>
        Skip and look around →
      </button>
    </div>
  );
}
