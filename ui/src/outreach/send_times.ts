// When each touch of an outreach sequence goes out: the first as soon as the buyer's working
// hours allow, the later ones spaced by their day offsets, every one moved into a sending window
// in the buyer's own country. Offsets come from a fixed table: no daylight saving, no zone data.
import { clock } from '../lib/clock';

/** Weekdays (0 Sunday … 6 Saturday) and an hour range [start, end) in the buyer's local time. */
export interface SendWindow {
  days: readonly number[];
  start: number;
  end: number;
}

/** Monday to Friday, 09:00 to 16:00. */
export const ordinary_window: SendWindow = { days: [1, 2, 3, 4, 5], start: 9, end: 16 };
/** Tuesday to Thursday, 09:00 to 11:00: for playbooks that open on a hook sentence. */
export const narrow_window: SendWindow = { days: [2, 3, 4], start: 9, end: 11 };

const offsets_by_hour: [number, string[]][] = [
  [-6, ['mexico', 'costa rica']],
  [-5, ['united states', 'usa', 'us', 'united states of america', 'canada', 'colombia', 'peru', 'ecuador', 'panama']],
  [-4, ['chile', 'dominican republic']],
  [-3, ['brazil', 'argentina', 'uruguay']],
  [
    0,
    [
      'united kingdom',
      'uk',
      'england',
      'scotland',
      'wales',
      'northern ireland',
      'ireland',
      'portugal',
      'iceland',
      'ghana',
      'senegal',
      'ivory coast',
      "cote d'ivoire",
    ],
  ],
  [
    1,
    [
      'france',
      'spain',
      'germany',
      'italy',
      'netherlands',
      'belgium',
      'switzerland',
      'austria',
      'sweden',
      'norway',
      'denmark',
      'poland',
      'czech republic',
      'czechia',
      'hungary',
      'croatia',
      'slovenia',
      'slovakia',
      'serbia',
      'bosnia and herzegovina',
      'albania',
      'north macedonia',
      'malta',
      'luxembourg',
      'monaco',
      'morocco',
      'algeria',
      'tunisia',
      'nigeria',
      'cameroon',
    ],
  ],
  [
    2,
    [
      'finland',
      'greece',
      'romania',
      'bulgaria',
      'ukraine',
      'estonia',
      'latvia',
      'lithuania',
      'moldova',
      'cyprus',
      'libya',
      'egypt',
      'israel',
      'lebanon',
      'south africa',
    ],
  ],
  [3, ['russia', 'jordan', 'saudi arabia', 'qatar', 'kuwait', 'bahrain', 'iraq', 'turkey', 'kenya', 'ethiopia', 'tanzania']],
  [4, ['united arab emirates', 'uae', 'oman']],
  [5, ['pakistan']],
  [5.5, ['india', 'sri lanka']],
  [6, ['bangladesh']],
  [7, ['thailand', 'vietnam', 'indonesia']],
  [8, ['malaysia', 'singapore', 'philippines', 'china', 'hong kong', 'taiwan']],
  [9, ['south korea', 'korea', 'japan']],
  [10, ['australia']],
  [12, ['new zealand']],
];

