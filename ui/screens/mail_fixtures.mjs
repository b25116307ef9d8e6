// Records of the mail screens' stand-in answers, as the backend sends them.
export const NOW_S = Date.UTC(2026, 0, 15, 12, 0, 0) / 1000;

export const account = (id, over = {}) => ({
  id,
  name: `Account ${id}`,
  email: `me${id}@work.test`,
  imap_host: `imap${id}.work.test`,
  unread: 0,
  ...over,
});

export function message(id, over = {}) {
  return {
    id,
    account_id: 1,
    folder: 'INBOX',
    uid: id,
    message_id: `<m${id}@test>`,
    name: `Sender ${id}`,
    from_addr: `sender${id}@example.test`,
    subject: `Subject ${id}`,
    snippet: `Preview ${id}`,
    date_ts: NOW_S - id * 60,
    seen: false,
    flagged: false,
    answered: false,
    has_attach: false,
    body_text: null,
    body_html: null,
    to_addrs: 'me1@work.test',
    cc: '',
    thread_key: '',
    thread_count: 1,
    unsubscribe: null,
    invite: false,
    attachments_meta: null,
    ...over,
  };
}

export const messages = (from, to, over = {}) =>
  Array.from({ length: to - from + 1 }, (_, i) => message(from + i, typeof over === 'function' ? over(from + i) : over));

export const folder = (name, over = {}) => ({ name, kind: null, total: 10, unread: 0, ...over });

export const snoozed = (id, over = {}) => ({
  id,
  account_id: 1,
  folder: 'INBOX',
  uid: id,
  until_ts: NOW_S + 86_400,
  subject: `Subject ${id}`,
  from_name: `Sender ${id}`,
  ...over,
});
