// What the shell does when it is mounted: the start-up load with its retries, the first-run
// screen, the deep sync, the backend events and every timer and focus refresh of the shell.
import {
  app_version,
  deep_sync,
  gcal_connected,
  get_setting,
  is_store_build,
  set_setting,
  spam_local_count,
} from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import { listen } from '../bridge/events';
import * as keys from '../bridge/stored_keys';
import { TimerScope, clock, sleep } from '../lib/clock';
import { local_number } from '../lib/plural';
import { apply_agent_name, coerceProvider } from '../assistant/ai_core';
import { read_embedding_progress } from '../assistant/embedding_index';
import type { VoiceProfile } from '../bridge/records';
import { show_store_damage } from '../notices/notices';
import { load_tips_seen } from '../notices/tips';
import { apply_look, apply_stored_widths, fit_list_to_window, go_to_view, show_toast } from './navigation';
import { seams } from './seams';
import { shell } from './state';

const MIN = 60_000;
export const LOAD_ATTEMPTS = 12;
export const LOAD_RETRY_MS = 400;

const ignore = () => undefined;
const warn = (what: string) => (e: unknown) => console.warn('TavenoMail: ' + what + ' —', error_text(e));

async function setting(key: string): Promise<string | null> {
  return is_desktop() ? get_setting(key) : null;
}

export async function initial_load(): Promise<void> {
  if (!is_desktop()) {
    await seams.reload_inboxes(true);
    return;
  }
  for (let attempt = 1; attempt <= LOAD_ATTEMPTS; attempt++) {
    void client_log(`initialLoad attempt ${attempt}`);
    let ok = false;
    try {
      ok = await seams.reload_inboxes(false);
    } catch (e) {
      warn('initialLoad')(e);
    }
    if (ok) {
      void client_log(`initialLoad ok on attempt ${attempt}`);
      shell.initial_load_done.value = true;
      void seams.load_leads().catch(ignore);
      void seams.load_sequences().catch(ignore);
      void seams.reload_inboxes(true).catch(ignore);
      return;
    }
    if (attempt < LOAD_ATTEMPTS) await sleep(LOAD_RETRY_MS);
  }
  void client_log(`initialLoad gave up after ${LOAD_ATTEMPTS} attempts`);
}

export async function after_inbox_added(): Promise<void> {
  const had_accounts = shell.accounts.value.length > 0;
  await seams.reload_inboxes(false);
  if (had_accounts) return;
  let done = false;
  try {
    done = keys.read_first_run_done(await setting(keys.K.first_run_done));
  } catch {
    done = false;
  }
  if (done) return;
  const first = shell.accounts.value[0];
  shell.first_sync.value = { id: first?.id ?? 0, name: first?.name ?? '' };
  // The first pass stored the newest mail only; the rest of the inbox is copied in the
  // background, and the first-sync screen counts it in.
  void deep_sync_all();
}

export function finish_first_sync(): void {
  shell.first_sync.value = null;
  if (is_desktop()) void set_setting(keys.K.first_run_done, '1').catch(ignore);
  go_to_view('todos');
}

let deep_sync_clear: TimerScope | null = null;

export async function deep_sync_all(): Promise<void> {
  const s = shell;
  if (s.deep_sync_running.value || !is_desktop()) return;
  s.deep_sync_running.value = true;
  s.deep_sync_text.value = 'Starting deep sync…';
  deep_sync_clear?.clear_all();
  let stop: (() => void) | null = null;
  try {
    stop = await listen('deep-sync-progress', (p) => {
      if (p?.done) s.deep_sync_text.value = 'Finishing up…';
      else if (p?.account)
        s.deep_sync_text.value = `Syncing ${p.account} · ${p.folder ?? ''} (${p.index ?? 0}/${p.total ?? 0})…`;
    });
    const n = await deep_sync();
    s.deep_sync_text.value = `Done, ${local_number(Number(n) || 0)} messages mirrored locally.`;
    await seams.reload_inboxes(false);
  } catch (e) {
    s.deep_sync_text.value = `Deep sync failed: ${error_text(e)}`;
  } finally {
    stop?.();
    s.deep_sync_running.value = false;
    deep_sync_clear = new TimerScope();
    deep_sync_clear.after(4000, () => (s.deep_sync_text.value = null));
  }
}

