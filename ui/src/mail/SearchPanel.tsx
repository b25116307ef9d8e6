// The search box with its scope, hints and the deep search; the filter bar under it.
import { useEffect, useRef } from 'preact/hooks';
import { shell } from '../shell/state';
import { any_filter, NO_FILTERS, type ListFilters, type When } from './filters';
import {
  close_search,
  load_more_results,
  run_deep_search,
  set_direction,
  set_query,
  toggle_whole_word,
} from './search_ops';
import { mail, type Direction } from './state';
import { search_hint, show_next_text } from './texts';
import { Icon } from '../shell/icons';

const DIRECTIONS: [Direction, string][] = [
  ['all', 'Everything'],
  ['received', 'Received'],
  ['sent', 'Sent'],
];

export function SearchPanel() {
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body) box.current?.focus();
  }, []);
  const q = mail.query.value;
  const shown = mail.results.value?.length ?? 0;
  const total = mail.total.value;
  const more = mail.results.value != null && total > shown;
  return (
    <div class="search-panel">
      <input
        ref={box}
        class="search-box"
        type="search"
        placeholder="Search by sender, recipient, subject, or text…"
        value={q}
        onInput={(e) => set_query((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void run_deep_search();
          else if (e.key === 'Escape') close_search();
        }}
      />
      {q.trim() ? (
        <>
          <div class="search-scope" role="group" aria-label="Narrow the search">
            {DIRECTIONS.map(([d, label]) => (
              <button key={d} class="chip" aria-pressed={mail.direction.value === d} onClick={() => set_direction(d)}>
                {label}
              </button>
            ))}
            <span class="gap" />
            <button
              class="chip"
              aria-pressed={mail.whole_word.value}
              title="Only whole words: 'rose' will not match Rosen or Rosemary"
              onClick={toggle_whole_word}
            >
              Whole word
            </button>
          </div>
          <div class="search-hint">
            <span class="hint-text">
              {mail.search_note.value
                ? mail.search_note.value
                : mail.deep_text.value
                ? mail.deep_text.value
                : more
                  ? search_hint(shown, total)
                  : "Only searching what's synced here. Missing something?"}
            </span>
            {more ? (
              <button class="o-btn-line" disabled={mail.loading_more_results.value} onClick={() => void load_more_results()}>
                {mail.loading_more_results.value ? 'Loading…' : show_next_text(shown, total)}
              </button>
            ) : null}
            <button
              class="o-btn-line"
              disabled={mail.deep_running.value || Boolean(mail.search_note.value)}
              onClick={() => void run_deep_search()}
            >
              <Icon name="search" size={14} /> {mail.deep_running.value ? 'Digging through every folder…' : 'Search all my mailboxes'}
            </button>
          </div>
          {mail.deep_running.value ? <div class="progress" /> : null}
        </>
      ) : null}
    </div>
  );
}

const WHEN: [When, string][] = [
  ['', 'Any time'],
  ['24h', 'Last 24 hours'],
  ['7d', 'Last 7 days'],
  ['30d', 'Last 30 days'],
  ['o30', 'Older than 30 days'],
  ['o90', 'Older than 90 days'],
];

export function FilterBar() {
  const f = mail.filters.value;
  const set = (next: Partial<ListFilters>) => (mail.filters.value = { ...f, ...next });
  const chip = (key: 'unread' | 'attach' | 'star' | 'needsReply', label: string, title?: string) => (
    <button class="chip" aria-pressed={f[key]} title={title} onClick={() => set({ [key]: !f[key] })}>
      {label}
    </button>
  );
  return (
    <div class="filter-bar">
      <span class="fb-label">Filter</span>
      {chip('unread', 'Unread')}
      {chip('attach', 'Has attachment', 'Emails that carry a file, replaces the old Documents view')}
      {chip('star', 'Starred')}
      {chip('needsReply', 'Needs reply', 'Not yet replied to')}
      <input
        class="fb-person"
        placeholder="From / to someone…"
        value={f.person}
        onInput={(e) => set({ person: (e.target as HTMLInputElement).value })}
      />
      <select title="Filter by date" value={f.when} onChange={(e) => set({ when: (e.target as HTMLSelectElement).value as When })}>
        {WHEN.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
      <select
        title="Filter by inbox"
        value={f.account == null ? '' : String(f.account)}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          set({ account: v === '' ? null : Number(v) });
        }}
      >
        <option value="">All inboxes</option>
        {shell.accounts.value.map((a) => (
          <option key={a.id} value={String(a.id)}>
            {a.name}
          </option>
        ))}
      </select>
      {any_filter(f) ? (
        <button class="o-btn-line" onClick={() => (mail.filters.value = NO_FILTERS)}>
          Clear all
        </button>
      ) : null}
    </div>
  );
}
