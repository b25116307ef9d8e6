// The agents' cartoon faces: twelve presets drawn as SVG from a table, and the user's choice per
// agent, kept on this computer in `agent_avatars`. The SVG text is built only from the table and
// numbers, never from an agent's name or any other outside text.
import { signal } from '@preact/signals';
import { set_setting, get_setting } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import { AVATAR_IDS, K, avatar_of, read_agent_avatars } from '../bridge/stored_keys';
import { show_toast } from '../shell/navigation';

export const SKIN_TONES = {
  porcelain: '#FBD7BD',
  sand: '#F2C09A',
  honey: '#DFA274',
  olive: '#C68A5E',
  cocoa: '#9A5F38',
  espresso: '#6E4126',
} as const;
export type Skin = keyof typeof SKIN_TONES;

export type Hair =
  | { kind: 'fringe' | 'long' | 'curls5' | 'bun' | 'spiky' | 'parted' | 'curls_top'; color: string }
  | { kind: 'cap'; color: string; brim: string }
  | { kind: 'none' };
export type Extra =
  | { kind: 'none' }
  | { kind: 'glasses' | 'sunglasses' | 'headphones'; color: string }
  | { kind: 'beard'; color: string };

export interface AvatarPreset {
  id: (typeof AVATAR_IDS)[number];
  label: string;
  bg: string;
  skin: Skin;
  shirt: string;
  hair: Hair;
  mouth: 'open' | 'line';
  extra: Extra;
  /** Hair behind the head, in two tones. */
  behind?: [string, string];
}

export const AVATAR_PRESETS: readonly AvatarPreset[] = [
  { id: 'sunny', label: 'Sunny', bg: '#FFC93C', skin: 'sand', shirt: '#2F6BF0', hair: { kind: 'fringe', color: '#3A2A1C' }, mouth: 'open', extra: { kind: 'none' } },
  { id: 'rosa', label: 'Rosa', bg: '#FF4FA3', skin: 'porcelain', shirt: '#14C2C2', hair: { kind: 'long', color: '#2B2118' }, mouth: 'line', extra: { kind: 'none' } },
  { id: 'kofi', label: 'Kofi', bg: '#25C8E0', skin: 'espresso', shirt: '#FF7A3D', hair: { kind: 'curls5', color: '#221A12' }, mouth: 'open', extra: { kind: 'none' } },
  { id: 'vera', label: 'Vera', bg: '#8B5CF6', skin: 'honey', shirt: '#FFC93C', hair: { kind: 'bun', color: '#4A2C16' }, mouth: 'line', extra: { kind: 'glasses', color: '#2B2118' } },
  { id: 'dash', label: 'Dash', bg: '#F0453A', skin: 'olive', shirt: '#1F2A44', hair: { kind: 'spiky', color: '#25C8E0' }, mouth: 'open', extra: { kind: 'sunglasses', color: '#2B2118' } },
  { id: 'amara', label: 'Amara', bg: '#3DC46A', skin: 'cocoa', shirt: '#E040A0', hair: { kind: 'none' }, mouth: 'line', extra: { kind: 'none' }, behind: ['#F0453A', '#C22A22'] },
  { id: 'bram', label: 'Bram', bg: '#FF7A3D', skin: 'sand', shirt: '#3DC46A', hair: { kind: 'parted', color: '#C43A2B' }, mouth: 'line', extra: { kind: 'beard', color: '#C43A2B' } },
  { id: 'isla', label: 'Isla', bg: '#17B0A0', skin: 'porcelain', shirt: '#8B5CF6', hair: { kind: 'curls_top', color: '#E8B84B' }, mouth: 'open', extra: { kind: 'none' } },
  { id: 'nori', label: 'Nori', bg: '#3B7DF5', skin: 'honey', shirt: '#FFC93C', hair: { kind: 'parted', color: '#2B2118' }, mouth: 'line', extra: { kind: 'headphones', color: '#F0453A' } },
  { id: 'pip', label: 'Pip', bg: '#E040A0', skin: 'porcelain', shirt: '#25C8E0', hair: { kind: 'cap', color: '#3DC46A', brim: '#2A9E52' }, mouth: 'open', extra: { kind: 'none' } },
  { id: 'zuri', label: 'Zuri', bg: '#FFD84D', skin: 'espresso', shirt: '#8B5CF6', hair: { kind: 'curls_top', color: '#FF4FA3' }, mouth: 'line', extra: { kind: 'glasses', color: '#FFFFFF' } },
  { id: 'sol', label: 'Sol', bg: '#5B6BF5', skin: 'olive', shirt: '#FFC93C', hair: { kind: 'fringe', color: '#F2F0EA' }, mouth: 'line', extra: { kind: 'beard', color: '#F2F0EA' } },
];

const INK = '#2B2118';

/** The preset of an id; an id that names none is the first preset. */
export const preset_of = (id: string): AvatarPreset => AVATAR_PRESETS.find((p) => p.id === id) ?? AVATAR_PRESETS[0];

