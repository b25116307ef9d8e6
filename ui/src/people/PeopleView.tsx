// The people view: the people the user corresponds with, with quick actions per person, and the
// contact lists with their members.
import { useEffect } from 'preact/hooks';
import type { PersonDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { Icon } from '../shell/icons';
import { seams } from '../shell/seams';
import { shell } from '../shell/state';
import {
  add_member_by_hand,
  add_person_to_list,
  choose_tab,
  compose_to_person,
  create_new_list,
  email_list,
  hide_from_people,
  import_pasted,
  load_people,
  people_view,
  remove_list,
  remove_member,
  select_list,
  set_people_query,
  toggle_person_menu,
  view_their_mail,
} from './people_ops';
import { list_count_text, person_count_line, person_initials } from './rules';
import '../styles/views.css';

const value_of = (e: Event) => (e.target as HTMLInputElement | HTMLTextAreaElement).value;

async function summarise(p: PersonDto): Promise<void> {
  const run = seams.catch_up_with;
  const v = people_view;
  if (!run || v.summarising.value) return;
  v.summarising.value = p.email;
  try {
    await run(p.email, p.name || p.email);
  } finally {
    v.summarising.value = null;
  }
}

function PersonMenu({ p }: { p: PersonDto }) {
  const lists = people_view.lists.value;
  return (
    <div class="menu person-menu" role="menu">
      {lists.length ? (
        lists.map((l) => (
          <button key={l.id} role="menuitem" onClick={() => void add_person_to_list(l.id, p.email, p.name)}>
            {l.name}
          </button>
        ))
      ) : (
        <p class="menu-note">No lists yet. Make one in the Lists &amp; groups tab.</p>
      )}
    </div>
  );
}

function PersonCard({ p, now }: { p: PersonDto; now: number }) {
  const v = people_view;
  const agent = shell.agent_name.value;
  const busy = v.summarising.value === p.email;
  return (
    <div class="o-card person-card" data-email={p.email}>
      <div class="person-head">
        <span class="avatar">{person_initials(p.name, p.email)}</span>
        <div class="person-who">
          <div class="person-name">{p.name || p.email}</div>
          <div class="person-email">{p.email}</div>
          <div class="person-count">{person_count_line(p.count, p.last_ts, now)}</div>
        </div>
      </div>
      <div class="person-actions">
        {seams.catch_up_with ? (
          <button
            class="o-btn-line"
            title={`Summarize your relationship with ${agent}`}
            disabled={busy}
            onClick={() => void summarise(p)}
          >
            {busy ? <span class="spinner" aria-hidden="true" /> : <Icon name="sparkles" size={14} />} Summarize relationship
          </button>
        ) : null}
        <button class="o-btn-line" title={`Compose to ${p.email}`} onClick={() => void compose_to_person(p.email)}>
          Compose
        </button>
        <button class="o-btn-line" onClick={() => void view_their_mail(p.email)}>
          View their mail
        </button>
        <span class="person-menu-wrap">
          <button
            class="o-btn-line"
            title="Add to a list"
            aria-label="Add to a list"
            aria-haspopup="menu"
            aria-expanded={v.menu.value === p.email}
            onClick={() => toggle_person_menu(p.email)}
          >
            <Icon name="plus" size={14} />
          </button>
          {v.menu.value === p.email ? <PersonMenu p={p} /> : null}
        </span>
        <button
          class="o-btn-line person-hide"
          title="Not a contact. Remove from People"
          aria-label="Not a contact"
          onClick={() => void hide_from_people(p)}
        >
          ✕
        </button>
      </div>
    </div>
  );
}

function PeopleTab() {
  const v = people_view;
  const rows = v.rows.value;
  const query = v.query.value;
  const now = clock().now();
  return (
    <div class="people-tab">
      <p class="set-hint">
        The people you actually correspond with, built from your inbox and sent mail, deduped, and most active first. No-reply and
        newsletter senders are filtered out; hit <b>✕</b> on anyone else that isn't a real contact (a company or mailing list) to
        remove them.
      </p>
      <input
        class="set-input people-search"
        type="search"
        placeholder="Search people…"
        aria-label="Search people"
        value={query}
        onInput={(e) => set_people_query(value_of(e))}
      />
      {v.loading.value && !rows.length ? (
        <p class="view-note">Loading…</p>
      ) : !rows.length ? (
        <p class="view-note">{query.trim() ? `No people found for “${query}”.` : 'No people found yet.'}</p>
      ) : (
        <div class="people-grid">
          {rows.map((p) => (
            <PersonCard key={p.email} p={p} now={now} />
          ))}
        </div>
      )}
    </div>
  );
}

function ListDetail() {
  const v = people_view;
  const id = v.selected.value;
  if (id == null) return <p class="view-note">Pick a list to see and edit its members.</p>;
  const list = v.lists.value.find((l) => l.id === id);
  const members = v.members.value;
  const open = v.import_open.value;
  return (
    <div class="list-detail">
      <div class="list-detail-head">
        <h2 class="list-title">{list?.name || 'List'}</h2>
        <button class="o-btn-ink" onClick={() => void email_list(false)}>
          Email this list
        </button>
        <button class="o-btn-line" title="Send each person their own separate copy" onClick={() => void email_list(true)}>
          Email individually
        </button>
        <button class="o-btn-line danger" onClick={() => void remove_list(id)}>
          Delete
        </button>
      </div>
      <div class="list-add">
        <input
          class="set-input"
          placeholder="Name (optional)"
          aria-label="Name (optional)"
          value={v.new_name.value}
          onInput={(e) => (v.new_name.value = value_of(e))}
        />
        <input
          class="set-input"
          type="email"
          placeholder="buyer@shop.example"
          aria-label="Email address"
          value={v.new_email.value}
          onInput={(e) => (v.new_email.value = value_of(e))}
          onKeyDown={(e) => e.key === 'Enter' && void add_member_by_hand()}
        />
        <button class="o-btn-line" disabled={!v.new_email.value.trim()} onClick={() => void add_member_by_hand()}>
          Add
        </button>
        <button class="o-btn-line" onClick={() => (v.import_open.value = !open)}>
          {open ? 'Close' : 'Import many'}
        </button>
      </div>
      {open ? (
        <div class="list-import">
          <textarea
            class="set-input"
            rows={5}
            aria-label="Contacts to import"
            placeholder={'Ann Baker <ann@deli.example>\norders@grocer.example\nbuying@market.example'}
            value={v.import_text.value}
            onInput={(e) => (v.import_text.value = value_of(e))}
          />
          <p class="set-hint">One per line (or comma-separated). Duplicates are skipped automatically.</p>
          <button
            class="o-btn-ink"
            disabled={v.importing.value || !v.import_text.value.trim()}
            onClick={() => void import_pasted()}
          >
            {v.importing.value ? 'Importing…' : 'Import contacts'}
          </button>
        </div>
      ) : null}
      {members.length ? (
        <div class="list-members">
          {members.map((m) => (
            <div class="list-member" key={m.email}>
              <div class="list-member-who">
                <div class="person-name">{m.name || m.email}</div>
                {m.name ? <div class="person-email">{m.email}</div> : null}
              </div>
              <button class="o-btn-line" title="Remove from list" aria-label="Remove from list" onClick={() => void remove_member(m.email)}>
                ✕
              </button>
            </div>
          ))}
        </div>
      ) : (
        <p class="view-note">No one in this list yet. Add someone above, or use + on the People tab.</p>
      )}
    </div>
  );
}

function ListsTab() {
  const v = people_view;
  const lists = v.lists.value;
  return (
    <div class="lists-tab">
      <p class="set-hint">
        Group the people you email into named lists (a sales list, a wholesale list, a UK list) to send to many at once. Add people
        here or with the + on the People tab.
      </p>
      <div class="list-new">
        <input
          class="set-input"
          placeholder="New list name…"
          aria-label="New list name"
          value={v.new_list.value}
          onInput={(e) => (v.new_list.value = value_of(e))}
          onKeyDown={(e) => e.key === 'Enter' && void create_new_list()}
        />
        <button class="o-btn-ink" disabled={!v.new_list.value.trim()} onClick={() => void create_new_list()}>
          Create list
        </button>
      </div>
      {!lists.length ? (
        <p class="view-note">No lists yet. Create one above, then add people from the People tab or here.</p>
      ) : (
        <div class="lists-split">
          <div class="lists-column">
            {lists.map((l) => (
              <button
                key={l.id}
                class={'list-pick' + (v.selected.value === l.id ? ' selected' : '')}
                aria-pressed={v.selected.value === l.id}
                onClick={() => void select_list(l.id)}
              >
                <span class="list-pick-name">{l.name}</span>
                <span class="list-pick-count">{list_count_text(l.count)}</span>
              </button>
            ))}
          </div>
          <ListDetail />
        </div>
      )}
    </div>
  );
}

export function PeopleView() {
  const v = people_view;
  useEffect(() => void load_people(), []);
  const tab = v.tab.value;
  return (
    <div class="o-page people-view" data-screen="PeopleView">
      <h1 class="o-h2">People</h1>
      <div class="tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'people'} class={'tab' + (tab === 'people' ? ' active' : '')} onClick={() => choose_tab('people')}>
          People
        </button>
        <button role="tab" aria-selected={tab === 'lists'} class={'tab' + (tab === 'lists' ? ' active' : '')} onClick={() => choose_tab('lists')}>
          Lists &amp; groups
        </button>
      </div>
      <div class="tab-body" role="tabpanel">{tab === 'people' ? <PeopleTab /> : <ListsTab />}</div>
    </div>
  );
}
