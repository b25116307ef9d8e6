// Reading JSON out of a model's answer: models wrap it in code fences and prose however often
// they are told not to, so the readers look for the JSON where it most likely stands.

/** Every code fence (three backquotes, with or without the word json in any capitals) removed, trimmed. */
export function strip_fences(text: string): string {
  return text.replace(/```(?:json)?/gi, '').trim();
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