/**
 * Background changes to sequences reload sequences and leads whatever is on screen. One reload
 * runs at a time; events during it ask for exactly one more.
 */
export function make_sequences_refresher(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          try {
            await run();
          } catch (e) {
            warn('sequences reload')(e);
          }
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}

/** Runs a job unless the previous run of it is still going. */
function single_flight(job: () => Promise<void>): () => void {
  let busy = false;
  return () => {
    if (busy) return;
    busy = true;
    job()
      .catch(warn('background job'))
      .finally(() => (busy = false));
  };
}

/** A focus refresh that runs on the first focus and then at most once per `gap_ms`. */
function throttled(gap_ms: number, job: () => void): () => void {
  let last: number | null = null;
  return () => {
    const now = clock().now();
    if (last != null && now - last < gap_ms) return;
    last = now;
    job();
  };
}

async function load_appearance(): Promise<void> {
  // A read that fails counts as its default, so the first-frame class never outlives a failed read.
  const read = (key: string) =>
    setting(key).catch((e) => {
      warn('look settings')(e);
      return null;
    });
  const [theme, contrast, scale] = await Promise.all([
    read(keys.K.theme),
    read(keys.K.ui_contrast),
    read(keys.K.ui_scale),
  ]);
  shell.theme.value = keys.read_theme(theme);
  shell.high_contrast.value = keys.read_high_contrast(contrast);
  shell.ui_scale.value = keys.read_ui_scale(scale);
  apply_look(shell.theme.value, shell.high_contrast.value, shell.ui_scale.value);
}

async function load_identity(): Promise<void> {
  const s = shell;
  try {
    const [name, photo, agent, label, prepare, provider, model, critique, profile, triage] = await Promise.all([
      setting(keys.K.full_name),
      setting(keys.K.profile_photo),
      setting(keys.K.agent_name),
      setting(keys.K.todos_label),
      setting(keys.K.moxel_autoprepare),
      setting(keys.K.ai_provider),
      setting(keys.K.ai_model),
      setting(keys.K.moxel_selfcritique),
      setting(keys.K.moxel_profile),
      setting(keys.K.triage_enabled),
    ]);
    s.full_name.value = keys.read_full_name(name);
    s.profile_photo.value = keys.read_profile_photo(photo);
    apply_agent_name(agent);
    s.todos_label.value = keys.read_todos_label(label);
    s.auto_prepare.value = keys.read_moxel_autoprepare(prepare);
    s.ai_provider.value = coerceProvider(provider);
    s.ai_model.value = keys.read_ai_model(model);
    s.self_critique.value = keys.read_moxel_selfcritique(critique);
    s.voice_profile.value = keys.read_moxel_profile<VoiceProfile>(profile);
    s.triage_on.value = keys.read_triage_enabled(triage);
  } finally {
    // Whatever was read, the work waiting on the assistant's settings goes on with it.
    s.open_assistant_settings();
  }
}

async function load_widths(): Promise<void> {
  const [side, list] = await Promise.all([setting(keys.K.sidebar_w), setting(keys.K.list_w)]);
  apply_stored_widths(keys.read_sidebar_w(side), keys.read_list_w(list), window.innerWidth);
}

