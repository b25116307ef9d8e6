// A compose body split into what the user wrote, the signature and the quoted history, so the
// assistant's proofreading changes only the first.
export interface BodyParts {
  /** The own part's HTML, with SIG_PLACEHOLDER where the signature stood. */
  mine: string;
  sig: string;
  quoted: string;
}

/** Stands in for the signature inside the own part; never occurs in mail. */
export const SIG_PLACEHOLDER = '\u2063TVSIGNATURE\u2063';

const QUOTE_STARTS: RegExp[] = [
  /<(?:div|blockquote)\b[^>]*\bdata-tvquote\b/i,
  /<(?:div|blockquote)\b[^>]*\bclass\s*=\s*["'][^"']*gmail_quote/i,
  /<div\b[^>]*\bid\s*=\s*["']?divRplyFwdMsg\b/i,
  /<blockquote\b/i,
  /-{5,}\s*Original Message\s*-{5,}/i,
  /-{5,}\s*Forwarded message\s*-{5,}/i,
  /-{5,}\s*Message d.origine\s*-{5,}/i,
];
// An attribution line: at the start, after <br>, a div or p start tag or a line break.
const ATTRIBUTION =
  /(?:^|<br\s*\/?>|<(?:div|p)\b[^>]*>|\n)\s*((?:On|Le|Am) [^<\n]{3,200}?(?:wrote\s*:|a écrit\s*:|schrieb[^<\n]{0,120}:))/gi;

function quote_start(html: string): number {
  let at = -1;
  const take = (i: number) => {
    if (i >= 0 && (at < 0 || i < at)) at = i;
  };
  for (const re of QUOTE_STARTS) {
    const m = re.exec(html);
    if (m) take(m.index);
  }
  ATTRIBUTION.lastIndex = 0;
  const m = ATTRIBUTION.exec(html);
  if (m) take(m.index + m[0].length - m[1]!.length);
  return at;
}

/** The signature element of the own part: from its start tag to where the div count returns to 0. */
function signature_span(mine: string): [number, number] | null {
  const start = /<div\b[^>]*\bdata-tvsig\b[^>]*>/i.exec(mine);
  if (!start) return null;
  const tags = /<(\/?)div\b[^>]*>/gi;
  tags.lastIndex = start.index;
  let depth = 0;
  for (let t = tags.exec(mine); t; t = tags.exec(mine)) {
    depth += t[1] ? -1 : 1;
    if (depth === 0) return [start.index, t.index + t[0].length];
  }
  return null;
}

export function split_body(html: string): BodyParts {
  const at = quote_start(html);
  let mine = at < 0 ? html : html.slice(0, at);
  const quoted = at < 0 ? '' : html.slice(at);
  let sig = '';
  const span = signature_span(mine);
  if (span) {
    sig = mine.slice(span[0], span[1]);
    mine = mine.slice(0, span[0]) + SIG_PLACEHOLDER + mine.slice(span[1]);
  }
  return { mine, sig, quoted };
}

/** The body put back together from its parts. */
export const join_body = (p: BodyParts): string => p.mine.replace(SIG_PLACEHOLDER, p.sig) + p.quoted;
