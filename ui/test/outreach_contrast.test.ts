// Every text colour of the outreach screens against the background it stands on, in the light
// and the dark theme: at least 4.5:1, the level small text needs to be read. A rule without a
// background of its own is read against each page surface it can sit on.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const css = (name: string) => readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../src/styles', name), 'utf8');

function tokens_of(block: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const m of block.matchAll(/--([a-z0-9-]+):\s*([^;]+);/g)) out.set(m[1], m[2].trim());
  return out;
}

function theme(dark: boolean): Map<string, string> {
  const text = css('tokens.css');
  const light = tokens_of(/:root\s*\{([^}]*)\}/.exec(text)![1]);
  if (!dark) return light;
  return new Map([...light, ...tokens_of(/:root\[data-theme='dark'\]\s*\{([^}]*)\}/.exec(text)![1])]);
}

function resolve(value: string, t: Map<string, string>): string {
  let v = value.trim();
  for (let i = 0; i < 5 && v.startsWith('var('); i++) v = (t.get(/var\(--([a-z0-9-]+)\)/.exec(v)![1]) ?? '').trim();
  return v;
}

function luminance(hex: string): number {
  const h = hex.replace('#', '');
  const full = h.length === 3 ? [...h].map((c) => c + c).join('') : h;
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = parseInt(full.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const ratio = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

const SURFACES = ['var(--bg)', 'var(--surface)', 'var(--surface-2)', 'var(--panel)'];

/** Each rule's text colour and the backgrounds it is read against. */
function pairs(): { selector: string; color: string; backgrounds: string[] }[] {
  const out: { selector: string; color: string; backgrounds: string[] }[] = [];
  for (const m of css('outreach.css').matchAll(/([^{}]+)\{([^}]*)\}/g)) {
    const selector = m[1].trim();
    // Marks drawn beside a text (aria-hidden) are no text to read.
    if (selector.includes('aria-hidden')) continue;
    const color = /(?:^|[;\s])color:\s*(var\(--[a-z0-9-]+\)|#[0-9a-fA-F]{3,6})/.exec(m[2])?.[1];
    if (!color) continue;
    const background = /(?:^|[;\s])background(?:-color)?:\s*(var\(--[a-z0-9-]+\)|#[0-9a-fA-F]{3,6})/.exec(m[2])?.[1];
    out.push({ selector, color, backgrounds: background ? [background] : SURFACES });
  }
  return out;
}

describe('outreach text contrast', () => {
  it.each([
    ['light', false],
    ['dark', true],
  ])('every text colour reads at 4.5:1 or more in the %s theme', (_name, dark) => {
    const t = theme(dark);
    const low: string[] = [];
    for (const p of pairs()) {
      for (const bg of p.backgrounds) {
        const r = ratio(resolve(p.color, t), resolve(bg, t));
        if (r < 4.5) low.push(`${p.selector}: ${p.color} on ${bg} is ${r.toFixed(2)}:1`);
      }
    }
    expect(low).toStrictEqual([]);
  });
});
