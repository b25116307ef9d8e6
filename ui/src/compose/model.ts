// One compose window's state and work: initialising from the prefill, the autosave, close and
// discard, the From change, attachments, and handing the message over for sending.
import { batch, computed, effect, signal, untracked } from '@preact/signals';
import { delete_draft, save_draft } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { AccountDto, AliasDto, AttachmentInput, DraftInput, SendInput } from '../bridge/records';
import { clock, TimerScope } from '../lib/clock';
import { clean_compose_html } from '../sanitize';
import { split_quote } from './held_images';
import { is_valid_address, person_text, split_list, type Person } from './addresses';
import type { DraftHandle, DraftLogRef } from './host';
import type { ComposePrefill } from './prefill';
import { local_input_value, parse_local } from './schedule';
import { ensure_signature, replace_signature } from './signatures';
import { has_content, snapshot, type WindowContent } from './snapshot';
import { find_unsupported_facts, type Finding } from '../assistant/fact_guard';
import { html_to_plain, own_text } from './texts';
import { signature_text } from './signatures';
import { Drafter } from './assistant/drafting';

export interface Status {
  kind: 'ok' | 'err' | 'note';
  text: string;
}

export interface WindowLinks {
  accounts: () => AccountDto[];
  aliases: () => AliasDto[];
  signatureFor: (account_id: number | null) => string;
  onClose: () => void;
  onSubmit: (input: SendInput, log: DraftLogRef | null, individual: string[] | null, draft: DraftHandle) => void;
  onSchedule: (input: SendInput, send_at: number, log: DraftLogRef | null, draft: DraftHandle) => void;
  onDraftId: (id: number | null) => void;
  onDraftsChanged: () => void;
}

export const GONE_TEXT = 'This draft was sent or deleted elsewhere. Your text is still here; copy it if you need it.';
export const DRAFT_ATTACHMENTS_FAILED =
  "This draft's attachments couldn't be loaded, so nothing here is saved over it. Close it and open it again.";
export const FORWARD_ATTACHMENTS_FAILED = "The attachments couldn't be fetched. Add them by hand before sending.";

/** The draft a window's content makes, as save_draft takes it. */
export function draft_input_of(c: WindowContent, id: number | null, in_reply_to: string | null): DraftInput {
  return {
    id,
    account_id: c.account_id ?? 0,
    to: c.to.join(', '),
    cc: c.cc.length ? c.cc.join(', ') : null,
    bcc: c.bcc.length ? c.bcc.join(', ') : null,
    subject: c.subject,
    body: html_to_plain(c.html),
    html: c.html.trim() === '' ? null : c.html,
    in_reply_to,
    attachments: c.attachments,
  };
}

/** The fact scan of the gate; tests put a stand-in here. */
export let fact_scan = (text: string, sources: string[]): Finding[] => find_unsupported_facts(text, sources, 12);
export function set_fact_scan(scan: typeof fact_scan): void {
  fact_scan = scan;
}

const without_error_prefix = (t: string) => t.replace(/^Error:\s*/, '');

export class ComposeModel {
  account_id = signal<number | null>(null);
  alias = signal<string | null>(null);
  to = signal<string[]>([]);
  cc = signal<string[]>([]);
  bcc = signal<string[]>([]);
  show_cc = signal(false);
  show_bcc = signal(false);
  candidates = signal<string[]>([]);
  subject = signal('');
  html = signal('');
  in_reply_to = signal<string | null>(null);
  attachments = signal<AttachmentInput[]>([]);
  thread_text = signal('');
  draft_id = signal<number | null>(null);
  saved = signal(false);
  gone = signal(false);
  changed = signal(false);
  att_loading = signal(false);
  att_failed = signal(false);
  minimised = signal(false);
  expanded = signal(false);
  unfolded = signal(false);
  individual = signal<string[] | null>(null);
  resolved = signal<Person[]>([]);
  unresolved = signal('');
  choices = signal<Person[]>([]);
  choice_name = signal('');
  status = signal<Status | null>(null);
  busy = signal(false);
  images_shown = signal(false);
  /** The quoted original the window was opened with, shown in its own frame; "" when none. */
  quote = signal('');
  /** The person asked to edit the quote: it joins the editor. */
  quote_open = signal(false);
  schedule_open = signal(false);
  custom_time = signal('');
  moxel_draft_id: number | null = null;
  draft_inserted = false;
  /** On once an assistant draft has been shown in this window; it then checks the facts. */
  fact_check_active = signal(false);
  findings = signal<Finding[]>([]);
  /** The sources the assistant's draft was checked against, for the last check before sending. */
  fact_sources: string[] | null = null;
  readonly drafter = new Drafter(this);
  gate_open = signal(false);
  private sent_anyway = false;
  private held_action: (() => void) | null = null;

