// Home's tip for today: which tips apply, which one a date picks, and "Not today".
import { describe, expect, it } from 'vitest';
import { NEXT_STEP_TIPS, day_number, pick_next_step_tip, tip_shown, type TipFigures } from '../src/home/next_step_tips';

const figures = (over: Partial<TipFigures> = {}): TipFigures => ({
  agents: 2,
  sequences: 3,
  buyers: 5,
  sent: 0,
  voiceLearned: true,
  mcpConnected: true,
  accounts: 1,
  ...over,
});
const applicable = (f: TipFigures) => NEXT_STEP_TIPS.filter((t) => t.when(f)).map((t) => t.id);

describe('next-step tips', () => {
  it('the day number counts whole days from 1970-01-01', () => {
    expect([day_number('1970-01-01'), day_number('1970-01-02'), day_number('2026-12-16')]).toStrictEqual([0, 1, 20803]);
  });

  it('three applicable: the tip at day mod 3, moving on at the next date', () => {
    const f = figures();
    expect(applicable(f)).toStrictEqual(['start-sequences', 'teach-agent', 'widen-brief']);
    expect(day_number('2026-12-16') % 3).toBe(1);
    expect(pick_next_step_tip(f, '2026-12-16')?.id).toBe('teach-agent');
    expect(pick_next_step_tip(f, '2026-12-17')?.id).toBe('widen-brief');
    expect(pick_next_step_tip(f, '2026-12-18')?.id).toBe('start-sequences');
  });

  it.each<[string, Partial<TipFigures>, string[]]>([
    ['agents not known: neither = 0 nor > 0', { agents: null }, ['start-sequences']],
    ['no agents', { agents: 0 }, ['first-agent', 'start-sequences']],
    ['no accounts: mcp and voice wait', { accounts: 0, voiceLearned: false, mcpConnected: null }, ['connect-mailbox', 'start-sequences', 'teach-agent', 'widen-brief']],
    ['MCP status not known counts as not connected', { mcpConnected: null }, ['start-sequences', 'teach-agent', 'widen-brief', 'mcp']],
    ['something sent', { sent: 4, buyers: 0 }, ['approve-buyers', 'daily-cap', 'teach-agent', 'widen-brief', 'replies']],
    ['voice not learned', { voiceLearned: false, sequences: 0 }, ['learn-voice', 'teach-agent', 'widen-brief']],
  ])('%s', (_, over, want) => {
    expect(applicable(figures(over))).toStrictEqual(want);
  });

  it('nothing applicable picks no tip; "Not today" hides it until the date changes', () => {
    expect(pick_next_step_tip(figures({ agents: null, sequences: 0 }), '2026-12-16')).toBeNull();
    expect(tip_shown('2026-12-16', '2026-12-16')).toBe(false);
    expect(tip_shown('2026-12-16', '2026-12-17')).toBe(true);
    expect(tip_shown(null, '2026-12-16')).toBe(true);
  });
});
