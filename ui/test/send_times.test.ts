// Send times of outreach touches: the country table, the buyer's window, and the fallback to the
// user's own hours. TZ is UTC in the test run unless a case sets another zone.
import { afterEach, describe, expect, it } from 'vitest';
import { install_clock, ManualClock, system_clock } from '../src/lib/clock';
import {
  country_utc_offsets,
  narrow_window,
  next_time_in_buyer_window,
  send_times_for_touches,
  utc_offset_of_country,
} from '../src/outreach/send_times';

// 2026-01-15 is a Thursday.
const utc = (day: number, h: number, m = 0) => Date.UTC(2026, 0, day, h, m);
const secs = (ms: number) => ms / 1000;
const start_at = (ms: number) => install_clock(new ManualClock(ms));
const days = (...offsets: number[]) => offsets.map((d, i) => ({ step: i + 1, day_offset: d }));

afterEach(() => install_clock(system_clock));

describe('country lookup', () => {
  it('holds every name of the table once', () => {
    expect(country_utc_offsets.size).toBe(206);
  });

  it.each([
    ['United Kingdom', 0],
    [" Côte d'Ivoire ", 0],
    ['Greater London, UK', 0],
    ['Spain or Portugal', 0],
    ['Dubai, UAE', 4],
    ['UNITED STATES OF AMERICA', -5],
    ['India', 5.5],
    ['Seoul, South Korea', 9],
    // As lists and records write them.
    ['Russian Federation', 3],
    ['Viet Nam', 7],
    ['Türkiye', 3],
    ['U.K.', 0],
    ['U.S.A.', -5],
    ['U. A. E.', 4],
    ['Great Britain', 0],
    ['Deutschland', 1],
    ['DE', 1],
    ['The Netherlands', 1],
    ['Österreich', 1],
    ['España', 1],
    ['Brasil', -3],
    ['Côte d\u2019Ivoire', 0],
    ['Россия', 3],
    ['Isla de Margarita', null],
    ['Belarus', null],
    ['Mauritius', null],
    ['Atlantis', null],
    ['   ', null],
    ['', null],
    [null, null],
  ])('%j → %j', (country, want) => {
    expect(utc_offset_of_country(country)).toBe(want);
  });
});

describe('next time in the buyer window', () => {
  it.each([
    ['UK on a Friday after hours goes on Monday at nine', 'UK', utc(16, 17), null, utc(19, 9)],
    ['UK on a Tuesday morning goes at once', 'United Kingdom', utc(20, 10, 30), null, utc(20, 10, 30)],
    ['UK before nine waits for nine', 'UK', utc(20, 7, 59), null, utc(20, 9)],
    ['UK on a Saturday goes on Monday', 'UK', utc(17, 11), null, utc(19, 9)],
    ['US on a Friday evening goes on Monday at nine their time', 'USA', utc(16, 23), null, utc(19, 14)],
    ['India after hours goes next morning at nine their time', 'India', utc(19, 10, 30), null, utc(20, 3, 30)],
    ['Japan narrow on a Friday goes on Tuesday at nine their time', 'Japan', utc(16, 1), narrow_window, utc(20, 0)],
    ['narrow at the window end waits for the next window day', 'UK', utc(21, 11), narrow_window, utc(22, 9)],
    ['an unknown country has no window', 'Belarus', utc(20, 10), null, null],
  ])('%s', (_, country, t, window, want) => {
    expect(next_time_in_buyer_window(country, t, window)).toBe(want);
  });
});

describe('send times for touches', () => {
  it.each([
    [
      'no country, Thursday 15:00, days 1, 8, 19',
      utc(15, 15),
      days(1, 8, 19),
      '',
      null,
      [utc(15, 15), utc(22, 9), Date.UTC(2026, 1, 2, 9)],
    ],
    ['UK second run on days 0 and 6', utc(20, 10), days(0, 6), 'UK', null, [utc(20, 10), utc(26, 10)]],
    ['UK on a Friday evening, days 1 and 3', utc(16, 18), days(1, 3), 'UK', null, [utc(19, 9), utc(19, 9)]],
    ['a missing first day counts as day 1', utc(20, 10), [{ step: 1 }, { step: 2, day_offset: 3 }], 'UK', null, [utc(20, 10), utc(22, 10)]],
    ['narrow, Japan, on a Friday', utc(16, 1), days(1), 'Japan', narrow_window, [utc(20, 0)]],
    ['narrow, no country, on a Monday', utc(19, 10), days(1), null, narrow_window, [utc(20, 9)]],
    ['narrow, no country, inside the window goes now', utc(21, 9, 30), days(1), null, narrow_window, [utc(21, 9, 30)]],
    ['narrow, no country, a later touch past nine moves a day', utc(20, 10), days(1, 2), null, narrow_window, [utc(20, 10), utc(22, 9)]],
    ['no country, a later touch on a Saturday moves to Monday', utc(15, 15), days(1, 3), null, null, [utc(15, 15), utc(19, 9)]],
  ])('%s', (_, now, touches, country, window, want) => {
    start_at(now);
    expect(send_times_for_touches(touches, country, window)).toEqual(want.map(secs));
  });

  it('returns the times in step order whatever order the touches came in', () => {
    start_at(utc(15, 15));
    const shuffled = [
      { step: 3, day_offset: 19 },
      { step: 1, day_offset: 1 },
      { step: 2, day_offset: 8 },
    ];
    expect(send_times_for_touches(shuffled, null)).toEqual([utc(15, 15), utc(22, 9), Date.UTC(2026, 1, 2, 9)].map(secs));
  });

  it("places a buyer of no country by the computer's own zone", () => {
    const before = process.env.TZ;
    process.env.TZ = 'Europe/Berlin';
    try {
      start_at(utc(15, 14));
      expect(send_times_for_touches(days(1, 8), 'Atlantis')).toEqual([utc(15, 14), utc(22, 8)].map(secs));
    } finally {
      process.env.TZ = before;
    }
  });

  it('rounds a time inside the window down to whole seconds', () => {
    start_at(utc(20, 10) + 999);
    expect(send_times_for_touches(days(1), 'UK')).toEqual([secs(utc(20, 10))]);
  });
});
