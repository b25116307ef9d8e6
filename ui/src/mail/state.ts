// The mail screens' own state, as signals. The message cache, the selection and the lists'
// id order for j/k live in the shell's state, which other screens read too.
import { signal } from '@preact/signals';
import type { MessageDto, SnoozedDto } from '../bridge/records';
import { NO_FILTERS, PAGE, type ListFilters } from './filters';

export type Direction = 'all' | 'received' | 'sent';
export interface FollowupDetail {
  account: string;
  quietDays: number;
  preview: string | null;
}
export interface RowMenu {
  x: number;
  y: number;
  id: number;
}

function make_mail_state() {
  return {
    // lists, as message ids in the backend's order; the inbox is null until first read
    inbox_ids: signal<number[] | null>(null),
    todo_ids: signal<number[]>([]),
    sent_ids: signal<number[]>([]),
    spam_ids: signal<number[]>([]),
    folder_ids: signal<number[]>([]),
    followup_ids: signal<number[]>([]),
    followup_details: signal<Record<number, FollowupDetail>>({}),
    followups_loading: signal(false),
    /** Ids whose reply is being opened; a second request meanwhile is ignored. */
    opening: signal<ReadonlySet<number>>(new Set()),
    snoozed: signal<SnoozedDto[]>([]),
    pages: signal({ ...PAGE }),
    ticked: signal<ReadonlySet<number>>(new Set()),
    filters: signal<ListFilters>(NO_FILTERS),
    group_threads: signal(true),
    split_inbox: signal(true),
    collapsed: signal<ReadonlySet<string>>(new Set()),
    mark_read_on_open: signal(false),
    sent_loading: signal(false),
    spam_loading: signal(false),
    refreshing: signal(false),
    loading_more: signal(false),
    counts_loading: signal(false),
    sync_note: signal<{ total: number; done: number; names: string[]; seconds: number } | null>(null),
    hidden: signal<ReadonlySet<string>>(new Set()),
    verdicts: signal<Record<string, string>>({}),
    spam_feedback: signal(0),
    // reader
    body_loading: signal(false),
    /** The message whose last body read answered, with a body or without one. */
    body_answered: signal<number | null>(null),
    body_seconds: signal(0),
    body_error: signal(''),
    more_open: signal(false),
    submenu: signal<'move' | 'snooze' | 'list' | null>(null),
    threads: signal<Record<string, MessageDto[]>>({}),
    engine_marks: signal<Record<string, string[] | false>>({}),
    unsubscribing: signal(false),
    forwarding: signal(false),
    // row menu (the shell's context-menu slot holds the menu itself)
    row_submenu: signal<{ kind: 'move' | 'copy'; x: number; y: number; clicked: boolean } | null>(null),
    // search
    query: signal(''),
    results: signal<number[] | null>(null),
    total: signal(0),
    direction: signal<Direction>('all'),
    whole_word: signal(false),
    loading_more_results: signal(false),
    deep_running: signal(false),
    deep_text: signal(''),
    // why the box's words were not searched (one too long); empty when they were
    search_note: signal(''),
    back: signal<{ screen: string; label: string } | null>(null),
  };
}

export type MailState = ReturnType<typeof make_mail_state>;
export let mail: MailState = make_mail_state();

export function reset_mail_state(): MailState {
  mail = make_mail_state();
  return mail;
}
