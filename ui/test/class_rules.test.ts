// Every class a screen sets has a rule in a stylesheet. A class without one draws as bare text: a
// table's header cells run together, cards lose their edges, chips read as one word. The screen tests
// find elements by role and text, so they cannot notice; this check reads the sources instead.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { parse } from '@babel/parser';
import { describe, expect, it } from 'vitest';
import { LIST_DENSITIES } from '../src/mail/filters';

const SRC = join(__dirname, '..', 'src');

// Classes built from a value at run time: a prefix glued to a value (`state-${s.status}`) or a whole
// class taken from a value (`class={f.severity}`), each with every value it can take. A new dynamic
// class fails the check until it is listed here, so its values get rules too.
const DYNAMIC_PREFIXES: Record<string, readonly string[]> = {
  'density-': LIST_DENSITIES,
  'risk-': ['high', 'medium', 'none'],
  'rv-': ['draft_handoff', 'start', 'wait', 'stop', 'escalate'],
  'state-': ['draft', 'active', 'paused', 'replied', 'stopped', 'done', 'bounced'],
};
const DYNAMIC_VALUES: Record<string, readonly string[]> = {
  'agents/BuyersTab.tsx: c.tone': ['good', 'bad', 'plain'],
  'agents/BuyersTab.tsx: status.cls': ['bounced', 'replied', 'contacted', 'cleared', 'neutral'],
  'assistant/opportunities/OpportunitiesView.tsx: o.priority': ['high', 'medium', 'low'],
  'compose/ComposeWindow.tsx: f.severity': ['high', 'low'],
  'compose/ComposeWindow.tsx: m.status.value.kind': ['ok', 'err', 'note'],
  'compose/assistant/DraftCard.tsx: f.severity': ['high', 'low'],
  'mail/MailList.tsx: badge.cls': ['price', 'po', 'star', 'muted', 'alert'],
  'mail/MailList.tsx: r.tag.style': ['muted', 'needs'],
  'mail/Reader.tsx: badge.cls': ['price', 'po', 'star', 'muted', 'alert'],
  'onboarding/AddAccountDialog.tsx: status.kind': ['ok', 'err'],
  'shell/MainPanel.tsx: t.kind': ['ok', 'err', 'pending'],
  'workspace/ask/AskPalette.tsx: t.role': ['user', 'assistant'],
  'workspace/calendar/CalendarView.tsx: mode': ['week', 'day'],
};

// Classes that carry no look of their own: hooks the tests and the page's own code find elements by,
// and the plain form of a dynamic class whose other forms are styled.
const NO_RULE_NEEDED = new Set<string>([
  // the plain form of a dynamic class
  'density-comfortable', // the list's default spacing is the plain row
  'risk-none', // an attachment without risk is the plain file chip
  'retry', // a send-trouble card that is only retrying is the plain card
  // a name for one part beside the class that draws it, which the tests and the page find it by
  'care-data', // o-card set-card
  'care-help',
  'care-updates',
  'engine-card',
  'mcp-card',
  'catch-up', // overlay-ph
  'coming-soon', // placeholder
  'drafts-view', // o-page
  'opportunities-view',
  'people-view',
  'followups', // the follow-up cards' column
  'fyi-separator', // section-head
  'todo-strip', // strip
  'todo-none', // empty
  'home-step6', // set-hint
  'row-menu', // menu
  'row-submenu',
  'tab-body', // the panel under the tabs
  'people-tab',
  'lists-tab',
  'list-detail',
  'toast-text', // the text of the toast
]);

interface Use {
  cls: string;
  file: string;
}

function files_under(dir: string, ending: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...files_under(path, ending));
    else if (name.endsWith(ending)) out.push(path);
  }
  return out.sort();
}

/** The class names that some selector of the stylesheets names. */
export function classes_with_rules(css: string): Set<string> {
  const found = new Set<string>();
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/"[^"]*"|'[^']*'/g, '""');
  for (const m of text.matchAll(/([^{};]*)\{/g)) {
    const prelude = m[1]!.trim();
    if (prelude.startsWith('@')) continue; // media queries and keyframes hold no selectors
    for (const c of prelude.replace(/\[[^\]]*\]/g, '').matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) found.add(c[1]!);
  }
  return found;
}