// The names lists and records write each country by besides its common English one: official
// and native names, older forms, abbreviations (written without their full stops). Accents are
// dropped before they are looked up, so "Türkiye" is "turkiye" here.
const other_names_by_hour: [number, string[]][] = [
  [-6, ['united mexican states', 'estados unidos mexicanos']],
  [-5, ['the united states', 'estados unidos', 'etats-unis', 'vereinigte staaten', 'republica de colombia']],
  [-4, ['republica dominicana']],
  [-3, ['brasil', 'federative republic of brazil', 'republica argentina']],
  [
    0,
    [
      'great britain',
      'britain',
      'united kingdom of great britain and northern ireland',
      'the united kingdom',
      'gb',
      'eire',
      'republic of ireland',
      'republica portuguesa',
    ],
  ],
  [
    1,
    [
      'republique francaise',
      'espana',
      'kingdom of spain',
      'deutschland',
      'federal republic of germany',
      'bundesrepublik deutschland',
      'brd',
      'italia',
      'the netherlands',
      'holland',
      'nederland',
      'kingdom of the netherlands',
      'belgique',
      'belgie',
      'schweiz',
      'suisse',
      'svizzera',
      'swiss confederation',
      'osterreich',
      'republic of austria',
      'sverige',
      'norge',
      'danmark',
      'polska',
      'ceska republika',
      'cesko',
      'magyarorszag',
      'hrvatska',
      'slovenija',
      'slovensko',
      'slovak republic',
      'srbija',
      'shqiperia',
      'macedonia',
      'letzebuerg',
      'maroc',
      'kingdom of morocco',
      'algerie',
      'tunisie',
    ],
  ],
  [2, ['suomi', 'hellas', 'ellada', 'hellenic republic', 'eesti', 'latvija', 'lietuva', 'republic of south africa', 'rsa', 'arab republic of egypt', 'misr']],
  [3, ['russian federation', 'rossiya', 'rossiia', 'россия', 'turkiye', 'turkei', 'republic of turkiye', 'republic of turkey', 'ksa', 'kingdom of saudi arabia']],
  [4, ['emirates', 'the emirates']],
  [5, ['islamic republic of pakistan']],
  [5.5, ['bharat', 'republic of india']],
  [7, ['viet nam', 'socialist republic of vietnam', 'kingdom of thailand', 'republic of indonesia']],
  [8, ["people's republic of china", 'prc', 'zhongguo', 'republic of singapore', 'republic of the philippines', 'pilipinas']],
  [9, ['republic of korea', 'rok', 'nippon', 'nihon']],
  [10, ['commonwealth of australia']],
  [12, ['aotearoa']],
];

/** Lower-case country names and short forms with their UTC offset in hours. */
export const country_utc_offsets: ReadonlyMap<string, number> = new Map(
  [...offsets_by_hour, ...other_names_by_hour].flatMap(([hours, names]) => names.map((n): [string, number] => [n, hours])),
);

// Two-letter country codes count only as the whole text: inside a longer one, "de", "es" or
// "it" is a word of the language, not a country.
const codes_by_hour: [number, string[]][] = [
  [-6, ['mx']],
  [-3, ['br', 'ar']],
  [0, ['ie', 'pt']],
  [1, ['fr', 'es', 'de', 'it', 'nl', 'be', 'ch', 'at', 'se', 'no', 'dk', 'pl', 'cz', 'hu', 'hr', 'si', 'sk', 'rs', 'lu', 'ma']],
  [2, ['fi', 'gr', 'ro', 'bg', 'ua', 'ee', 'lv', 'lt', 'cy', 'eg', 'il', 'za']],
  [3, ['ru', 'tr', 'sa', 'qa', 'kw']],
  [4, ['ae']],
  [7, ['th', 'vn']],
  [8, ['my', 'sg', 'ph', 'cn', 'hk', 'tw']],
  [9, ['kr', 'jp']],
  [10, ['au']],
  [12, ['nz']],
];
const country_codes: ReadonlyMap<string, number> = new Map(
  codes_by_hour.flatMap(([hours, codes]) => codes.map((c): [string, number] => [c, hours])),
);

// Longest first, so the first whole-word match is the longest contained name.
const names_longest_first = [...country_utc_offsets.keys()].sort((a, b) => b.length - a.length);
const word_patterns = new Map(
  names_longest_first.map((n) => [n, new RegExp(`(?<!\\p{L})${n.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?!\\p{L})`, 'u')]),
);

/**
 * The UTC offset in hours of the country a buyer's record names, or null. Accents are dropped
 * and case ignored; a name inside a longer text counts only as a whole word, so "Belarus" is not
 * read as "us" and "Greater London, UK" is read as the United Kingdom.
 */
