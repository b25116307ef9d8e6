// The Notes view: Joplin notebooks and a Markdown editor, email templates, and pinned files.
import { useRef } from 'preact/hooks';
import { short_time } from '../../lib/time_format';
import { clock } from '../../lib/clock';
import { file_size } from './texts';
import {
  add_files,
  choose_folder,
  connect,
  disconnect,
  edit_note,
  edit_template,
  joplin_load,
  new_note,
  notes,
  open_note,
  open_tab,
  reconnect,
  remove_file,
  remove_template,
  save_note,
  store_template,
  type NotesTab,
} from './ops';
import { Icon } from '../../shell/icons';

const TABS: [NotesTab, string][] = [
  ['notes', 'Notes'],
  ['templates', 'Templates'],
  ['files', 'Files'],
];

export function NotesView() {
  const tab = notes.tab.value;
  return (
    <div class="ws-view notes-view" data-screen="NotesView">
      <div class="ws-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} class={'ws-tab' + (tab === id ? ' on' : '')} onClick={() => open_tab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'notes' ? <NotesTabView /> : tab === 'templates' ? <TemplatesTab /> : <FilesTab />}
    </div>
  );
}

function ConnectCard() {
  const n = notes;
  return (
    <div class="notes-connect">
      <h1>Notes</h1>
      <p class="ws-lead">
        Connect Joplin to keep your notes here and on your phone, in sync. Your notes stay on your machine, TavenoDesk talks to Joplin
        locally, nothing goes to a server.
      </p>
      <div class="ws-card">
        <ol>
          <li>
            Install <b>Joplin desktop</b> on this PC and turn on sync (Joplin Cloud or Dropbox) so it shares notes with your phone.
          </li>
          <li>
            In Joplin: <b>Tools → Options → Web Clipper → Enable</b>.
          </li>
          <li>
            Copy the <b>authorization token</b> shown there and paste it below.
          </li>
        </ol>
        <input
          aria-label="Joplin Web Clipper token"
          placeholder="Joplin Web Clipper token"
          value={n.token.value}
          onInput={(e) => (n.token.value = e.currentTarget.value)}
        />
        <input
          type="number"
          title="Port (default 41184)"
          aria-label="Port (default 41184)"
          value={n.port.value}
          onInput={(e) => (n.port.value = Number(e.currentTarget.value) || 41184)}
        />
        <button class="o-btn-ink" disabled={n.connecting.value || !n.token.value.trim()} onClick={() => void connect()}>
          {n.connecting.value ? 'Connecting…' : 'Connect'}
        </button>
        {n.error.value ? <p class="ws-error">{n.error.value}</p> : null}
      </div>
    </div>
  );
}

function NotesTabView() {
  const n = notes;
  if (!n.connected.value) return <ConnectCard />;
  const open = n.open.value;
  const list = n.notes.value;
  return (
    <div class="notes-main">
      <div class="notes-head">
        <select aria-label="Notebook" value={n.folder_id.value} onChange={(e) => choose_folder(e.currentTarget.value)}>
          <option value="">All notebooks</option>
          {n.folders.value.map((f) => (
            <option key={f.id} value={f.id}>
              {f.title}
            </option>
          ))}
        </select>
        <button class="o-btn-line" onClick={new_note}>
          <Icon name="plus" size={14} /> New note
        </button>
        <button class="o-btn-line" title="Disconnect Joplin" onClick={() => void disconnect()}>
          Disconnect
        </button>
      </div>
      {n.error.value ? (
        <div class="ws-errorbar" role="alert">
          <span>{n.error.value}</span>
          <button class="link-btn" onClick={reconnect}>
            Reconnect
          </button>
          <button class="link-btn" disabled={n.loading.value} onClick={() => void joplin_load()}>
            {n.loading.value ? 'Retrying…' : 'Retry'}
          </button>
        </div>
      ) : null}
      <div class="notes-body">
        <div class="notes-list">
          {list.length === 0 ? (
            <p class="ws-empty">{n.loading.value ? 'Loading…' : 'No notes yet. Make one with + New note.'}</p>
          ) : (
            list.map((note) => (
              <button
                key={note.id}
                class={'notes-row' + (open?.id === note.id ? ' on' : '')}
                onClick={() => void open_note(note.id)}
              >
                <span class="notes-row-title">{note.title || '(untitled)'}</span>
                <span class="notes-row-time">{short_time(Math.floor(note.updated_time / 1000), clock().now())}</span>
              </button>
            ))
          )}
        </div>
        <div class="notes-editor">
          {open ? (
            <>
              <input
                aria-label="Title"
                placeholder="Title"
                value={n.title.value}
                onInput={(e) => edit_note('title', e.currentTarget.value)}
              />
              <textarea
                aria-label="Note"
                placeholder="Write in Markdown…"
                value={n.body.value}
                onInput={(e) => edit_note('body', e.currentTarget.value)}
              />
              <div class="notes-save">
                <button class="o-btn-ink" disabled={!n.dirty.value || n.saving.value} onClick={() => void save_note()}>
                  {n.saving.value ? 'Saving…' : 'Save'}
                </button>
                {n.dirty.value ? <span class="notes-dirty">Unsaved changes</span> : null}
              </div>
            </>
          ) : (
            <p class="ws-empty">Pick a note on the left, or make a new one with + New note.</p>
          )}
        </div>
      </div>
    </div>
  );
}

