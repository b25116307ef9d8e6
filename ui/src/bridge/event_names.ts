export type EventName =
  | 'notice-activated'
  | 'inbox-updated'
  | 'sent-updated'
  | 'new-mail'
  | 'deep-sync-progress'
  | 'search-progress'
  | 'search-hits'
  | 'outbox-updated'
  | 'sequences-updated'
  | 'batches-updated'
  | 'store-damaged';

export interface NewMailPayload {
  account: string;
  count: number;
  items: { from: string; subject: string }[];
}
export interface DeepSyncProgress {
  account?: string;
  folder?: string;
  index?: number;
  total?: number;
  done?: boolean;
}
export interface SearchProgress {
  account?: string;
  folder?: string;
  total?: number;
  done?: boolean;
}

/** What each handler is given. */
export interface EventPayloads {
  'notice-activated': undefined;
  'inbox-updated': undefined;
  'sent-updated': unknown;
  'new-mail': NewMailPayload;
  'deep-sync-progress': DeepSyncProgress;
  'search-progress': SearchProgress;
  'search-hits': number;
  'outbox-updated': undefined;
  'sequences-updated': undefined;
  'batches-updated': undefined;
  /** What the store's integrity check found wrong. */
  'store-damaged': { found: string };
}

/** Events whose payload the page never reads: their handlers get nothing. */
export const PAYLOADLESS: ReadonlySet<EventName> = new Set<EventName>([
  'notice-activated',
  'inbox-updated',
  'outbox-updated',
  'sequences-updated',
  'batches-updated',
]);