/** Mounts the shell's start-up work; the returned function ends all of it. */
export function mount_startup(): () => void {
  const timers = new TimerScope();
  const window_handlers: [string, EventListener][] = [];
  const stops: (() => void)[] = [];
  let unmounted = false;
  const desktop = is_desktop();
  const on_window = (type: string, fn: EventListener) => {
    window.addEventListener(type, fn);
    window_handlers.push([type, fn]);
  };

  // 1. the start-up load
  void initial_load();

  // 2. the start data of the views
  void seams.load_outbox().catch(warn('outbox'));
  void seams.load_drafts().catch(warn('drafts'));
  void seams.load_todo_hidden().catch(warn('hidden to-dos'));
  void seams.load_start_data().catch(warn('start data'));
  void load_identity().catch(warn('identity settings'));
  if (desktop) {
    app_version().then((v) => (shell.app_version.value = v), warn('app version'));
    is_store_build().then((v) => (shell.store_build.value = v), warn('store build'));
  }

  // 3. the stored state the update check and the reminders wait for
  const stored_state = Promise.allSettled([
    seams.load_notices(),
    seams.load_update_settings(),
    load_appearance(),
    seams.load_reply_counts(),
  ]);

  // 4. timers and focus refreshes
  const run = (job: () => Promise<void>) => () => {
    if (is_desktop()) job().catch(warn('background job'));
  };
  const cloud_sync = run(() => seams.cloud_sync());
  timers.after(6000, run(() => seams.cloud_status_then_sync()));
  timers.every(15 * MIN, cloud_sync);

  const update_check = single_flight(() => (is_desktop() ? seams.update_check() : Promise.resolve()));
  void stored_state.then(() => {
    if (unmounted) return;
    update_check();
    timers.every(45 * MIN, update_check);
    const reminders = run(() => seams.calendar_reminders());
    reminders();
    timers.every(5 * MIN, reminders);
  });

  timers.after(12_000, run(() => seams.voice_relearn()));
  timers.every(6 * 60 * MIN, run(() => seams.voice_relearn()));
  timers.after(20_000, run(() => seams.mail_embedding(24)));
  timers.every(20 * MIN, run(() => seams.mail_embedding(8)));

  const gcal = run(() => seams.gcal_sync());
  if (desktop) timers.every(10 * MIN, gcal);

  const focus_cloud = throttled(MIN, cloud_sync);
  const focus_update = throttled(10 * MIN, update_check);
  on_window('focus', () => {
    focus_cloud();
    focus_update();
    if (desktop) gcal();
  });

  // 5. view settings and the rest of the start data
  void load_widths().catch(warn('panel widths'));
  if (desktop) spam_local_count().then((n) => (shell.spam_count.value = Number(n) || 0), warn('spam count'));
  void read_embedding_progress();
  void seams.load_late_data().catch(warn('late start data'));

  // 6. the list-width rule on resize
  on_window('resize', () => fit_list_to_window(window.innerWidth));

  // 7. the tips put away
  void load_tips_seen();

  // 8. backend events and the Google calendar check
  if (desktop) {
    const refresh_sequences = make_sequences_refresher(async () => {
      await Promise.all([seams.load_sequences(), seams.load_leads()]);
    });
    const subscriptions: Promise<() => void>[] = [
      listen('notice-activated', () => seams.open_notifications()),
      listen('inbox-updated', () => {
        void seams.reload_inboxes(false).catch(ignore);
        seams.reread_conversations();
      }),
      listen('sent-updated', () => {
        if (shell.view.value === 'sent') void seams.load_sent(false).catch(ignore);
      }),
      listen('new-mail', (p) => {
        seams.reread_conversations();
        void seams.new_mail_notification(p).catch(warn('new-mail notice'));
      }),
      listen('outbox-updated', () => {
        void seams.load_outbox().catch(ignore);
        show_toast('ok', 'A scheduled message was sent ✓', 4000);
      }),
      listen('sequences-updated', () => void refresh_sequences()),
      listen('store-damaged', (p) => {
        const found = typeof p?.found === 'string' && p.found ? p.found : 'the check failed';
        void show_store_damage(found, true).catch(warn('store damage'));
      }),
    ];
    // A damage found at an earlier start stays in front of the person until a check finds the store sound.
    get_setting(keys.K.store_damage).then((found) => {
      if (found && !unmounted) void show_store_damage(found, false).catch(warn('store damage'));
    }, warn('store damage'));
    for (const sub of subscriptions)
      void sub.then((stop) => {
        if (unmounted) stop();
        else stops.push(stop);
      });
    gcal_connected().then((on) => {
      if (on && !unmounted) gcal();
    }, warn('calendar check'));
  }

  return () => {
    unmounted = true;
    timers.clear_all();
    deep_sync_clear?.clear_all();
    for (const [type, fn] of window_handlers) window.removeEventListener(type, fn);
    for (const stop of stops.splice(0)) stop();
  };
}
