// What the three watchers announce: the next event of the hour, buyers waiting for an answer and
// buyers who went quiet after one. Pure: the runner in watchers.ts reads and stores the counts.
import type { EventDto, SequenceDto } from '../../bridge/records';

export interface Notice {
  id: string;
  kind: string;
  title: string;
  body: string;
  actionLabel: string;
  action: string;
}

export const NOTIFIED_KEEP = 50;

export interface Reminder {
  notice: Notice;
  /** The start's key in the announced set. */
  key: string;
  /** The desktop notification's body. */
  desktop_body: string;
}

/** The notice for the first timed event starting within the hour; null when there is none. */
export function next_reminder(events: readonly EventDto[], now_ms: number): Reminder | null {
  const now_s = Math.floor(now_ms / 1000);
  const soon = events
    .filter((e) => !e.all_day && e.start_ts >= now_s && e.start_ts <= now_s + 3600)
    .sort((a, b) => a.start_ts - b.start_ts);
  const first = soon[0];
  if (!first) return null;
  const minutes = Math.max(0, Math.round((first.start_ts * 1000 - now_ms) / 60_000));
  const phrase = minutes <= 1 ? 'now' : `in ${minutes} minutes`;
  const extra = first.meet_url ? 'Join the call' : (first.location ?? '').trim();
  const others = soon.length - 1;
  const body = extra
    ? extra + (others ? ` · ${others} more in the next hour.` : '')
    : 'It is in your calendar' + (others ? `, with ${others} more in the next hour` : '') + '.';
  const key = `${first.uid || first.id}-${first.start_ts}`;
  return {
    notice: {
      id: `calendar-${key}`,
      kind: 'calendar',
      title: `${first.summary || 'An event'} starts ${phrase}`,
      body,
      actionLabel: first.meet_url ? 'Join the call' : 'Open the calendar',
      action: first.meet_url || 'cal',
    },
    key,
    desktop_body: first.meet_url ? 'Open TavenoDesk to join the call.' : extra || 'It is in your calendar.',
  };
}

/** The announced set after adding a key: the last 50. */
export const remember_key = (set: readonly string[], key: string): string[] => [...set, key].slice(-NOTIFIED_KEEP);

const waiting = (s: SequenceDto) => s.status === 'replied' && !s.outcome;

/** Buyers who wrote back and got no answer yet. */
export const waiting_count = (seqs: readonly SequenceDto[]): number => seqs.filter((s) => waiting(s) && !s.answered_at).length;

export interface RepliesStep {
  /** Remove the "replies" notice. */
  clear: boolean;
  notice: Notice | null;
  desktop: boolean;
  notified: number;
  seen: number;
}

/** One run of the waiting-replies watcher over the counts it remembers. */
export function replies_step(count: number, notified: number, seen: number): RepliesStep {
  if (count === 0) return { clear: true, notice: null, desktop: false, notified: 0, seen: 0 };
  if (count <= seen) return { clear: false, notice: null, desktop: false, notified, seen };
  return {
    clear: false,
    notice: {
      id: `replies-waiting-${count}`,
      kind: 'replies',
      title: `${count} ${count === 1 ? 'buyer has' : 'buyers have'} written back`,
      body: 'They answered your outreach and are waiting on what you make of it. Their sequence has already stopped, so nothing goes out in the meantime.',
      actionLabel: 'Read the replies',
      action: 'outreach-replies',
    },
    desktop: count > notified,
    notified: count,
    seen,
  };
}

export const REPLIES_DESKTOP_BODY = 'Open TavenoDesk to read them and decide what happens next.';
export const QUIET_DAYS = 5;

/** The notice of buyers answered at least five days ago who have not come back; null for none. */
export function quiet_notice(seqs: readonly SequenceDto[], now_ms: number): Notice | null {
  const now_s = Math.floor(now_ms / 1000);
  const quiet = seqs
    .filter((s) => waiting(s) && s.answered_at != null && s.answered_at > 0 && now_s - s.answered_at >= QUIET_DAYS * 86_400)
    .sort((a, b) => a.answered_at! - b.answered_at!);
  const first = quiet[0];
  if (!first) return null;
  const name = first.lead_company || first.lead_name || first.lead_email;
  const days = Math.floor((now_s - first.answered_at!) / 86_400);
  const others = quiet.length - 1;
  return {
    id: `followup-quiet-${quiet.length}-${first.lead_id}`,
    kind: 'followup',
    title: others
      ? `${name} and ${others} ${others === 1 ? 'other' : 'others'} have not come back`
      : `${name} has not come back to you`,
    body: `You wrote to ${name} ${days} days ago and heard nothing since. Nothing is sent automatically. A short chase is yours to send.`,
    actionLabel: 'Open Conversations',
    action: 'outreach-replies',
  };
}
