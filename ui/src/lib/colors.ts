import { COLOR_NAMES } from '../store/preferences';

// A colour tag as CSS: a name maps to the theme's device colour, hex stays hex.
export function colorCss(tag: string | null | undefined): string | null {
  if (!tag) return null;
  if ((COLOR_NAMES as readonly string[]).includes(tag)) return `hsl(var(--device-${tag}))`;
  if (/^#[0-9a-fA-F]{6}$/.test(tag)) return tag.toLowerCase();
  return null;
}

// The colour mixed at 22 % into transparency, for tinted tab backgrounds.
export function tintCss(tag: string | null | undefined): string | null {
  const c = colorCss(tag);
  return c ? `color-mix(in srgb, ${c} 22%, transparent)` : null;
}
