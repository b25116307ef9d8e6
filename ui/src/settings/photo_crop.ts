// The profile photo is the centred square of the picture, scaled to a small fixed size.

export const PHOTO_SIDE = 256;
export const PHOTO_QUALITY = 0.85;

/** The source rectangle: the centred square whose side is the shorter of width and height. */
export function centre_square(width: number, height: number): { sx: number; sy: number; side: number } {
  const side = Math.min(width, height);
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side };
}
