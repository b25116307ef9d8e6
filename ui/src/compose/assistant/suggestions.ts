// The proofreader's suggestions: read from the model's answer, sorted into those that can be
// applied to what the user wrote and those that need the user's hand, and applied as text.
// A suggestion counts only inside one text node of the own part, so markup (attributes, tags,
// entities) is never searched, and its replacement always goes in as text, never as markup.
import { outer_span, strip_fences } from '../../assistant/lenient_json';
import { plural } from '../../lib/plural';
import { text_if_string } from '../../lib/value_text';
import { join_body, split_body } from './body_parts';

export interface Suggestion {
  before: string;
  after: string;
  why: string;
}

export function parse_suggestions(answer: string): Suggestion[] {
  const t = strip_fences(answer);
  let parsed: unknown;
  try {
    parsed = JSON.parse(t.includes('[') ? outer_span(t, '[', ']') : t);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .map((e) => ({ before: text_if_string(e?.before), after: text_if_string(e?.after), why: text_if_string(e?.why) }))
    .filter((s) => s.before !== '' && s.before !== s.after);
}

function fragment(html: string): DocumentFragment {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content;
}

function text_nodes(root: Node): Text[] {
  const out: Text[] = [];
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) out.push(n as Text);
  return out;
}

/** Whether `before` lies inside one text node of the own part's HTML. */
export function applicable_in(mine_html: string, before: string): boolean {
  return text_nodes(fragment(mine_html)).some((n) => n.data.includes(before));
}

/** Splits suggestions into those that can be applied to the body's own part and the rest. */
export function sort_suggestions(body_html: string, list: readonly Suggestion[]): { applicable: Suggestion[]; by_hand: Suggestion[] } {
  const mine = split_body(body_html).mine;
  const applicable: Suggestion[] = [];
  const by_hand: Suggestion[] = [];
  for (const s of list) (applicable_in(mine, s.before) ? applicable : by_hand).push(s);
  return { applicable, by_hand };
}

/**
 * The body with the ticked suggestions applied in order: each replaces the first occurrence, in
 * document order, inside the first text node that still holds its before; one no longer found is
 * skipped. Signature and quoted history are left as they were.
 */
export function apply_suggestions(body_html: string, ticked: readonly Suggestion[]): string {
  const parts = split_body(body_html);
  const root = fragment(parts.mine);
  for (const s of ticked) {
    const node = text_nodes(root).find((n) => n.data.includes(s.before));
    if (!node) continue;
    const i = node.data.indexOf(s.before);
    node.data = node.data.slice(0, i) + s.after + node.data.slice(i + s.before.length);
  }
  const holder = document.createElement('div');
  holder.appendChild(root);
  return join_body({ ...parts, mine: holder.innerHTML });
}

export const found_heading = (n: number, assistant: string, voice: boolean): string =>
  voice ? `✦ ${n} ${plural(n, 'suggestion', 'suggestions')} in your voice` : `✦ ${assistant} found ${n} ${plural(n, 'thing', 'things')}`;

/** None of the suggestions can be patched safely. */
export const spotted_text = (n: number, assistant: string): string =>
  `${assistant} spotted ${n === 1 ? 'something' : `${n} things`} but they sit across formatting, so he can't patch them safely. Worth a read yourself.`;

/** The apply button: "Apply it" for the only one, "Apply all" for every one of several, else "Apply {k}". */
export function apply_label(applicable: number, ticked: number): string {
  if (applicable === 1 && ticked === 1) return 'Apply it';
  if (applicable > 1 && ticked === applicable) return 'Apply all';
  return `Apply ${ticked}`;
}

export const by_hand_heading = (n: number): string => `${n} more ${plural(n, 'needs', 'need')} your hand`;