function hair_svg(h: Hair): string {
  switch (h.kind) {
    case 'none':
      return '';
    case 'fringe':
      return `<path d="M20 28c0-10 6-16 13-16s12 5 12 13c-6-1-14-4-18-9-2 5-4 9-7 12z" fill="${h.color}"/>`;
    case 'long':
      return `<path d="M17 50V27c0-10 7-16 15-16s15 6 15 16v23h-6V29H23v21z" fill="${h.color}"/>`;
    case 'curls5':
      return [18, 25, 32, 39, 46].map((x, i) => `<circle cx="${x}" cy="${i % 2 ? 14 : 17}" r="6" fill="${h.color}"/>`).join('');
    case 'bun':
      return `<circle cx="32" cy="9" r="6" fill="${h.color}"/><path d="M20 26c0-8 5-13 12-13s12 5 12 13c-8-4-16-4-24 0z" fill="${h.color}"/>`;
    case 'spiky':
      return `<path d="M20 24l2-10 4 6 3-10 3 9 4-9 2 9 4-6 1 11c-8-3-15-3-23 0z" fill="${h.color}"/>`;
    case 'parted':
      return `<path d="M20 25c0-8 5-13 12-13s12 5 12 13c-5 0-9-3-11-6-2 3-7 6-13 6z" fill="${h.color}"/>`;
    case 'curls_top':
      return [22, 28, 34, 40, 25, 31, 37].map((x, i) => `<circle cx="${x}" cy="${i < 4 ? 15 : 11}" r="4.5" fill="${h.color}"/>`).join('');
    case 'cap':
      return `<path d="M20 23c0-8 5-12 12-12s12 4 12 12z" fill="${h.color}"/><rect x="30" y="21" width="20" height="4" rx="2" fill="${h.brim}"/>`;
  }
}

function extra_svg(e: Extra): string {
  switch (e.kind) {
    case 'none':
      return '';
    case 'glasses':
      return `<g fill="none" stroke="${e.color}" stroke-width="1.6"><circle cx="27" cy="30" r="4"/><circle cx="37" cy="30" r="4"/><path d="M31 30h2"/></g>`;
    case 'sunglasses':
      return `<g fill="${e.color}"><rect x="22" y="27" width="9" height="6" rx="2"/><rect x="33" y="27" width="9" height="6" rx="2"/><rect x="30" y="28" width="4" height="1.6"/></g>`;
    case 'beard':
      return `<path d="M21 34c1 9 5 13 11 13s10-4 11-13c-3 4-7 5-11 5s-8-1-11-5z" fill="${e.color}"/><g stroke="${e.color}" stroke-width="2" stroke-linecap="round"><path d="M24 25h5M35 25h5"/></g>`;
    case 'headphones':
      return `<g fill="none" stroke="${e.color}" stroke-width="3"><path d="M17 30c0-11 7-18 15-18s15 7 15 18"/></g><rect x="14" y="27" width="6" height="9" rx="2" fill="${e.color}"/><rect x="44" y="27" width="6" height="9" rx="2" fill="${e.color}"/>`;
  }
}

/** The face as SVG text, `size` pixels square. */
export function avatar_svg(preset_id: string, size = 32): string {
  const p = preset_of(preset_id);
  const skin = SKIN_TONES[p.skin];
  const px = Number.isFinite(size) && size > 0 ? Math.round(size) : 32;
  const mouth =
    p.mouth === 'open'
      ? `<path d="M27 36h10a5 5 0 0 1-10 0z" fill="${INK}"/>`
      : `<path d="M27 37q5 4 10 0" fill="none" stroke="${INK}" stroke-width="1.8" stroke-linecap="round"/>`;
  const layers = [
    p.behind ? `<path d="M16 52V28c0-11 7-17 16-17s16 6 16 17v24z" fill="${p.behind[0]}"/><path d="M40 52V30h8v22z" fill="${p.behind[1]}"/>` : '',
    `<path d="M8 64c0-12 10-18 24-18s24 6 24 18z" fill="${p.shirt}"/>`,
    `<rect x="28" y="40" width="8" height="9" fill="${skin}"/>`,
    `<circle cx="20" cy="31" r="3.5" fill="${skin}"/><circle cx="44" cy="31" r="3.5" fill="${skin}"/>`,
    `<rect x="20" y="14" width="24" height="30" rx="11" fill="${skin}"/>`,
    hair_svg(p.hair),
    `<circle cx="27" cy="30" r="1.8" fill="${INK}"/><circle cx="37" cy="30" r="1.8" fill="${INK}"/>`,
    mouth,
    extra_svg(p.extra),
  ].join('');
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="${px}" height="${px}" role="img" aria-label="${p.label}" style="display:block;border-radius:50%">` +
    `<circle cx="32" cy="32" r="32" fill="${p.bg}"/><g style="clip-path:circle(32px at 32px 32px)">${layers}</g></svg>`
  );
}

/** The user's faces per agent id, read once at mount. */
export const agent_avatars = signal<Record<string, string>>({});

export const face_of = (agent_id: string): string => avatar_of(agent_avatars.value, agent_id);
/** The agent's colour, for its chips and its chart. */
export const avatar_colour = (agent_id: string): string => preset_of(face_of(agent_id)).bg;

export async function load_agent_avatars(): Promise<void> {
  if (!is_desktop()) return;
  try {
    agent_avatars.value = read_agent_avatars(await get_setting(K.agent_avatars));
  } catch {
    agent_avatars.value = {};
  }
}

export async function choose_avatar(agent_id: string, preset_id: string): Promise<void> {
  const next = { ...agent_avatars.value, [agent_id]: preset_id };
  agent_avatars.value = next;
  try {
    await set_setting(K.agent_avatars, JSON.stringify(next));
  } catch {
    show_toast('err', "Couldn't save that picture. Try again in a moment.");
    await load_agent_avatars();
  }
}