  private baseline: string | null = null;
  private readonly timers = new TimerScope();
  private save_timer: number | null = null;
  private saving: Promise<void> | null = null;
  private dirty = false;
  private handed = false;
  private saved_snapshot: string | null = null;
  private save_error: string | null = null;
  private later: Promise<unknown> | null = null;
  private stop_watch: (() => void) | null = null;

  readonly content = computed<WindowContent>(() => ({
    account_id: this.account_id.value,
    to: this.to.value,
    cc: this.cc.value,
    bcc: this.bcc.value,
    subject: this.subject.value,
    html: this.html.value,
    attachments: this.attachments.value,
  }));

  constructor(public links: WindowLinks) {}

  get is_reply(): boolean {
    return this.in_reply_to.value != null && this.in_reply_to.value !== '';
  }

  /** Fills the window from a prefill, each time it opens. */
  init(p: ComposePrefill, later: Promise<AttachmentInput[]> | null): void {
    const accounts = this.links.accounts();
    this.account_id.value = p.accountId ?? accounts[0]?.id ?? null;
    this.alias.value = null;
    this.to.value = split_list(p.to);
    this.cc.value = split_list(p.cc);
    this.bcc.value = split_list(p.bcc);
    this.show_cc.value = this.cc.value.length > 0;
    this.show_bcc.value = this.bcc.value.length > 0;
    const in_cc = new Set(this.cc.value.map((c) => c.toLowerCase()));
    this.candidates.value = (p.replyAllCc ?? []).filter((c) => !in_cc.has(c.toLowerCase()));
    this.subject.value = p.subject ?? '';
    let body = clean_compose_html(p.html ?? '');
    if (p.ensureSignature) body = ensure_signature(body, this.links.signatureFor(this.account_id.value));
    // A received mail's quote as it came: the window shows it apart until the person opens it.
    const split = split_quote(body);
    this.quote.value = split ? split.quote : '';
    this.quote_open.value = false;
    this.html.value = split ? split.own + split.quote : body;
    this.in_reply_to.value = p.inReplyTo ?? null;
    this.attachments.value = [...(p.attachments ?? [])];
    this.status.value = null;
    this.busy.value = false;
    this.thread_text.value = p.threadText ?? '';
    this.resolved.value = p.resolvedRecipients ?? [];
    this.unresolved.value = p.unresolvedName ?? '';
    this.choices.value = p.recipientChoices ?? [];
    this.choice_name.value = p.choiceName ?? '';
    this.individual.value = p.individualTo && p.individualTo.length ? [...p.individualTo] : null;
    this.moxel_draft_id = p.moxelDraftId ?? null;
    this.draft_inserted = false;
    this.draft_id.value = p.draftId ?? null;
    this.saved.value = p.draftId != null;
    this.baseline = null;
    this.changed.value = false;
    this.gone.value = false;
    this.custom_time.value = p.scheduleAt != null ? local_input_value(p.scheduleAt) : '';
    this.schedule_open.value = p.scheduleAt != null;
    this.minimised.value = false;
    this.expanded.value = false;
    this.unfolded.value = !!p.showOriginal;
    this.images_shown.value = false;
    if (later) this.take_later(later, p.draftId != null);
    this.watch();
  }

  private take_later(later: Promise<AttachmentInput[]>, from_draft: boolean): void {
    this.att_loading.value = true;
    this.att_failed.value = false;
    this.later = later.then(
      (list) => {
        // Their arrival is not the user's change: the baseline moves with them before the watch
        // compares, which it does once the batch ends.
        batch(() => {
          this.att_loading.value = false;
          this.attachments.value = [...this.attachments.value, ...(Array.isArray(list) ? list : [])];
          if (!this.changed.value) this.baseline = snapshot(this.content.peek());
        });
      },
      () => {
        this.att_loading.value = false;
        if (from_draft) {
          this.att_failed.value = true;
          this.status.value = { kind: 'err', text: DRAFT_ATTACHMENTS_FAILED };
        } else this.status.value = { kind: 'err', text: FORWARD_ATTACHMENTS_FAILED };
      },
    );
  }

  private watch(): void {
    this.stop_watch?.();
    this.stop_watch = effect(() => {
      const snap = snapshot(this.content.value);
      untracked(() => this.on_snapshot(snap));
    });
  }

  dispose(): void {
    this.drafter.close();
    this.stop_watch?.();
    this.stop_watch = null;
    this.timers.clear_all();
  }

  private on_snapshot(snap: string): void {
    if (this.baseline == null) {
      this.baseline = snap;
      return;
    }
    if (snap === this.baseline && !this.changed.value) return;
    this.changed.value = true;
    if (this.gone.value || this.handed) return;
    this.stop_timer();
    this.save_timer = this.timers.after(1200, () => {
      this.save_timer = null;
      void this.save();
    });
  }

