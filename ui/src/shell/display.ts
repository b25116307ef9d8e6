// Display helpers shared by every view of the shell. No DOM, no components.
import { progress_folder_label } from '../mail/labels';

export const ACCOUNT_COLOURS = [
  '--c-personal',
  '--c-studio',
  '--c-lumen',
  '--c-advisory',
  '--c-press',
  '--c-univ',
] as const;

/** The colour token of the account at this position of the account list. */
export const account_colour = (position: number): string =>
  `var(${ACCOUNT_COLOURS[((position % 6) + 6) % 6]})`;

/** First letters of the first two words, upper-cased; "·" when the name gives none. */
export function initials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean);
  const letters = words
    .slice(0, 2)
    .map((w) => Array.from(w)[0] ?? '')
    .join('')
    .toUpperCase();
  return letters || '·';
}

/** Folder names in the server-search progress line. */
export const search_folder_name = (name: string): string => progress_folder_label(name);
