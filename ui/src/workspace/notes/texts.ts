// Words of the Notes view: Joplin's failures in the user's terms and the sizes of pinned files.

const REACH = [
  'network error',
  'error sending request',
  'connection refused',
  'refused',
  'failed to connect',
  'timed out',
  'timeout',
  'os error',
  'dns',
];
const TOKEN = ['401', '403', 'forbidden', 'unauthor', 'invalid token'];

export const JOPLIN_REACH =
  "Couldn't reach Joplin. Open the Joplin desktop app and make sure its Web Clipper service is on (Tools → Options → Web Clipper → Enable), then Retry.";
export const JOPLIN_TOKEN =
  "Joplin didn't accept the token. Copy a fresh one from Joplin (Tools → Options → Web Clipper) and reconnect.";

/** A Joplin failure as shown: the token never in view, then the reach or token sentence, else as it came. */
export function joplin_words(error: string): string {
  const masked = error.replace(/token=[^&\s"')]*/gi, 'token=…');
  const lower = masked.toLowerCase();
  if (REACH.some((w) => lower.includes(w))) return JOPLIN_REACH;
  if (TOKEN.some((w) => lower.includes(w))) return JOPLIN_TOKEN;
  return masked;
}

/** "1.5 MB" above a million bytes, else whole kilobytes, at least 1. */
export function file_size(bytes: number): string {
  if (bytes > 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

/** The Base64 part of a data URL: everything after its first comma. */
export const data_url_b64 = (url: string): string => url.slice(url.indexOf(',') + 1);

/** The toast after pinning files: ok only when every one was taken. */
export function pinned_toast(failed: readonly { name: string; error: string }[]): { kind: 'ok' | 'err'; text: string } {
  if (!failed.length) return { kind: 'ok', text: 'Added to My files ✓' };
  return { kind: 'err', text: `Couldn't add ${failed.map((f) => f.name).join(', ')}: ${failed[0]!.error}` };
}