type Node = { type: string; start?: number | null; end?: number | null; [k: string]: unknown };

/** What a class expression can put into the attribute: literal class words, and the dynamic parts
 *  (glued prefixes and whole values) as their listed values. Tests of conditions are skipped. */
function class_words(e: Node, src: string, file: string, unknown: string[]): string[] {
  const text_of = (n: Node) => src.slice(n.start ?? 0, n.end ?? 0);
  const dynamic = (n: Node, glued_prefix: string): string[] => {
    if (glued_prefix) {
      const values = DYNAMIC_PREFIXES[glued_prefix];
      if (values) return values.map((v) => glued_prefix + v);
      unknown.push(`${file}: prefix "${glued_prefix}" + ${text_of(n)}`);
      return [];
    }
    const key = `${file}: ${text_of(n)}`;
    const values = DYNAMIC_VALUES[key];
    if (values) return [...values];
    unknown.push(key);
    return [];
  };
  // Splits a run of text and values into words; a value glued to the text before it is a prefix.
  const words_of_parts = (parts: (string | Node)[]): string[] => {
    const out: string[] = [];
    let pending = '';
    for (const p of parts) {
      if (typeof p === 'string') {
        pending += p;
        continue;
      }
      const words = pending.split(/\s+/);
      const glued = /\S$/.test(pending) ? words.pop()! : '';
      out.push(...words.filter(Boolean));
      pending = '';
      const options = literal_alternatives(p);
      if (options && options.length === 1) pending = glued + options[0];
      else if (options) {
        // A choice between literals after a prefix (`'tab' + (on ? ' active' : '')`).
        for (const o of options) out.push(...(glued + o).split(/\s+/).filter(Boolean));
      } else if (p.type === 'ConditionalExpression' || p.type === 'LogicalExpression') {
        if (glued) out.push(glued);
        out.push(...class_words(p, src, file, unknown));
      } else out.push(...dynamic(p, glued));
    }
    out.push(...pending.split(/\s+/).filter(Boolean));
    return out;
  };
  const literal_or_null = (n: Node): string | null => {
    if (n.type === 'StringLiteral') return n.value as string;
    if (n.type === 'TemplateLiteral' && (n.expressions as Node[]).length === 0)
      return ((n.quasis as Node[])[0]!.value as { cooked: string }).cooked;
    return null;
  };
  const literal_alternatives = (n: Node): string[] | null => {
    const lit = literal_or_null(n);
    if (lit !== null) return [lit];
    if (n.type !== 'ConditionalExpression') return null;
    const a = literal_alternatives(n.consequent as Node);
    const b = literal_alternatives(n.alternate as Node);
    return a && b ? [...a, ...b] : null;
  };
  const flatten_plus = (n: Node): (string | Node)[] => {
    if (n.type === 'BinaryExpression' && n.operator === '+')
      return [...flatten_plus(n.left as Node), ...flatten_plus(n.right as Node)];
    if (n.type === 'TemplateLiteral') {
      const quasis = n.quasis as Node[];
      const exprs = n.expressions as Node[];
      const out: (string | Node)[] = [];
      quasis.forEach((q, i) => {
        out.push((q.value as { cooked: string }).cooked);
        if (i < exprs.length) out.push(exprs[i]!);
      });
      return out;
    }
    const lit = literal_or_null(n);
    return lit !== null ? [lit] : [n];
  };
  switch (e.type) {
    case 'ConditionalExpression':
      return [
        ...class_words(e.consequent as Node, src, file, unknown),
        ...class_words(e.alternate as Node, src, file, unknown),
      ];
    case 'LogicalExpression':
      return e.operator === '&&'
        ? class_words(e.right as Node, src, file, unknown)
        : [...class_words(e.left as Node, src, file, unknown), ...class_words(e.right as Node, src, file, unknown)];
    case 'StringLiteral':
    case 'TemplateLiteral':
    case 'BinaryExpression':
      return words_of_parts(flatten_plus(e));
    default:
      return dynamic(e, '');
  }
}

