// Which language an agent writes in, and whether a written sequence came back in another one.
// Detection counts common short words; it stays undecided rather than guess on little text.
import type { TouchIn } from '../bridge/records';

const LANGUAGE_FORMS: [string, string[]][] = [
  ['English', ['en', 'english', 'anglais', 'inglés', 'ingles']],
  ['French', ['fr', 'french', 'français', 'francais']],
  ['Spanish', ['es', 'spanish', 'español', 'espanol', 'espagnol']],
  ['Italian', ['it', 'italian', 'italiano', 'italien']],
  ['German', ['de', 'german', 'deutsch', 'allemand']],
  ['Portuguese', ['pt', 'portuguese', 'português', 'portugues']],
  ['Dutch', ['nl', 'dutch', 'nederlands']],
  ['Arabic', ['ar', 'arabic', 'العربية', 'arabe']],
];

/** The languages the writers know by name, in the order they are offered. */
export const KNOWN_LANGUAGES: readonly string[] = LANGUAGE_FORMS.map(([name]) => name);

const by_form = new Map(LANGUAGE_FORMS.flatMap(([name, forms]) => forms.map((f): [string, string] => [f, name])));

/** A known form ("fr", "Français") as its language name; anything else trimmed as written. */
export function normalise_language(name: string | null | undefined): string {
  const trimmed = (name ?? '').trim();
  return by_form.get(trimmed.toLowerCase()) ?? trimmed;
}

const WORDS: [string, string[]][] = [
  ['English', ['the', 'and', 'you', 'your', 'with', 'for', 'we', 'our', 'is', 'are', 'to', 'of', 'this', 'that', 'would', 'have', "i'm", 'it']],
  [
    'French',
    ['le', 'les', 'et', 'vous', 'votre', 'vos', 'nous', 'notre', 'est', 'sont', 'pour', 'avec', 'je', 'une', 'des', 'du', 'au', 'cette', 'bonjour', 'cordialement'],
  ],
  ['Spanish', ['el', 'los', 'las', 'y', 'usted', 'su', 'nosotros', 'nuestro', 'es', 'son', 'estamos', 'saludos', 'hola', 'muy', 'gracias']],
  ['Italian', ['il', 'gli', 'voi', 'vostro', 'noi', 'nostro', 'sono', 'per', 'della', 'che', 'siamo', 'cordiali', 'saluti', 'grazie']],
  ['German', ['der', 'die', 'das', 'und', 'sie', 'ihr', 'ihre', 'wir', 'unser', 'ist', 'sind', 'für', 'mit', 'eine', 'ich', 'nicht', 'grüße']],
  ['Portuguese', ['o', 'os', 'você', 'seu', 'sua', 'nós', 'nosso', 'é', 'são', 'com', 'uma', 'não', 'obrigado', 'muito']],
  ['Dutch', ['het', 'een', 'uw', 'wij', 'ons', 'onze', 'zijn', 'voor', 'ik', 'niet', 'groeten', 'wordt']],
];
const WORD_SETS = WORDS.map(([name, words]) => [name, new Set(words)] as const);

/**
 * The language a text is written in, or null when undecided. "ß" counts as a letter with the
 * accented ones, or "grüße" could never be read as German.
 */
export function detect_outreach_language(text: string | null | undefined): string | null {
  const plain = (text ?? '')
    .replace(/\{\{[^}]*\}\}/g, ' ')
    .replace(/https?:\/\/\S+/gi, ' ')
    .toLowerCase();
  const arabic = (plain.match(/[\u0600-\u06ff]/g) ?? []).length;
  const latin = (plain.match(/[a-zß-ÿ]/g) ?? []).length;
  if (arabic > 20 && arabic > latin) return 'Arabic';
  const words = plain.match(/[a-zß-ÿ']+/g) ?? [];
  if (words.length < 12) return null;
  const counts = WORD_SETS.map(([name, set]) => ({ name, n: words.filter((w) => set.has(w)).length })).sort(
    (a, b) => b.n - a.n,
  );
  const [top, second] = counts;
  if (top.n < 4 || top.n < 2 * second.n) return null;
  return top.name;
}

/** True only when the sequence is clearly in a language other than the one expected. */
export function is_wrong_language(touches: readonly TouchIn[], expected: string | null | undefined): boolean {
  const want = normalise_language(expected);
  if (!KNOWN_LANGUAGES.includes(want)) return false;
  const found = detect_outreach_language(touches.map((t) => `${t.subject ?? ''}\n${t.body ?? ''}`).join('\n'));
  return found !== null && found !== want;
}
