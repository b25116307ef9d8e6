// A text read out of a value of unknown type (a model's answer, a stored record). The readers
// differ in what, besides a string, counts as text; each caller takes the one its record needs.

/** The value when it is a string, else empty. */
export const text_if_string = (v: unknown): string => (typeof v === 'string' ? v : '');

/** A string as it is or a number written out; anything else is empty. */
export const text_if_string_or_number = (v: unknown): string =>
  typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';

/** A string, number or boolean written out; anything else (objects, lists, null) is empty. */
export const text_if_scalar = (v: unknown): string =>
  typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean' ? String(v) : '';

/** Any value written out as `String` writes it; null and undefined are empty. */
export const text_of_any = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