function visit(node: unknown, on: (n: Node) => void): void {
  if (!node || typeof node !== 'object') return;
  if (Array.isArray(node)) {
    for (const x of node) visit(x, on);
    return;
  }
  const n = node as Node;
  if (typeof n.type !== 'string') return;
  on(n);
  for (const [k, v] of Object.entries(n)) if (k !== 'loc' && v && typeof v === 'object') visit(v, on);
}

/** Every class a component file sets, with the dynamic expressions that are not listed. */
export function classes_used(file: string, src: string): { uses: Use[]; unknown: string[] } {
  const uses: Use[] = [];
  const unknown: string[] = [];
  const ast = parse(src, { sourceType: 'module', plugins: ['typescript', 'jsx'] });
  visit(ast.program, (n) => {
    if (n.type !== 'JSXAttribute') return;
    const name = (n.name as Node).name;
    if (name !== 'class' && name !== 'className') return;
    const value = n.value as Node | null;
    if (!value) return;
    const expr = value.type === 'JSXExpressionContainer' ? (value.expression as Node) : value;
    for (const cls of new Set(class_words(expr, src, file, unknown))) uses.push({ cls, file });
  });
  return { uses, unknown };
}

describe('every class a screen sets has a rule', () => {
  const css = files_under(SRC, '.css')
    .map((f) => readFileSync(f, 'utf8'))
    .join('\n');
  const defined = classes_with_rules(css);
  const uses: Use[] = [];
  const unknown: string[] = [];
  for (const path of files_under(SRC, '.tsx')) {
    const found = classes_used(relative(SRC, path), readFileSync(path, 'utf8'));
    uses.push(...found.uses);
    unknown.push(...found.unknown);
  }

  it('reads the forms the components use', () => {
    const table: [string, string[]][] = [
      ['<p class="a  b" />', ['a', 'b']],
      ["<p class={'tab' + (on ? ' active' : '')} />", ['tab', 'active']],
      ['<p class={`oq-row${on ? \' ticked\' : \'\'}`} />', ['oq-row', 'ticked']],
      ['<p class={`oq-badge state-${s.status}`} />', ['oq-badge', ...DYNAMIC_PREFIXES['state-']!.map((v) => 'state-' + v)]],
      ["<p class={on ? 'x' : 'y'} />", ['x', 'y']],
      ["<p class={busy && 'wait'} />", ['wait']],
      ["<p class={'toast ' + (t.kind || 'pending')} />", ['toast', 'ok', 'err', 'pending']],
      ["<p class={'seg-' + (on ? 'on' : 'off') + ' wide'} />", ['seg-on', 'seg-off', 'wide']],
      ["<p class={s.startsWith('Failed') ? 'err' : ''} />", ['err']],
    ];
    for (const [src, want] of table) expect(classes_used('shell/MainPanel.tsx', src).uses.map((u) => u.cls)).toEqual(want);
    expect(classes_used('t.tsx', '<p class={`pill-${kind}`} />').unknown).toEqual(['t.tsx: prefix "pill-" + kind']);
    expect(classes_used('t.tsx', '<p class={look} />').unknown).toEqual(['t.tsx: look']);
    expect([...classes_with_rules('/* .gone */ .a.b > .c:hover, .d[data-x=".e"] { width: .5em } @media (x) { .f {} }')]).toEqual([
      'a',
      'b',
      'c',
      'd',
      'f',
    ]);
  });

  it('knows the values of every dynamic class', () => {
    expect(unknown).toEqual([]);
  });

  it('finds a rule for every class', () => {
    const missing = new Map<string, Set<string>>();
    for (const u of uses) {
      if (defined.has(u.cls) || NO_RULE_NEEDED.has(u.cls)) continue;
      if (!missing.has(u.cls)) missing.set(u.cls, new Set());
      missing.get(u.cls)!.add(u.file);
    }
    const report = [...missing].map(([cls, files]) => `${cls} (${[...files].join(', ')})`).sort();
    expect(report.join('\n'), 'classes without a rule').toBe('');
  });

  it('lists only classes in use as needing no rule', () => {
    const used = new Set(uses.map((u) => u.cls));
    expect([...NO_RULE_NEEDED].filter((c) => !used.has(c) || defined.has(c))).toEqual([]);
  });
});
