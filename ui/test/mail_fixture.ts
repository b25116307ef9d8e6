// A message record for the mail tests, as a list read sends it.
import type { MessageDto } from '../src/bridge/records';

export const NOW = Date.UTC(2026, 0, 15, 12, 0, 0);

export function msg(over: Partial<MessageDto> = {}): MessageDto {
  return {
    id: 1,
    account_id: 1,
    folder: 'INBOX',
    uid: 1,
    message_id: '<m1@test>',
    name: 'Ada Lovelace',
    from_addr: 'ada@example.test',
    subject: 'Hello',
    snippet: '',
    date_ts: NOW / 1000 - 60,
    seen: false,
    flagged: false,
    answered: false,
    has_attach: false,
    body_text: null,
    body_html: null,
    to_addrs: 'me@work.test',
    cc: '',
    thread_key: '',
    thread_count: 1,
    unsubscribe: null,
    invite: false,
    attachments_meta: null,
    ...over,
  };
}
