// The signatures of the settings' Accounts tab: one form to write or edit a signature, and the
// list of the user's signatures per account and language.
import { useState } from 'preact/hooks';
import { delete_signature, save_signature } from '../bridge/commands';
import { error_text } from '../bridge/invoke';
import type { SaveSignature } from '../bridge/records';
import { clean_signature_preview } from '../sanitize';
import { shell } from '../shell/state';
import { compose, load_signatures } from './host';
import { RichEditor } from './RichEditor';

const EMPTY: SaveSignature = { id: null, account_id: null, lang: 'en', name: '', html: '' };
const LANGS: [string, string][] = [
  ['en', 'English'],
  ['fr', 'Français'],
  ['ar', 'العربية'],
];
const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: ${what} — ${error_text(e)}`);

export function SignaturesSection() {
  const [form, setForm] = useState<SaveSignature>(EMPTY);
  // A new key gives the editor the form's HTML when another signature is loaded into it.
  const [edition, setEdition] = useState(0);
  const accounts = shell.accounts.value;
  const list = compose.signatures.value;
  const load = (f: SaveSignature) => {
    setForm(f);
    setEdition((n) => n + 1);
  };

  const save = async () => {
    if (form.name.trim() === '' && form.html.trim() === '') return;
    try {
      await save_signature(form);
    } catch (e) {
      warn('save signature')(e);
      return;
    }
    await load_signatures();
    load(EMPTY);
  };
  const remove = async (id: number) => {
    try {
      await delete_signature(id);
    } catch (e) {
      warn('delete signature')(e);
      return;
    }
    await load_signatures();
    if (form.id === id) load(EMPTY);
  };
  const account_name = (id: number | null) => (id == null ? 'All accounts' : (accounts.find((a) => a.id === id)?.name ?? '—'));

  return (
    <section class="set-section">
      <h2 class="o-seclabel">Signatures</h2>
      <div class="sig-card">
        <div class="sig-row">
          <select
            aria-label="Account"
            value={form.account_id == null ? '' : String(form.account_id)}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              setForm({ ...form, account_id: v === '' ? null : Number(v) });
            }}
          >
            <option value="">All accounts</option>
            {accounts.map((a) => (
              <option key={a.id} value={String(a.id)}>
                {a.name}
              </option>
            ))}
          </select>
          <select aria-label="Language" value={form.lang} onChange={(e) => setForm({ ...form, lang: (e.target as HTMLSelectElement).value })}>
            {LANGS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
          <input
            class="o-input"
            placeholder="Signature name (e.g. Work)"
            value={form.name}
            onInput={(e) => setForm({ ...form, name: (e.target as HTMLInputElement).value })}
          />
        </div>
        <RichEditor
          key={edition}
          value={form.html}
          onValue={(html) => setForm((f) => ({ ...f, html }))}
          placeholder="Type your signature, format it with the toolbar, and add your logo…"
        />
        {form.html !== '' ? (
          <div>
            <div class="o-seclabel">Preview</div>
            <div class="sig-preview" dangerouslySetInnerHTML={{ __html: clean_signature_preview(form.html) }} />
          </div>
        ) : null}
        <div class="sig-row">
          {form.id != null ? (
            <button class="o-btn-line" onClick={() => load(EMPTY)}>
              New instead
            </button>
          ) : null}
          <button class="o-btn-ink" onClick={() => void save()}>
            {form.id != null ? 'Update signature' : 'Add signature'}
          </button>
        </div>
      </div>
      {list.length ? (
        list.map((sig) => (
          <div class="sig-item" key={sig.id}>
            <div>
              <div>
                <b>{sig.name || '(untitled)'}</b> <span class="tag">{(sig.lang || 'en').toUpperCase()}</span>
              </div>
              <div class="muted">
                {account_name(sig.account_id)} · {sig.html.replace(/<[^>]*>/g, ' ').slice(0, 60)}
              </div>
            </div>
            <div class="sig-row">
              <button class="o-btn-line" onClick={() => load({ id: sig.id, account_id: sig.account_id, lang: sig.lang || 'en', name: sig.name, html: sig.html })}>
                Edit
              </button>
              <button class="o-btn-line" onClick={() => void remove(sig.id)}>
                Delete
              </button>
            </div>
          </div>
        ))
      ) : (
        <p class="muted">
          No signatures yet. Use the form above to create per-account, per-language signatures. {shell.agent_name.value} signs replies in
          the language of the incoming email.
        </p>
      )}
    </section>
  );
}
