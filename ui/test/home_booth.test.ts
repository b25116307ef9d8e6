// Home's booth: buyers waiting for an agent and the sending boxes' texts.
import { describe, expect, it } from 'vitest';
import type { AgentCard, LeadDto } from '../src/bridge/records';
import { assigned_toast, booth_rows, box_line, confirm_label, choices_line, meter_percent, unassigned_leads } from '../src/home/booth';

const lead = (id: number, over: Partial<LeadDto> = {}) => ({ id, email: `l${id}@x.test`, agent_id: null, ...over }) as LeadDto;
const agents = [{ id: 'a', name: 'A', emails: ['L2@X.test'] }] as unknown as AgentCard[];

describe('booth', () => {
  it('an address in some agent\'s buyers, or an agent id, is not unassigned; 73 show 50 with the line', () => {
    expect(unassigned_leads([lead(1), lead(2), lead(3, { agent_id: 'gone' })], agents).map((l) => l.id)).toStrictEqual([1]);
    const many = Array.from({ length: 73 }, (_, i) => lead(100 + i));
    const { rows, more } = booth_rows(unassigned_leads(many, agents));
    expect([rows.length, more]).toStrictEqual([50, 'Showing the first 50 of 73.']);
    expect(booth_rows(many.slice(0, 50)).more).toBe('');
  });

  it('the choices, Confirm and the toast with a failed save', () => {
    expect([choices_line(0), choices_line(3)]).toStrictEqual([
      'Pick an agent for each. Nothing is saved until you confirm.',
      '3 ready to save. Change any of them before you confirm.',
    ]);
    expect([confirm_label(0, false), confirm_label(2, false), confirm_label(2, true)]).toStrictEqual(['Confirm', 'Confirm 2', 'Saving…']);
    expect(assigned_toast(2, 1)).toStrictEqual({ kind: 'err', text: '2 buyers given an agent, 1 could not be saved. Nothing has been written to them yet.' });
    expect(assigned_toast(1, 0)).toStrictEqual({ kind: 'ok', text: '1 buyer given an agent. Nothing has been written to them yet.' });
  });

  it('the meter at a cap of 0 and above the cap; the box names its agents', () => {
    expect([meter_percent(3, 0), meter_percent(20, 40), meter_percent(90, 40)]).toStrictEqual([100, 50, 100]);
    expect(box_line(12, 40, ['A', 'B'])).toBe('12 of 40 in the last 24 hours, for A and B');
    expect(box_line(1, 40, [])).toBe('1 of 40 in the last 24 hours');
  });
});
