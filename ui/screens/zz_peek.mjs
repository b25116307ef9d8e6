// scratch: not committed
import { build_page, serve, launch, open_page, clean } from './harness.mjs';
import { agent_card, lead as base_lead, sequence as base_sequence, template as base_template, touch as base_touch, desk_answers } from './outreach_fixtures.mjs';
const NOW = Math.floor(Date.now() / 1000);
const DAY = 86400;
const touch = (id, step, over = {}) => base_touch(id, step, { day_offset: (step - 1) * 4, subject: `olive oil for Shop ${id}`, body: 'Hello Anna,\n\nWe press olive oil near Sfax, from our own groves. Would a sample tin help you judge it?\n\nBest,\nSam', ...over });
const sent = (id, step) => touch(id, step, { status: 'sent', send_at: NOW - 5 * DAY, sent_at: NOW - 5 * DAY, sent_from: 'me@work.test', attempts: 1 });
const names = [['Anna Ruiz', 'Ruiz Deli'], ['Marc Weber', 'Bistro Nine'], ['', 'Corner Deli'], ['Lena Berg', 'Fine Food Hall, a very long company name that has to wrap somewhere'], ['Tom Reid', 'Harbour Foods'], ['', 'Quay Market']];
const seqs = [
  base_sequence(1, { lead_name: 'Anna Ruiz', lead_company: 'Ruiz Deli', status: 'replied', touches: [sent(11, 1), touch(12, 2, { status: 'cancelled' })] }),
  base_sequence(2, { lead_name: 'Marc Weber', lead_company: 'Bistro Nine', status: 'bounced', bounce_kind: 'hard', touches: [sent(21, 1)] }),
  base_sequence(3, { lead_name: '', lead_company: 'Corner Deli', status: 'active', touches: [sent(31, 1), touch(32, 2, { send_at: NOW + 3 * DAY })] }),
  base_sequence(4, { lead_name: 'Lena Berg', lead_company: names[3][1], status: 'draft', touches: [touch(41, 1), touch(42, 2), touch(43, 3)] }),
  base_sequence(5, { lead_name: 'Tom Reid', lead_company: 'Harbour Foods', status: 'draft', touches: [touch(51, 1), touch(52, 2)] }),
  base_sequence(6, { lead_name: '', lead_company: 'Quay Market', status: 'done', touches: [sent(61, 1)] }),
];
const leads = seqs.map((s) => base_lead(s.id, { name: s.lead_name, company: s.lead_company, status: 'in_sequence', replied_at: s.status === 'replied' ? NOW - 3600 : null }));
const batch = {
  id: 7, label: 'Spring samples', state: 'awaiting', max_per_day: 40, start_at: null, created_at: NOW - 600, requested_by: 'Claude', approved_at: null, approved_by: null, next_send_at: null,
  items: [
    { draft_id: 1, state: 'pending', reason: null, recipient: 'new1@farm.test', subject: 'Spring samples for the farm', first_line: 'Our spring samples are ready to post.', mailbox: null, message_id: null, sent_at: null, bounced_at: null },
    { draft_id: 2, state: 'pending', reason: 'wrote to you after the draft was written', recipient: 'new2@mill.test', subject: 'A long subject line about spring samples that has to wrap on a small window', first_line: 'Our spring samples are ready to post.', mailbox: null, message_id: null, sent_at: null, bounced_at: null },
  ],
};
const answers = {
  ...desk_answers(),
  taveno_agents: [agent_card({ name: 'Olive Press', markets: ['Spain'], target: 10, found: 6, contacted: 4, replied: 1, contactable: 6, researched: 40, delivered: 6, languages: ['English'] })],
  taveno_agent_buyers: [], taveno_agent_widenings: null,
  list_pathways: [{ key: 'general', label: 'General', description: '', sort: 0, agent_id: 'a1' }],
  list_outreach_templates: [base_template(1, { subject: 'olive oil for {{company}}' }), base_template(2), base_template(3)],
  list_leads: leads, list_sequences: seqs, contact_history: [], ai_has_key: false, batches_list: [batch],
};
const dir = await build_page(); const server = await serve(dir); const browser = await launch();
try {
  for (const scheme of ['light', 'dark']) {
    const { context, page } = await open_page(browser, server.url, { settings: { agents_seen_found: '6', agent_name: 'Tavi', theme: scheme }, answers });
    await page.goto(server.url);
    await page.waitForSelector('[data-screen="MailView"], [data-screen="WelcomeScreen"]');
    await page.locator('.nav-item[data-view="agents"]').click();
    await page.locator('.ag-card[data-agent="a1"]').click();
    await page.getByRole('tab', { name: /^Outreach/ }).click();
    await page.waitForSelector('.oq-row');
    await page.locator('.oq-row input').nth(3).check();
    await page.screenshot({ path: `/tmp/i71/peek/list-${scheme}.png`, fullPage: false });
    await page.setViewportSize({ width: 940, height: 600 });
    await page.screenshot({ path: `/tmp/i71/peek/list-small-${scheme}.png` });
    await page.setViewportSize({ width: 1320, height: 860 });
    await page.locator('.oq-row[data-sequence="4"] .oq-row-open').click();
    await page.locator('.oq-fold').click();
    await page.screenshot({ path: `/tmp/i71/peek/seq-${scheme}.png` });
    await page.locator('.oq-detail-page > .o-btn-line').click();
    await page.locator('.oq-row[data-sequence="1"] .oq-row-open').click();
    await page.screenshot({ path: `/tmp/i71/peek/reply-${scheme}.png` });
    await page.locator('.oq-detail-page > .o-btn-line').click();
    await page.locator('.oq-row[data-sequence="2"] .oq-row-open').click();
    await page.screenshot({ path: `/tmp/i71/peek/bounce-${scheme}.png` });
    await page.locator('.nav-item[data-view="home"]').click();
    await page.waitForSelector('.oq-batch');
    await page.getByRole('button', { name: 'Review the list' }).click();
    await page.screenshot({ path: `/tmp/i71/peek/home-${scheme}.png` });
    await context.close();
  }
} finally { await browser.close(); await server.close(); await clean(dir); }
