// One compose window: a panel on the right edge, a centred sheet when expanded, a bar when
// minimised. Its state and work live in ComposeModel.
import type { Signal } from '@preact/signals';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { get_pinned_file, list_pinned_files, list_templates, people, pin_file, preview_attachment, unpin_file } from '../bridge/commands';
import { unsupported_facts_warning } from '../assistant/fact_guard';
import { error_text } from '../bridge/invoke';
import type { AccountDto, AliasDto, AttachmentInput, PinnedFileDto, TemplateDto } from '../bridge/records';
import { plural } from '../lib/plural';
import { account_colour } from '../shell/display';
import { Icon } from '../shell/icons';
import type { ComposeSlot } from '../shell/state';
import type { Person } from './addresses';
import { held_count, type QuoteSplit } from './held_images';
import { MailHtmlView } from '../mail/MailHtmlView';
import { ComposeModel, type WindowLinks } from './model';
import { RecipientInput, chip_drag_running } from './RecipientInput';
import { RichEditor } from './RichEditor';
import { ProofreadButtons, ProofreadPanel } from './assistant/ProofreadPanel';
import { DraftRow, FINDING_LABELS } from './assistant/DraftCard';
import { preset_time, schedule_presets, type Preset } from './schedule';
import { decoded_size, size_text, template_html } from './texts';
import { clock } from '../lib/clock';

export interface ComposeWindowProps extends Omit<WindowLinks, 'accounts' | 'aliases'> {
  slot: ComposeSlot;
  stackIndex: number;
  stackCount: number;
  accounts: AccountDto[];
  aliases: AliasDto[];
  contacts: string[];
  onFocusPanel: () => void;
}

const suggest = async (q: string): Promise<Person[]> => {
  const rows = (await people(q, 8)) as { name?: string; email?: string }[];
  return (Array.isArray(rows) ? rows : []).filter((p) => p && p.email).map((p) => ({ name: p.name ?? '', email: p.email! }));
};


const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp)$/i;
type PreviewKind = 'image' | 'pdf' | 'text' | 'other';
function preview_kind(a: AttachmentInput): PreviewKind {
  const mime = a.mime.toLowerCase();
  if ((mime.startsWith('image/') && mime !== 'image/svg+xml') || IMAGE_EXT.test(a.filename)) return 'image';
  if (mime === 'application/pdf' || /\.pdf$/i.test(a.filename)) return 'pdf';
  if (mime.startsWith('text/') || /\.(txt|csv)$/i.test(a.filename)) return 'text';
  return 'other';
}

function bytes_of(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function read_file(f: File): Promise<AttachmentInput> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const url = String(r.result);
      resolve({ filename: f.name, mime: f.type || 'application/octet-stream', data_b64: url.slice(url.indexOf(',') + 1) });
    };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(f);
  });
}

interface Preview {
  name: string;
  kind: PreviewKind;
  url?: string;
  text?: string;
}

/** The body split at the quote it was opened with, while that quote is shown apart. */
function quote_apart(m: ComposeModel): QuoteSplit | null {
  const q = m.quote.value;
  const html = m.html.value;
  if (q === '' || m.images_shown.value || m.quote_open.value || !html.endsWith(q)) return null;
  return { own: html.slice(0, html.length - q.length), quote: q };
}