  private stop_timer(): void {
    if (this.save_timer != null) this.timers.cancel(this.save_timer);
    this.save_timer = null;
  }

  has_content(): boolean {
    return has_content(this.content.peek(), this.is_reply);
  }

  private can_save(): boolean {
    return !this.gone.value && !this.att_loading.value && !this.att_failed.value && this.has_content();
  }

  /** One save at a time; a change during a save saves again as soon as it ends, with its id. */
  save(): Promise<void> {
    if (this.saving) {
      this.dirty = true;
      return this.saving;
    }
    if (!this.can_save()) return Promise.resolve();
    this.saving = (async () => {
      do {
        this.dirty = false;
        await this.save_once();
      } while (this.dirty && !this.handed && this.can_save());
    })().finally(() => {
      this.saving = null;
    });
    return this.saving;
  }

  private draft_input(): DraftInput {
    return draft_input_of(this.content.peek(), this.draft_id.peek(), this.in_reply_to.peek());
  }

  private async save_once(): Promise<void> {
    const snap = snapshot(this.content.peek());
    const input = this.draft_input();
    try {
      const id = await save_draft(input);
      this.save_error = null;
      this.saved_snapshot = snap;
      if (id !== this.draft_id.peek()) {
        this.draft_id.value = id;
        this.links.onDraftId(id);
      }
      this.saved.value = true;
      this.links.onDraftsChanged();
    } catch (e) {
      const text = error_text(e);
      if (text.includes('draft_gone')) {
        this.gone.value = true;
        this.stop_timer();
        this.status.value = { kind: 'note', text: GONE_TEXT };
        this.links.onDraftsChanged();
        return;
      }
      this.save_error = without_error_prefix(text);
      console.warn('TavenoMail: save draft — ' + text);
    }
  }

  /** Close, keeping the draft: a save that does not go through keeps the window open. */
  async close(): Promise<void> {
    this.stop_timer();
    if (!this.changed.peek() || this.gone.peek() || this.att_failed.peek()) return this.finish();
    if (this.att_loading.peek()) await this.later?.catch(() => undefined);
    if (this.saving) await this.saving;
    if (this.gone.peek() || this.att_failed.peek()) return this.finish();
    if (this.has_content()) {
      if (this.saved_snapshot !== snapshot(this.content.peek()) || this.save_error != null) await this.save();
      if (this.save_error != null && !this.gone.peek()) {
        this.status.value = { kind: 'err', text: `Couldn't save this draft: ${this.save_error}` };
        return;
      }
    } else if (this.draft_id.peek() != null) {
      try {
        await delete_draft(this.draft_id.peek()!, 'discarded', null);
      } catch (e) {
        console.warn('TavenoMail: delete emptied draft — ' + error_text(e));
      }
      this.links.onDraftsChanged();
    }
    this.finish();
  }

  /** Discard: asks when there is something to lose, deletes the draft, closes. */
  async discard(): Promise<void> {
    this.stop_timer();
    if (this.has_content() && !window.confirm("Discard this draft? This can't be undone.")) return;
    this.handed = true;
    if (this.saving) await this.saving;
    const id = this.draft_id.peek();
    if (id != null && !this.gone.peek()) {
      try {
        await delete_draft(id, 'discarded', null);
      } catch (e) {
        console.warn('TavenoMail: discard draft — ' + error_text(e));
      }
      this.links.onDraftsChanged();
    }
    this.finish();
  }

  private finish(): void {
    this.handed = true;
    this.dispose();
    this.links.onClose();
  }

  // ---- From ----

  set_from(account_id: number, alias: string | null): void {
    this.account_id.value = account_id;
    this.alias.value = alias;
    this.html.value = replace_signature(this.html.peek(), this.links.signatureFor(account_id));
  }

  // ---- recipients ----

  add_reply_all(): void {
    const have = new Set([...this.to.peek(), ...this.cc.peek()].map((x) => x.toLowerCase()));
    this.cc.value = [...this.cc.peek(), ...this.candidates.peek().filter((c) => !have.has(c.toLowerCase()))];
    this.show_cc.value = true;
    this.candidates.value = [];
  }

  /** The candidates not yet in To or Cc. */
  open_candidates(): string[] {
    const have = new Set([...this.to.value, ...this.cc.value].map((x) => x.toLowerCase()));
    return this.candidates.value.filter((c) => !have.has(c.toLowerCase()));
  }

