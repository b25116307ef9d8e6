// Desktop notifications and the new-mail chime. They are raised only while the user wants them
// (`notify_new_mail`) and the window is not in front; in front, the page itself shows the news.
import { get_setting, notify } from '../bridge/commands';
import type { NewMailPayload } from '../bridge/event_names';
import { error_text, is_desktop } from '../bridge/invoke';
import { K, read_notify_new_mail } from '../bridge/stored_keys';
import { shell } from '../shell/state';

export function new_mail_texts(p: NewMailPayload): { title: string; body: string } {
  const count = Number(p?.count) || 0;
  const first = Array.isArray(p?.items) ? p.items[0] : undefined;
  if (count > 1)
    return {
      title: `${count} new emails`,
      body: first ? `${first.from}: ${first.subject} · +${count - 1} more` : p.account,
    };
  return { title: first?.from || 'New email', body: first?.subject || p?.account || '' };
}

export const new_version_texts = (version: string) => ({
  title: `TavenoDesk ${version} is ready`,
  body: 'Open TavenoDesk and press Restart to update. It takes a few seconds.',
});

/** Reads the new-mail switch at start; a failed read keeps it on. */
export async function load_notify_switch(): Promise<void> {
  if (!is_desktop()) return;
  try {
    shell.notify_new_mail.value = read_notify_new_mail(await get_setting(K.notify_new_mail));
  } catch {
    // The switch stays as it was.
  }
}

/** The user wants to hear about it and is looking elsewhere. */
export function away(): boolean {
  return is_desktop() && shell.notify_new_mail.value && typeof document !== 'undefined' && !document.hasFocus();
}

// ---- the chime ----

interface ToneTarget {
  currentTime: number;
  destination: unknown;
  createOscillator(): {
    type: string;
    frequency: { value: number };
    connect(n: unknown): unknown;
    start(t: number): void;
    stop(t: number): void;
  };
  createGain(): {
    gain: {
      setValueAtTime(v: number, t: number): void;
      linearRampToValueAtTime(v: number, t: number): void;
      exponentialRampToValueAtTime(v: number, t: number): void;
    };
    connect(n: unknown): unknown;
  };
}

/** Two soft sine tones, the second a fifth above the first and 0.12 s later. */
export function schedule_chime(ctx: ToneTarget): void {
  const t = ctx.currentTime;
  for (const [hz, start] of [
    [880, t],
    [1320, t + 0.12],
  ] as const) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = hz;
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(0.07, start + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.22);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(start);
    osc.stop(start + 0.24);
  }
}

// One audio context for the page's life: browsers limit how many a page may open.
let audio: ToneTarget | null = null;

export function play_chime(): void {
  try {
    if (!audio) {
      const w = window as unknown as { AudioContext?: new () => ToneTarget; webkitAudioContext?: new () => ToneTarget };
      const Ctor = w.AudioContext ?? w.webkitAudioContext;
      if (!Ctor) return;
      audio = new Ctor();
    }
    schedule_chime(audio);
  } catch {
    // No sound output: the notification goes without its chime.
  }
}

/** Forgets the kept audio context (tests). */
export function reset_chime(): void {
  audio = null;
}

export async function new_mail_notification(p: NewMailPayload): Promise<void> {
  if (!away()) return;
  play_chime();
  const { title, body } = new_mail_texts(p);
  await notify(title, body).catch((e) => console.warn('TavenoMail: new-mail notify failed —', error_text(e)));
}

export async function notify_new_version(version: string): Promise<void> {
  if (!away()) return;
  const { title, body } = new_version_texts(version);
  await notify(title, body).catch((e) => console.warn('TavenoMail: update notify failed: ' + error_text(e)));
}

/** For the reminders and the cloud sync, which post their notices themselves. */
export async function notify_when_away(title: string, body: string): Promise<void> {
  if (!away()) return;
  await notify(title, body).catch((e) => console.warn('TavenoMail: notify failed —', error_text(e)));
}
