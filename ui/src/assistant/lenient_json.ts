// Reading JSON out of a model's answer: models wrap it in code fences and prose however often
// they are told not to, so the readers look for the JSON where it most likely stands.

/**
 * The text without the code fence around it (three backquotes, with or without the word json in
 * any capitals, at its start and at its end), trimmed. Backquotes inside the text stay: they may
 * belong to a value, and the readers find the JSON between prose and fences with `outer_span`.
 */
export function strip_fences(text: string): string {
  return text
    .trim()
    .replace(/^```(?:json)?/i, '')
    .replace(/```$/, '')
    .trim();
}

/** The text from the first `open` to the last `close` when both exist in that order, else all of it. */
export function outer_span(text: string, open: string, close: string): string {
  const start = text.indexOf(open);
  const end = text.lastIndexOf(close);
  return start >= 0 && end > start ? text.slice(start, end + 1) : text;
}

/** The parsed value, or undefined when the text is not JSON. */
export function try_parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export const is_plain_object = (v: unknown): v is Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v);