  move(addr: string, from: string, to: string): void {
    const field = (id: string) => (id === 'to' ? this.to : id === 'cc' ? this.cc : this.bcc);
    const src = field(from);
    const dst = field(to);
    src.value = src.peek().filter((x) => x !== addr);
    if (!dst.peek().some((x) => x.toLowerCase() === addr.toLowerCase())) dst.value = [...dst.peek(), addr];
    if (to === 'cc') this.show_cc.value = true;
    if (to === 'bcc') this.show_bcc.value = true;
    this.candidates.value = this.candidates.peek().filter((c) => c.toLowerCase() !== addr.toLowerCase());
  }

  choose_person(p: Person): void {
    const text = person_text(p);
    if (!this.to.peek().some((x) => x.toLowerCase().includes(p.email.toLowerCase()))) this.to.value = [...this.to.peek(), text];
    this.choices.value = [];
  }

  /** Resolved recipients still in To that wait for the user's yes. */
  unconfirmed(): Person[] {
    const to = this.to.value.map((x) => x.toLowerCase());
    return this.resolved.value.filter((p) => to.some((x) => x.includes(p.email.toLowerCase())));
  }

  // ---- sending ----

  can_send(): boolean {
    const all = [...this.to.value, ...this.cc.value, ...this.bcc.value];
    return (
      this.account_id.value != null &&
      !this.busy.value &&
      !this.att_loading.value &&
      !this.att_failed.value &&
      this.unconfirmed().length === 0 &&
      all.every(is_valid_address) &&
      (this.to.value.length > 0 || this.individual.value != null)
    );
  }

  /** The draft row to hand over: the id the running save answers, none when the draft is gone. */
  private draft_handle(): DraftHandle {
    if (this.gone.peek()) return Promise.resolve(null);
    const running = this.saving;
    if (!running) return Promise.resolve(this.draft_id.peek());
    return running.then(() => (this.gone.peek() ? null : this.draft_id.peek()));
  }

  private hand_over(): { input: SendInput; draft: DraftHandle } {
    this.stop_timer();
    this.handed = true;
    const { id: _id, ...rest } = this.draft_input();
    const input: SendInput = { ...rest, from_alias: this.alias.peek() };
    const draft = this.draft_handle();
    this.dispose();
    return { input, draft };
  }

  /**
   * The last look at prices and phone numbers of an assistant draft that none of the window's
   * sources holds; true when it holds the message back. A failing check lets it go.
   */
  private fact_gate(action: () => void): boolean {
    if (this.sent_anyway || !this.fact_check_active.peek()) return false;
    let found: Finding[];
    try {
      found = fact_scan(own_text(this.html.peek()), this.fact_sources ?? [this.thread_text.peek(), this.signature_text()]);
    } catch (e) {
      console.warn('TavenoMail: fact check — ' + error_text(e));
      return false;
    }
    this.findings.value = found;
    if (!found.some((f) => f.kind === 'price' || f.kind === 'phone')) return false;
    this.held_action = action;
    this.gate_open.value = true;
    return true;
  }

  signature_text(): string {
    return signature_text(this.links.signatureFor(this.account_id.peek()));
  }

  /** The assistant-draft log row the send finalises, once one was written. */
  log_ref(): DraftLogRef | null {
    return this.moxel_draft_id != null ? { moxelDraftId: this.moxel_draft_id, inserted: this.draft_inserted } : null;
  }

  /** "Let me check": the message stays here. */
  close_gate(): void {
    this.gate_open.value = false;
    this.held_action = null;
  }

  /** "Send anyway": this window is not held again, and the held action runs. */
  send_anyway(): void {
    this.sent_anyway = true;
    this.gate_open.value = false;
    const action = this.held_action;
    this.held_action = null;
    action?.();
  }

  send(): void {
    if (!this.can_send() || this.busy.peek()) return;
    this.busy.value = true;
    if (this.fact_gate(() => this.send())) {
      this.busy.value = false;
      return;
    }
    const { input, draft } = this.hand_over();
    this.links.onSubmit(input, this.log_ref(), this.individual.peek(), draft);
    this.busy.value = false;
  }

  schedule_at(ms: number | null): void {
    if (!this.can_send() || this.busy.peek() || this.individual.peek() != null) return;
    if (ms == null) {
      this.status.value = { kind: 'err', text: "That date didn't parse." };
      return;
    }
    this.busy.value = true;
    const at = Math.floor(ms / 1000);
    if (at <= Math.floor(clock().now() / 1000)) {
      this.status.value = { kind: 'err', text: 'Pick a time in the future.' };
      this.busy.value = false;
      return;
    }
    if (this.fact_gate(() => this.schedule_at(ms))) {
      this.schedule_open.value = false;
      this.busy.value = false;
      return;
    }
    const { input, draft } = this.hand_over();
    this.links.onSchedule(input, at, this.log_ref(), draft);
    this.busy.value = false;
  }

  schedule_custom(): void {
    this.schedule_at(parse_local(this.custom_time.peek()));
  }
}