function TemplatesTab() {
  const n = notes;
  const f = n.template.value;
  const set = (p: Partial<typeof f>) => (n.template.value = { ...n.template.value, ...p });
  return (
    <div class="tpl-main">
      <p class="ws-lead">
        Build reusable email templates: a pitch, a follow-up, a price note. Insert any of them into a message with the <b>Template</b>{' '}
        button in the compose window.
      </p>
      <div class="tpl-body">
        <div class="tpl-list">
          <button class="o-btn-line" onClick={() => edit_template(null)}>
            <Icon name="plus" size={14} /> New template
          </button>
          {n.templates.value.length === 0 ? (
            <p class="ws-empty">No templates yet. Create one on the right.</p>
          ) : (
            n.templates.value.map((t) => (
              <button key={t.id} class={'tpl-row' + (f.id === t.id ? ' on' : '')} onClick={() => edit_template(t)}>
                <span class="tpl-name">{t.name}</span>
                <span class="tpl-subject">{t.subject || 'No subject'}</span>
              </button>
            ))
          )}
        </div>
        <div class="tpl-form">
          <input
            aria-label="Template name"
            placeholder="Template name (e.g. UK intro)"
            value={f.name}
            onInput={(e) => set({ name: e.currentTarget.value })}
          />
          <input aria-label="Subject" placeholder="Subject (optional)" value={f.subject} onInput={(e) => set({ subject: e.currentTarget.value })} />
          <textarea
            aria-label="Template body"
            placeholder="Write the template body. This is inserted into your message."
            value={f.body}
            onInput={(e) => set({ body: e.currentTarget.value })}
          />
          <div class="tpl-actions">
            <button class="o-btn-ink" disabled={!f.name.trim()} onClick={() => void store_template()}>
              {f.id == null ? 'Create template' : 'Save template'}
            </button>
            {f.id != null ? (
              <button class="o-btn-line" onClick={() => void remove_template(f.id!)}>
                Delete
              </button>
            ) : null}
          </div>
        </div>
      </div>
    </div>
  );
}

function FilesTab() {
  const n = notes;
  const input = useRef<HTMLInputElement>(null);
  return (
    <div class="files-main">
      <p class="ws-lead">
        Pin the files you send often (your deck, price-list, brochure) then attach any of them in one click from the compose window (
        <b>My files</b>).
      </p>
      <input
        ref={input}
        type="file"
        multiple
        hidden
        data-testid="pin-input"
        onChange={(e) => {
          const el = e.currentTarget;
          const chosen = Array.from(el.files ?? []);
          el.value = '';
          if (chosen.length) void add_files(chosen);
        }}
      />
      <button class="o-btn-ink" onClick={() => input.current?.click()}>
        <Icon name="plus" size={14} /> Add files
      </button>
      {n.files.value.length === 0 ? (
        <p class="ws-empty">No pinned files yet. Add one above, or click ★ on an attachment in compose.</p>
      ) : (
        <div class="files-grid">
          {n.files.value.map((f) => (
            <div key={f.id} class="file-card">
              <span class="file-icon" aria-hidden="true">
                <Icon name="file" size={20} />
              </span>
              <span class="file-name">{f.filename}</span>
              <span class="file-size">
                {file_size(f.size)}
                {f.added_by === 'ai' ? ' · Added by AI' : ''}
              </span>
              <button class="icon-btn" title="Remove" aria-label="Remove from My files" onClick={() => void remove_file(f.id)}>
                ×
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