export function ComposeWindow(props: ComposeWindowProps) {
  const links = useRef(props);
  links.current = props;
  const m = useMemo(
    () =>
      new ComposeModel({
        accounts: () => links.current.accounts,
        aliases: () => links.current.aliases,
        signatureFor: (id) => links.current.signatureFor(id),
        onClose: () => links.current.onClose(),
        onSubmit: (...a) => links.current.onSubmit(...a),
        onSchedule: (...a) => links.current.onSchedule(...a),
        onDraftId: (id) => links.current.onDraftId(id),
        onDraftsChanged: () => links.current.onDraftsChanged(),
      }),
    [],
  );
  useEffect(() => {
    m.init(props.slot.prefill, props.slot.attachmentsLater);
    m.drafter.start(props.slot.prefill);
    return () => m.dispose();
  }, []);
  useEffect(() => {
    if (props.slot.raise > 0) m.minimised.value = false;
  }, [props.slot.raise]);

  const [fromOpen, setFromOpen] = useState(false);
  const [drag, setDrag] = useState(0);
  const [files, setFiles] = useState<PinnedFileDto[] | null | 'closed'>('closed');
  const [templates, setTemplates] = useState<TemplateDto[] | null | 'closed' | 'failed'>('closed');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewError, setPreviewError] = useState('');
  const [presets, setPresets] = useState<Preset[] | null>(null);
  const attach_input = useRef<HTMLInputElement>(null);

  const { stackIndex: i, stackCount: n } = props;
  const front = i === 0;

  // Escape closes every open window, keeping its draft; an inner popup that took it stops it.
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || m.minimised.peek()) return;
      if (preview) return;
      void m.close();
    };
    document.addEventListener('keydown', on_key);
    return () => document.removeEventListener('keydown', on_key);
  }, [preview]);

  const close_preview = () => {
    if (preview?.url) URL.revokeObjectURL(preview.url);
    setPreview(null);
  };
  const open_preview = async (a: AttachmentInput) => {
    setPreviewError('');
    const kind = preview_kind(a);
    try {
      if (kind === 'other') {
        await preview_attachment(a.filename, a.data_b64);
        return;
      }
      const bytes = bytes_of(a.data_b64);
      if (kind === 'text') {
        setPreview({ name: a.filename, kind, text: new TextDecoder('utf-8').decode(bytes).slice(0, 200_000) });
        return;
      }
      const type = kind === 'pdf' ? 'application/pdf' : a.mime || 'application/octet-stream';
      setPreview({ name: a.filename, kind, url: URL.createObjectURL(new Blob([bytes as BlobPart], { type })) });
    } catch (e) {
      setPreviewError(`Couldn't preview ${a.filename}: ${error_text(e).replace(/^Error:\s*/, '')}`);
    }
  };

  const add_files = async (list: File[]) => {
    const read = await Promise.all(list.map(read_file));
    m.attachments.value = [...m.attachments.peek(), ...read];
  };

  const toggle_files = async () => {
    if (files !== 'closed') return setFiles('closed');
    setFiles(null);
    try {
      setFiles(await list_pinned_files());
    } catch (e) {
      console.warn('TavenoMail: pinned files — ' + error_text(e));
      setFiles([]);
    }
  };
  const reload_files = async () => {
    try {
      setFiles(await list_pinned_files());
    } catch (e) {
      console.warn('TavenoMail: pinned files — ' + error_text(e));
    }
  };
  const toggle_templates = async () => {
    if (templates !== 'closed') return setTemplates('closed');
    setTemplates(null);
    try {
      setTemplates(await list_templates());
    } catch {
      setTemplates('failed');
    }
  };
  const use_template = (t: TemplateDto) => {
    if (m.subject.peek().trim() === '') m.subject.value = t.subject;
    const old = m.html.peek();
    m.html.value = template_html(t.body) + (old !== '' ? '<br>' + old : '');
    setTemplates('closed');
  };

  const accounts = props.accounts;
  if (!accounts.length)
    return (
      <section class="cw" role="dialog" aria-label="Compose" style={{ right: '0px', zIndex: 40 + n - i }}>
        <p class="cw-noacct">Connect an inbox before sending. Use “Add inbox” in Settings.</p>
        <button class="o-btn-ink" onClick={() => props.onClose()}>
          Close
        </button>
      </section>
    );

  const acct = accounts.find((a) => a.id === m.account_id.value) ?? accounts[0]!;
  const pos = accounts.indexOf(acct);
  const alias = m.alias.value ? props.aliases.find((a) => a.email === m.alias.value) : undefined;
  const from_text = alias ? `${alias.name || acct.name} · ${alias.email}` : `${acct.name} · ${acct.email}`;
  const title = m.is_reply ? 'Reply' : 'New message';
  const name = (m.is_reply ? 'Reply' : 'Compose') + (n > 1 ? ` (${n - i} of ${n})` : '');
  const cands = m.open_candidates();
  const unconfirmed = m.unconfirmed();
  const can_send = m.can_send();
  const held = m.images_shown.value ? 0 : held_count(m.html.value);
  // Until the person shows its images or asks to edit it, a received mail's quote is shown in a
  // frame of its own that loads nothing from outside, whatever the cleaning let through; the
  // editor holds only what the person writes.
  const quote = quote_apart(m);

  if (m.minimised.value)
    return (
      <div class="cw-bar" role="dialog" aria-label="Minimized message" style={{ right: `${24 + i * 352}px` }}>
        <button class="cw-bar-open" title="Restore draft" onClick={() => (m.minimised.value = false)}>
          <Icon name="edit" size={14} /> {m.subject.value.trim() || (m.is_reply ? 'Reply' : 'New message')}
        </button>
        <button class="cw-x" aria-label="Close, keeps your draft" title="Close, your draft is saved" onClick={() => void m.close()}>
          <Icon name="x" size={14} />
        </button>
      </div>
    );

  const recipients = (id: string, label: string, items: Signal<string[]>, placeholder: string) => (
    <>
      <label for={`rcpt-${id}`}>{label}</label>
      <RecipientInput
        items={items.value}
        onItems={(v) => (items.value = v)}
        placeholder={placeholder}
        fieldId={id}
        suggest={suggest}
        onMove={(a, f, t) => m.move(a, f, t)}
      />
    </>
  );
  const field = (id: string, label: string, items: Signal<string[]>, placeholder: string) => (
    <div class="cw-line">{recipients(id, label, items, placeholder)}</div>
  );
  const footer = m.gone.value ? 'Not saved' : m.saved.value ? 'Draft saved ✓' : 'Nothing sends without you';
  const individual = m.individual.value;

  const sheet = (
    <section
      class={'cw' + (front ? '' : ' behind') + (m.expanded.value ? ' expanded' : '')}
      role="dialog"
      aria-label={name}
      style={m.expanded.value ? { zIndex: 40 + n - i } : { right: `${i * 30}px`, zIndex: 40 + n - i }}
      onPointerDownCapture={() => {
        if (!front) props.onFocusPanel();
      }}
      onDragEnter={(e) => {
        if (chip_drag_running()) return;
        e.preventDefault();
        setDrag((d) => d + 1);
      }}
      onDragOver={(e) => {
        if (chip_drag_running()) return;
        e.preventDefault();
      }}
      onDragLeave={() => {
        if (chip_drag_running()) return;
        setDrag((d) => Math.max(0, d - 1));
      }}
      onDrop={(e) => {
        if (chip_drag_running()) return;
        e.preventDefault();
        setDrag(0);
        const dt = e.dataTransfer;
        let list = Array.from(dt?.files ?? []);
        if (!list.length) list = Array.from(dt?.items ?? []).flatMap((it) => (it.kind === 'file' && it.getAsFile() ? [it.getAsFile()!] : []));
        if (list.length) void add_files(list);
      }}
    >
      <header class="cw-head">
        <h2>{title}</h2>
        <div class="cw-head-btns">
          <button title="Minimize, keep this draft and re-read the email" aria-label="Minimize" onClick={() => (m.minimised.value = true)}>
            –
          </button>
          <button
            title={m.expanded.value ? 'Restore to the side' : 'Expand to full screen'}
            onClick={() => (m.expanded.value = !m.expanded.value)}
          >
            {m.expanded.value ? 'Restore' : 'Expand to full screen'}
          </button>
          <button class="cw-x" aria-label="Close, keeps your draft" title="Close, your draft is saved" onClick={() => void m.close()}>
            <Icon name="x" size={14} />
          </button>
        </div>
      </header>
      <div class="cw-body">
        <div class="cw-from">
          <button class="cw-from-btn" onClick={() => setFromOpen(!fromOpen)}>
            <span class="dot" style={{ background: account_colour(pos) }} /> {from_text} ▾
          </button>
          {fromOpen ? (
            <div class="cw-menu" role="menu">
              {accounts.map((a, k) => (
                <div key={a.id}>
                  <button
                    role="menuitem"
                    onClick={() => {
                      m.set_from(a.id, null);
                      setFromOpen(false);
                    }}
                  >
                    <span class="dot" style={{ background: account_colour(k) }} /> {a.name} · {a.email}
                  </button>
                  {props.aliases
                    .filter((al) => al.account_id === a.id)
                    .map((al) => (
                      <button
                        key={al.email}
                        role="menuitem"
                        onClick={() => {
                          m.set_from(a.id, al.email);
                          setFromOpen(false);
                        }}
                      >
                        {al.name || a.name} · {al.email} <span class="tag">alias</span>
                      </button>
                    ))}
                </div>
              ))}
            </div>
          ) : null}
        </div>
        {individual ? (
          <div class="cw-individual">
            ✦ Sending <b>individually</b> to {individual.length} {plural(individual.length, 'person', 'people')}. Each gets their own copy
            and sees only themselves. Write it once below.
          </div>
        ) : (
          <>
            <div class="cw-line">
              {recipients('to', 'To', m.to, 'name@example.com')}
              {cands.length ? (
                <button class="cw-small" title={'Also reply to: ' + cands.join(', ')} onClick={() => m.add_reply_all()}>
                  ↩↩ Reply all ({cands.length})
                </button>
              ) : null}
              {!m.show_cc.value ? (
                <button class="cw-small" onClick={() => (m.show_cc.value = true)}>
                  Cc
                </button>
              ) : null}
              {!m.show_bcc.value ? (
                <button class="cw-small" onClick={() => (m.show_bcc.value = true)}>
                  Bcc
                </button>
              ) : null}
            </div>
            {m.show_cc.value ? field('cc', 'Cc', m.cc, 'name@example.com') : null}
            {m.show_bcc.value ? field('bcc', 'Bcc', m.bcc, 'name@example.com, hidden from other recipients') : null}
          </>
        )}
        {m.choices.value.length ? (
          <div class="cw-confirm">
            <p>
              {m.choices.value.length} people match{m.choice_name.value ? ` “${m.choice_name.value}”` : ''}. Which one?
            </p>
            {m.choices.value.map((p) => (
              <button key={p.email} onClick={() => m.choose_person(p)}>
                <b>{p.name}</b> &lt;{p.email}&gt;
              </button>
            ))}
          </div>
        ) : unconfirmed.length ? (
          <div class="cw-confirm">
            <p>
              I matched {plural(unconfirmed.length, 'this recipient', 'these recipients')} from the name you gave. Please check{' '}
              {plural(unconfirmed.length, "it's the right person", "they're the right people")} before this goes out:
            </p>
            <ul>
              {unconfirmed.map((p) => (
                <li key={p.email}>
                  {p.name} &lt;{p.email}&gt;
                </li>
              ))}
            </ul>
            <button class="o-btn-ink" onClick={() => (m.resolved.value = [])}>
              Yes, that's right
            </button>
          </div>
        ) : m.unresolved.value ? (
          <div class="cw-confirm">
            I couldn't find an email for “{m.unresolved.value}” in your contacts. Add their address above before sending.
          </div>
        ) : null}
        <input class="cw-subject" placeholder="Subject" aria-label="Subject" value={m.subject.value} onInput={(e) => (m.subject.value = (e.target as HTMLInputElement).value)} />
        {held > 0 ? (
          <div class="cw-images">
            Images are hidden, so the sender cannot tell that you opened this.
            <button class="o-btn-line" onClick={() => (m.images_shown.value = true)}>
              Show images
            </button>
          </div>
        ) : null}
        <RichEditor
          value={quote ? quote.own : m.html.value}
          onValue={(v) => (m.html.value = quote ? v + quote.quote : v)}
          placeholder="Write your message, and format with the toolbar, add links, images…"
          showHeld={m.images_shown.value}
          tall={m.expanded.value}
        />
        {quote ? (
          <div class="cw-quote">
            <MailHtmlView html={quote.quote} banners={false} title="Quoted message" />
            {held === 0 ? (
              <button class="o-btn-line cw-quote-edit" onClick={() => (m.quote_open.value = true)}>
                Edit the quoted text
              </button>
            ) : null}
          </div>
        ) : null}
        {m.thread_text.value.trim() !== '' ? (
          <div class="cw-thread">
            <button title="See the email you're replying to while you review the draft" onClick={() => (m.unfolded.value = !m.unfolded.value)}>
              <Icon name="mail" size={14} /> {m.unfolded.value ? 'Hide' : 'Show'} the message you're replying to {m.unfolded.value ? '▲' : '▼'}
            </button>
            {m.unfolded.value ? <pre class="cw-thread-text">{m.thread_text.value}</pre> : null}
          </div>
        ) : null}
        {m.attachments.value.length ? (
          <div class="cw-chips">
            {m.attachments.value.map((a, k) => (
              <span class="cw-chip" key={a.filename + k}>
                <button class="cw-chip-name" title={`Preview ${a.filename}`} onClick={() => void open_preview(a)}>
                  <Icon name="file" size={13} /> {a.filename}
                </button>
                <span class="cw-chip-size">{size_text(decoded_size(a.data_b64))}</span>
                <button
                  title="Save to My files"
                  onClick={() =>
                    void pin_file(a.filename, a.mime, a.data_b64).then(
                      () => (files !== 'closed' ? reload_files() : undefined),
                      (e) => console.warn('TavenoMail: pin file — ' + error_text(e)),
                    )
                  }
                >
                  <Icon name="star" size={13} />
                </button>
                <button title="Remove" aria-label="Remove" onClick={() => (m.attachments.value = m.attachments.peek().filter((_, j) => j !== k))}>
                  <Icon name="x" size={12} />
                </button>
              </span>
            ))}
          </div>
        ) : null}
        {previewError ? <p class="cw-err">{previewError}</p> : null}
        <DraftRow m={m} />
        {m.gate_open.value ? (
          <div class="cw-gate" role="alert">
            <p>One moment: {unsupported_facts_warning(m.findings.value)}</p>
            <ul>
              {m.findings.value.map((f, k) => (
                <li key={k} class={f.severity}>
                  <b>{f.text}</b> {FINDING_LABELS[f.kind]}
                </li>
              ))}
            </ul>
            <button class="o-btn-line" onClick={() => m.close_gate()}>
              Let me check
            </button>
            <button class="o-btn-ink" onClick={() => m.send_anyway()}>
              Send anyway
            </button>
            <p class="muted">Nothing has been sent yet.</p>
          </div>
        ) : null}
        <ProofreadPanel body={m} />
        {m.status.value ? <p class={'cw-status ' + m.status.value.kind}>{m.status.value.text}</p> : null}
      </div>
      <footer class="cw-foot">
        <div class="cw-tools">
          <button title="Attach files, or drag files onto this panel" onClick={() => attach_input.current?.click()}>
            <Icon name="paperclip" size={14} /> Attach
          </button>
          <ProofreadButtons body={m} />
          <input
            ref={attach_input}
            type="file"
            multiple
            hidden
            data-role="attach"
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              const list = Array.from(input.files ?? []);
              input.value = '';
              if (list.length) void add_files(list);
            }}
          />
          <span class="cw-pop">
            <button title="Attach a file you've pinned to your library" onClick={() => void toggle_files()}>
              <Icon name="star" size={14} /> My files
            </button>
            {files !== 'closed' ? (
              <div class="cw-menu up" role="menu">
                {files == null ? (
                  <p>Loading…</p>
                ) : !files.length ? (
                  <p>No pinned files yet. Attach a file, then click ★ on its chip to keep it here.</p>
                ) : (
                  files.map((f) => (
                    <div class="cw-file" key={f.id}>
                      <button
                        role="menuitem"
                        onClick={() =>
                          void get_pinned_file(f.id).then(
                            (a) => {
                              m.attachments.value = [...m.attachments.peek(), { filename: a.filename, mime: a.mime, data_b64: a.data_b64 }];
                              setFiles('closed');
                            },
                            (e) => console.warn('TavenoMail: pinned file — ' + error_text(e)),
                          )
                        }
                      >
                        {f.filename} <span class="muted">{size_text(f.size)}</span>
                        {f.added_by === 'ai' ? <span class="muted"> · Added by AI</span> : null}
                      </button>
                      <button
                        title="Remove from My files"
                        aria-label="Remove from My files"
                        onClick={() =>
                          void unpin_file(f.id).then(
                            () => setFiles((cur) => (Array.isArray(cur) ? cur.filter((x) => x.id !== f.id) : cur)),
                            (e) => console.warn('TavenoMail: unpin file — ' + error_text(e)),
                          )
                        }
                      >
                        <Icon name="x" size={12} />
                      </button>
                    </div>
                  ))
                )}
              </div>
            ) : null}
          </span>
          <span class="cw-pop">
            <button title="Insert a template you built on the Notes → Templates page" onClick={() => void toggle_templates()}>
              <Icon name="notebook" size={14} /> Template
            </button>
            {templates !== 'closed' ? (
              <div class="cw-menu up" role="menu">
                {templates == null ? (
                  <p>Loading your notes…</p>
                ) : templates === 'failed' ? (
                  <p>Couldn't load your templates.</p>
                ) : !templates.length ? (
                  <p>No templates yet. Build them on the Notes → Templates page.</p>
                ) : (
                  templates.map((t) => (
                    <button role="menuitem" key={t.id} onClick={() => use_template(t)}>
                      {t.name}
                    </button>
                  ))
                )}
              </div>
            ) : null}
          </span>
          <button class="cw-discard" title="Discard this draft" onClick={() => void m.discard()}>
            Discard
          </button>
        </div>
        <div class="cw-send">
          <span class="cw-saved">{m.att_loading.value ? 'Fetching the attachments…' : footer}</span>
          <button class="o-btn-ink cw-send-btn" disabled={!can_send} onClick={() => m.send()}>
            <Icon name="send" size={14} /> {m.busy.value ? 'Sending…' : 'Send'}
          </button>
          <span class="cw-pop">
            <button
              class="cw-sched"
              title="Schedule send"
              aria-label="Schedule send"
              disabled={!can_send || individual != null}
              onClick={() => {
                if (!presets) setPresets(schedule_presets(clock().now()));
                m.schedule_open.value = !m.schedule_open.peek();
              }}
            >
              <Icon name="clock" size={14} />
            </button>
            {m.schedule_open.value ? (
              <div class="cw-menu up right" role="menu" aria-label="Send later">
                <p class="cw-menu-h">Send later</p>
                {(presets ?? schedule_presets(clock().now()))
                  .filter((p) => p.at_ms > clock().now())
                  .map((p) => (
                    <button role="menuitem" key={p.label} onClick={() => m.schedule_at(p.at_ms)}>
                      {p.label} <span class="muted">{preset_time(p.at_ms)}</span>
                    </button>
                  ))}
                <div class="cw-custom">
                  <input
                    type="datetime-local"
                    aria-label="Custom send time"
                    value={m.custom_time.value}
                    onInput={(e) => (m.custom_time.value = (e.target as HTMLInputElement).value)}
                  />
                  <button disabled={m.custom_time.value === ''} onClick={() => m.schedule_custom()}>
                    Schedule
                  </button>
                </div>
              </div>
            ) : null}
          </span>
        </div>
      </footer>
      {drag > 0 ? <div class="cw-drop">Drop files to attach</div> : null}
      {preview ? (
        <div
          class="cw-preview-back"
          onClick={(e) => {
            if (e.target === e.currentTarget) close_preview();
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              close_preview();
            }
          }}
        >
          <div class="cw-preview" role="dialog" aria-label={preview.name} tabIndex={-1} ref={(el) => el?.focus()}>
            <header>
              <b>{preview.name}</b>
              <span class="muted">Preview only. This is the file that will be sent.</span>
              <button onClick={close_preview}>Close preview</button>
            </header>
            {preview.kind === 'image' ? <img src={preview.url} alt={preview.name} /> : null}
            {preview.kind === 'pdf' ? <iframe class="cw-pdf" src={preview.url} title={preview.name} /> : null}
            {preview.kind === 'text' ? <pre>{preview.text}</pre> : null}
          </div>
        </div>
      ) : null}
    </section>
  );
  return m.expanded.value ? <div class="cw-backdrop">{sheet}</div> : sheet;
}
