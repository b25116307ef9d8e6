import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Finding } from '../src/assistant/fact_guard';
import type { SendInput } from '../src/bridge/records';
import { ComposeModel, fact_scan, set_fact_scan, type WindowLinks } from '../src/compose/model';
import type { ComposePrefill } from '../src/compose/prefill';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';

const real_scan = fact_scan;
let submitted: SendInput[];
let scheduled: number[];
let model: ComposeModel;

function make(): ComposeModel {
  const links: WindowLinks = {
    accounts: () => [{ id: 1, name: 'A', email: 'a@x.co', imap_host: '', unread: 0 }],
    aliases: () => [],
    signatureFor: () => '',
    onClose: () => undefined,
    onSubmit: (input) => void submitted.push(input),
    onSchedule: (_input, at) => void scheduled.push(at),
    onDraftId: () => undefined,
    onDraftsChanged: () => undefined,
  };
  const m = new ComposeModel(links);
  m.init({ accountId: 1, to: 'ann@x.co', html: '<p>It is €12 a case, call +44 20 7946 0000</p>' }, null);
  return m;
}

beforeEach(() => {
  install_clock(new ManualClock(Date.UTC(2026, 0, 15, 12)));
  submitted = [];
  scheduled = [];
  model = make();
});
afterEach(() => {
  model.dispose();
  set_fact_scan(real_scan);
  install_clock(system_clock);
});

const finding = (kind: Finding['kind'], text: string): Finding => ({ kind, text, severity: kind === 'number' ? 'low' : 'high' });

describe('the fact gate', () => {
  it('stays out of the way until an assistant draft switched the check on', () => {
    set_fact_scan(() => [finding('price', '€12')]);
    model.send();
    expect(submitted).toHaveLength(1);
  });

  it('holds a price or phone number; "Send anyway" sends and later sends pass', () => {
    const seen: string[] = [];
    set_fact_scan((text) => (seen.push(text), [finding('price', '€12')]));
    model.fact_check_active.value = true;
    model.send();
    expect(submitted).toHaveLength(0);
    expect(model.gate_open.value).toBe(true);
    expect(seen).toEqual(['It is €12 a case, call +44 20 7946 0000']);
    model.close_gate();
    expect(model.gate_open.value).toBe(false);
    model.send();
    model.send_anyway();
    expect(submitted).toHaveLength(1);
    const again = make();
    again.fact_check_active.value = true;
    again.send_anyway();
    again.schedule_at(Date.UTC(2026, 0, 15, 14));
    expect(scheduled).toEqual([Date.UTC(2026, 0, 15, 14) / 1000]);
    again.dispose();
  });

  it.each([
    ['only figures are reported, the send goes on', [finding('number', '40')], 1],
    ['no findings', [], 1],
  ])('%s', (_, found, sends) => {
    set_fact_scan(() => found);
    model.fact_check_active.value = true;
    model.send();
    expect(submitted).toHaveLength(sends);
    expect(model.findings.value).toEqual(found);
  });

  it('a failing check lets the send go', () => {
    set_fact_scan(() => {
      throw new Error('broken');
    });
    model.fact_check_active.value = true;
    model.send();
    expect(submitted).toHaveLength(1);
  });

  it('a held schedule closes the menu and keeps the time for "Send anyway"', () => {
    set_fact_scan(() => [finding('phone', '+44 20 7946 0000')]);
    model.fact_check_active.value = true;
    model.schedule_open.value = true;
    const at = Date.UTC(2026, 0, 16, 8);
    model.schedule_at(at);
    expect(scheduled).toEqual([]);
    expect(model.schedule_open.value).toBe(false);
    model.send_anyway();
    expect(scheduled).toEqual([at / 1000]);
  });

  it('a time in the past or unreadable stays in the window with its line', () => {
    model.schedule_at(Date.UTC(2026, 0, 15, 11));
    expect(model.status.value?.text).toBe('Pick a time in the future.');
    model.custom_time.value = 'soon';
    model.schedule_custom();
    expect(model.status.value?.text).toBe("That date didn't parse.");
    expect(scheduled).toEqual([]);
  });
});

describe('when Send is enabled', () => {
  const never = new Promise<never>(() => undefined);
  const failed = Promise.reject(new Error('gone'));
  failed.catch(() => undefined);
  const ann = { name: 'Ann Baker', email: 'ann@x.co' };
  type Setup = { prefill?: ComposePrefill; later?: Promise<never>; then?: (m: ComposeModel) => void };
  it.each<[string, Setup, boolean]>([
    ['an account and one valid To, subject and body empty', { prefill: { html: '' } }, true],
    ['no account', { then: (m) => (m.account_id.value = null) }, false],
    ['busy handing over', { then: (m) => (m.busy.value = true) }, false],
    ['attachments still loading', { later: never }, false],
    ['no To entry', { prefill: { to: '' } }, false],
    ['no To entry in individual mode', { prefill: { to: '', individualTo: ['a@x.co', 'b@x.co'] } }, true],
    ['an invalid Cc entry', { prefill: { cc: 'bo@x' } }, false],
    ['a Bcc entry lacking its closing bracket, which the address test takes', { prefill: { bcc: 'Bo <bo@x.co' } }, true],
    ['a recipient matched from a name, unconfirmed', { prefill: { to: 'Ann Baker <ann@x.co>', resolvedRecipients: [ann] } }, false],
    ['that recipient confirmed', { prefill: { to: 'Ann Baker <ann@x.co>', resolvedRecipients: [ann] }, then: (m) => (m.resolved.value = []) }, true],
    ['that recipient removed from To', { prefill: { to: 'Ann Baker <ann@x.co>', resolvedRecipients: [ann] }, then: (m) => (m.to.value = ['bo@x.co']) }, true],
  ])('%s', (_, { prefill = {}, later, then }, want) => {
    const m = new ComposeModel(model.links);
    m.init({ accountId: 1, to: 'ann@x.co', ...prefill }, later ?? null);
    then?.(m);
    expect(m.can_send()).toBe(want);
    m.dispose();
  });

  it('attachments arriving in an untouched forward are no change; an edit after them is one', async () => {
    const m = new ComposeModel(model.links);
    const file = { filename: 'price list.pdf', mime: 'application/pdf', data_b64: 'JVBERi0=' };
    let arrive: (files: (typeof file)[]) => void = () => undefined;
    const later = new Promise<(typeof file)[]>((r) => (arrive = r));
    m.init({ accountId: 1, subject: 'Fwd: Prices', html: '<p>fwd</p>' }, later);
    expect(m.att_loading.value).toBe(true);
    arrive([file]);
    await later;
    await Promise.resolve();
    expect(m.attachments.value).toEqual([file]);
    expect(m.att_loading.value).toBe(false);
    expect(m.changed.value).toBe(false);
    m.subject.value = 'Fwd: Prices for May';
    expect(m.changed.value).toBe(true);
    m.dispose();
  });

  it("a draft's attachments that failed to load keep Send off and save nothing", async () => {
    const m = new ComposeModel(model.links);
    m.init({ accountId: 1, to: 'ann@x.co', draftId: 7 }, failed);
    await Promise.resolve();
    await Promise.resolve();
    expect(m.att_failed.value).toBe(true);
    expect(m.can_send()).toBe(false);
    m.dispose();
  });
});