export function utc_offset_of_country(country: string | null | undefined): number | null {
  if (!country) return null;
  const plain = country
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[\u2018\u2019]/g, "'")
    .toLowerCase()
    .trim();
  // "U.K.", "U.S.A.", "U. A. E.": an abbreviation written with its full stops.
  const undotted = /^(?:\p{L}\.\s?){2,}$/u.test(plain) ? plain.replace(/[.\s]/gu, '') : plain;
  const text = undotted.replace(/^the\s+/, '').replace(/\s+/g, ' ');
  if (!text) return null;
  const exact = country_utc_offsets.get(text) ?? country_codes.get(text);
  if (exact !== undefined) return exact;
  for (const name of names_longest_first) {
    if (word_patterns.get(name)!.test(text)) return country_utc_offsets.get(name)!;
  }
  return null;
}

const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;

/**
 * The first moment at or after `t` (ms) inside the window on the buyer's clock: `t` itself when
 * the buyer is inside it now, else a window day's start. Null when the country has no known
 * offset or no window day falls within eight days.
 */
export function next_time_in_buyer_window(
  country: string | null | undefined,
  t: number,
  window: SendWindow | null = null,
): number | null {
  const offset = utc_offset_of_country(country);
  if (offset === null) return null;
  const { days, start, end } = window ?? ordinary_window;
  const offset_ms = offset * HOUR_MS;
  for (let k = 0; k < 8; k++) {
    // The buyer's wall clock, read through the UTC fields of a shifted instant.
    const buyer = new Date(t + k * DAY_MS + offset_ms);
    if (!days.includes(buyer.getUTCDay())) continue;
    if (k === 0) {
      const hour = buyer.getUTCHours();
      if (hour >= start && hour < end) return t;
      if (hour >= end) continue;
    }
    const at = Date.UTC(buyer.getUTCFullYear(), buyer.getUTCMonth(), buyer.getUTCDate(), start) - offset_ms;
    if (at >= t) return at;
  }
  return null;
}

export interface TouchTiming {
  step: number;
  day_offset?: number | null;
}

const offset_or_default = (d: number | null | undefined): number =>
  typeof d === 'number' && Number.isFinite(d) ? d : 1;

/** A touch for a buyer of no known country, placed by the computer's own clock. */
function local_send_time(target: number, window: SendWindow, narrow: boolean): number {
  const at = new Date(target);
  if (narrow && at.getHours() >= window.start) at.setDate(at.getDate() + 1);
  at.setHours(window.start, 0, 0, 0);
  while (!window.days.includes(at.getDay())) at.setDate(at.getDate() + 1);
  return at.getTime();
}

function inside_local_window(t: number, window: SendWindow): boolean {
  const at = new Date(t);
  return window.days.includes(at.getDay()) && at.getHours() >= window.start && at.getHours() < window.end;
}

/**
 * The send time (Unix seconds) of every touch, in step order. `window` is the narrow window for
 * hook playbooks, or null for the ordinary one. Buyers with no known country fall back to the
 * user's own working hours: the first touch at once, the rest at the window's start.
 */
export function send_times_for_touches(
  touches: readonly TouchTiming[],
  country: string | null | undefined,
  window: SendWindow | null = null,
): number[] {
  const now = clock().now();
  const w = window ?? ordinary_window;
  const narrow = w !== ordinary_window;
  const sorted = [...touches].sort((a, b) => a.step - b.step);
  const base = offset_or_default(sorted[0]?.day_offset);
  return sorted.map((touch, i) => {
    const days = i === 0 ? 0 : Math.max(0, offset_or_default(touch.day_offset) - base);
    const target = now + days * DAY_MS;
    const in_window = next_time_in_buyer_window(country, target, w);
    if (in_window !== null) return Math.floor(in_window / 1000);
    const goes_now = i === 0 && (!narrow || inside_local_window(now, w));
    return Math.floor((goes_now ? now : local_send_time(target, w, narrow)) / 1000);
  });
}
