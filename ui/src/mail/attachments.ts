// The rules of the attachment panel: how risky a file name is, its icon, size, notes and
// titles, and the texts of its confirmations and failures. No DOM, no components.
import { error_text, is_message_moved } from '../bridge/invoke';
import { plural } from '../lib/plural';

export type Risk = 'high' | 'medium' | 'none';

// Programs and scripts Windows runs on a double click, plus what a Linux file manager launches:
// desktop entries, AppImages, Flatpak references, snaps and Python or Perl scripts.
const HIGH = new Set([
  'exe', 'scr', 'com', 'bat', 'cmd', 'pif', 'msi', 'msix', 'cpl', 'jar', 'vbs', 'vbe', 'js', 'jse', 'wsf',
  'wsh', 'ps1', 'psm1', 'psd1', 'hta', 'reg', 'lnk', 'scf', 'dll', 'apk', 'gadget', 'app', 'dmg', 'pkg',
  'deb', 'rpm', 'run', 'bin', 'sh', 'ipa', 'vb', 'ws', 'chm',
  'desktop', 'appimage', 'flatpakref', 'snap', 'py', 'pl',
]);
// Archives, disk images, web pages and macro-enabled Office files: they can carry or lead to code.
const MEDIUM = new Set([
  'zip', 'rar', '7z', 'cab', 'arj', 'ace', 'z', 'gz', 'tgz', 'tar', 'iso', 'img', 'vhd', 'udf', 'html',
  'htm', 'mht', 'mhtml', 'xml', 'svg', 'url', 'docm', 'xlsm', 'pptm', 'dotm', 'xltm', 'potm', 'xlsb', 'xlam',
]);
// What a disguised program pretends to be in front of its real extension.
const DOCUMENT_LOOKS = new Set(['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'jpg', 'jpeg', 'png', 'txt', 'csv', 'zip']);

export interface Grade {
  risk: Risk;
  /** A program dressed up as a document: "invoice.pdf.exe". */
  disguised: boolean;
}

export function grade(filename: string): Grade {
  const parts = filename.toLowerCase().split('.');
  if (parts.length < 2) return { risk: 'none', disguised: false };
  const ext = parts[parts.length - 1]!;
  if (HIGH.has(ext)) return { risk: 'high', disguised: parts.length >= 3 && DOCUMENT_LOOKS.has(parts[parts.length - 2]!) };
  return { risk: MEDIUM.has(ext) ? 'medium' : 'none', disguised: false };
}

/** The mark of an attachment's chip, a name in the shell's icon set: its risk first, else its kind. */
export function attachment_icon(filename: string, mime: string): string {
  const { risk } = grade(filename);
  if (risk === 'high') return 'ban';
  if (risk === 'medium') return 'alert';
  const m = (mime ?? '').toLowerCase();
  if (m.startsWith('image/')) return 'image';
  if (m === 'application/pdf') return 'fileText';
  if (m.includes('zip') || m.includes('compressed')) return 'archive';
  if (m.includes('word') || m.includes('document')) return 'fileText';
  if (m.includes('sheet') || m.includes('excel') || m.includes('csv')) return 'table';
  return 'paperclip';
}

// Sizes read as in the compose window's chips.
export { size_text } from '../compose/texts';

/** Above this a save can take long enough that the row says so. */
export const SLOW_SAVE_BYTES = 5_000_000;

export function attachment_note(filename: string, size: number, saving: boolean, assistant: string): string {
  if (saving) return size > SLOW_SAVE_BYTES ? '· downloading, a file this size can take a minute or two…' : '· saving…';
  const { risk } = grade(filename);
  if (risk === 'high') return `· runs code. ${assistant} advises against opening`;
  if (risk === 'medium') return '· can hide code, open only if expected';
  return '';
}

export function attachment_title(filename: string, assistant: string): string {
  const { risk } = grade(filename);
  if (risk === 'high') return `${assistant}: HIGH RISK, this file can run code. Don't open unless you were expecting it.`;
  if (risk === 'medium') return `${assistant}: can hide code or phish, open only if expected`;
  return 'Save to Downloads & open';
}

/** The question asked before a risky file is saved and opened; null when none is asked. */
export function confirm_text(filename: string, assistant: string): string | null {
  const { risk, disguised } = grade(filename);
  if (risk === 'high')
    return (
      `⛔ ${assistant} security check: HIGH RISK\n\n"${filename}"` +
      (disguised
        ? ' is disguised: it looks like a document but is actually an executable (a double-extension trick).'
        : ' is a program/script that can RUN CODE on your computer.') +
      `\n\nThis is the #1 way ransomware and trojans get in. ${assistant} strongly advises NOT opening it unless you were personally expecting this exact file from this exact sender.\n\nOpen it anyway? (Not recommended)`
    );
  if (risk === 'medium')
    return (
      `⚠ ${assistant} security check\n\n"${filename}" can hide code or lead to a phishing page (archives, web pages and macro-enabled Office files are common disguises).` +
      '\n\nOnly open it if you were expecting it from a sender you trust.\n\nSave and open it?'
    );
  return null;
}

/** The text after the first "error:" (any case), or the whole text when there is none. */
export function after_error_prefix(error: unknown): string {
  const text = error_text(error);
  const at = text.toLowerCase().indexOf('error:');
  return at < 0 ? text : text.slice(at + 'error:'.length).trimStart();
}

export const MOVED_TEXT =
  "Couldn't load the attachments: this message was moved on the server after TavenoDesk last synced, and TavenoDesk found no other copy of it. Open it in your mail provider to get the file.";

export function load_error_text(error: unknown): string {
  if (is_message_moved(error)) return MOVED_TEXT;
  return "Couldn't load the attachments: " + after_error_prefix(error).slice(0, 160);
}

export const gone_text = (filename: string): string => `${filename} is not on the server's copy of this message any more`;

/**
 * What a failed save shows: the backend's refusal to open a program it did save is a note, any
 * other failure an error.
 */
export function save_failure(filename: string, error: unknown): { note: string } | { error: string } {
  const rest = after_error_prefix(error);
  if (rest.startsWith('Saved to your Downloads folder')) return { note: `${filename}: ${rest}` };
  return { error: `Couldn't save ${filename}: ${error_text(error).slice(0, 160)}` };
}

export const attachments_heading = (n: number): string =>
  n === 0 ? 'Attachments' : `${n} ${plural(n, 'attachment', 'attachments')}`;

export const saved_all_text = (n: number): string => `Saved ${n} ${plural(n, 'file', 'files')} to Downloads.`;
