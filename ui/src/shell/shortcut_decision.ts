// Which keyboard shortcut a key press means. No DOM: the caller describes the key and the screen.

export interface KeyInput {
  key: string;
  ctrl: boolean;
  meta: boolean;
  alt: boolean;
  /** Focus in a text input, a text area or an editable element. */
  in_field: boolean;
}

export interface ShortcutContext {
  compose_open: boolean;
  dialog_open: boolean;
  view: string;
  search_open: boolean;
  reader_wide: boolean;
  folder_or_filter: boolean;
  /** The list's selected id has a message record. */
  selected: { seen: boolean; flagged: boolean } | null;
}

export type ShortcutAction =
  | 'ask'
  | 'compose'
  | 'open_search'
  | 'reply'
  | 'mark_read'
  | 'mark_unread'
  | 'star'
  | 'unstar'
  | 'delete'
  | 'next'
  | 'previous'
  | 'go_inbox'
  | 'close_search'
  | 'leave_reader_wide'
  | 'close_folder';

export interface ShortcutDecision {
  action: ShortcutAction | null;
  prevent: boolean;
}

const NONE: ShortcutDecision = { action: null, prevent: false };
const act = (action: ShortcutAction, prevent = true): ShortcutDecision => ({ action, prevent });

export function decide_shortcut(k: KeyInput, s: ShortcutContext): ShortcutDecision {
  if ((k.ctrl || k.meta) && (k.key === 'k' || k.key === 'K')) return act('ask');
  if (k.ctrl || k.meta || k.alt || s.compose_open || s.dialog_open || s.view === 'moxel') return NONE;
  if (k.in_field) return k.key === 'Escape' && s.search_open ? act('close_search', false) : NONE;
  const sel = s.selected;
  switch (k.key) {
    case 'c':
      return act('compose');
    case '/':
      return act('open_search');
    case 'r':
      return sel ? act('reply') : NONE;
    case 'u':
      return sel ? act(sel.seen ? 'mark_unread' : 'mark_read') : NONE;
    case 's':
      return sel ? act(sel.flagged ? 'unstar' : 'star') : NONE;
    case '#':
    case 'Delete':
      return sel ? act('delete') : NONE;
    case 'j':
      return act('next');
    case 'k':
      return act('previous');
    case 'g':
      return act('go_inbox');
    case 'Escape':
      if (s.search_open) return act('close_search', false);
      if (s.reader_wide) return act('leave_reader_wide', false);
      if (s.folder_or_filter) return act('close_folder', false);
      return NONE;
  }
  return NONE;
}

/** The row to open after stepping: clamped to the list; null for an empty list. */
export function step_index(ids: readonly number[], selected: number | null, delta: number): number | null {
  if (ids.length === 0) return null;
  const at = selected == null ? -1 : ids.indexOf(selected);
  const from = at < 0 ? 0 : at;
  return ids[Math.min(ids.length - 1, Math.max(0, from + delta))] ?? null;
}
