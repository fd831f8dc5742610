// WCAG contrast of the theme's HSL triples, and the readable text colours derived
// from a theme where its table gives a fill colour but no text colour for it.

export type Rgb = [number, number, number];

interface Hsl {
  h: number;
  s: number;
  l: number;
}

export function parseHsl(triple: string): Hsl {
  const [h, s, l] = triple.split(' ').map((p) => Number.parseFloat(p));
  return { h, s, l };
}

export function formatHsl({ h, s, l }: Hsl): string {
  const round = (n: number) => Math.round(n * 10) / 10;
  return `${round(h)} ${round(s)}% ${round(l)}%`;
}

export function hslToRgb(triple: string): Rgb {
  const { h, s, l } = parseHsl(triple);
  const sat = s / 100;
  const light = l / 100;
  const k = (n: number) => (n + h / 30) % 12;
  const a = sat * Math.min(light, 1 - light);
  const f = (n: number) => light - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
  return [f(0) * 255, f(8) * 255, f(4) * 255];
}

export function luminance([r, g, b]: Rgb): number {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// `top` at `alpha` painted over `bottom`, as a translucent fill is seen.
export function blend(top: Rgb, bottom: Rgb, alpha: number): Rgb {
  return [0, 1, 2].map((i) => top[i] * alpha + bottom[i] * (1 - alpha)) as Rgb;
}

export const AA_TEXT = 4.5;

// The colour nearest to `colour` (same hue and saturation, lightness moved by the
// fewest steps) that reads at `min` on every background. Keeps the colour as it is
// when it already does.
export function readableOn(colour: string, backgrounds: Rgb[], min = AA_TEXT): string {
  const base = parseHsl(colour);
  const at = (l: number) => formatHsl({ ...base, l });
  const ok = (l: number) => l >= 0 && l <= 100 && backgrounds.every((bg) => contrast(hslToRgb(at(l)), bg) >= min);
  if (ok(base.l)) return colour;
  for (let step = 1; step <= 100; step++) {
    if (ok(base.l + step)) return at(base.l + step);
    if (ok(base.l - step)) return at(base.l - step);
  }
  // No lightness of this hue reads on all of them: the plainer of white and black.
  const white = Math.min(...backgrounds.map((bg) => contrast([255, 255, 255], bg)));
  const black = Math.min(...backgrounds.map((bg) => contrast([0, 0, 0], bg)));
  return white >= black ? '0 0% 100%' : '0 0% 0%';
}

// The text colours the stylesheet draws with, each made readable on the fills it is
// drawn over. The theme tables give fills (destructive, primary) that several
// themes also used as text, unreadable on their own backgrounds.
export const TEXT_NAMES = ['muted-text', 'destructive-text', 'primary-text', 'on-primary', 'on-destructive', 'on-accent'] as const;
export type TextName = (typeof TEXT_NAMES)[number];

type ChromeColours = Record<
  | 'background'
  | 'foreground'
  | 'card'
  | 'card-foreground'
  | 'popover'
  | 'muted'
  | 'accent'
  | 'primary'
  | 'destructive'
  | 'muted-foreground'
  | 'primary-foreground'
  | 'destructive-foreground'
  | 'accent-foreground'
  | 'ring',
  string
>;

// Text on an accent fill (hovered and highlighted rows) uses on-accent throughout.
// Error lines and strips tint their background with 12 % of the destructive colour.
export const ERROR_TINT = 0.12;

export function textBackdrops(c: ChromeColours): Record<TextName, { text: string; on: Rgb[] }> {
  const rgb = (name: keyof ChromeColours) => hslToRgb(c[name]);
  const surfaces = [rgb('background'), rgb('card'), rgb('popover')];
  return {
    'muted-text': { text: c['muted-foreground'], on: [...surfaces, rgb('muted')] },
    'destructive-text': {
      text: c.destructive,
      on: [...surfaces, ...surfaces.map((s) => blend(rgb('destructive'), s, ERROR_TINT))],
    },
    'primary-text': { text: c.primary, on: surfaces },
    'on-primary': { text: c['primary-foreground'], on: [rgb('primary')] },
    'on-destructive': { text: c['destructive-foreground'], on: [rgb('destructive')] },
    'on-accent': { text: c['accent-foreground'], on: [rgb('accent')] },
  };
}

export function textColours(c: ChromeColours): Record<TextName, string> {
  const out = {} as Record<TextName, string>;
  for (const [name, { text, on }] of Object.entries(textBackdrops(c))) out[name as TextName] = readableOn(text, on);
  return out;
}

// Focus outlines and other marks that are not text need 3:1 against what they
// are drawn on.
export const AA_MARK = 3;

// The colours of marks the theme tables do not give: the focus ring, drawn just
// outside a control over any surface, and the fill of a selected row with the
// text drawn on it. Each table's ring and primary are the starting point, moved
// until the ring and the fill stand out at 3:1 from every surface a list or a
// control sits on.
export const MARK_NAMES = ['focus-ring', 'selection', 'on-selection'] as const;
export type MarkName = (typeof MARK_NAMES)[number];

function surfaces(c: ChromeColours): Rgb[] {
  return [hslToRgb(c.background), hslToRgb(c.card), hslToRgb(c.popover)];
}

export function markColours(c: ChromeColours): Record<MarkName, string> {
  const on = surfaces(c);
  const selection = readableOn(c.primary, on, AA_MARK);
  const fill = [hslToRgb(selection)];
  // The card's own text when it reads on the fill, else the nearer of the
  // fill's text colours that does.
  const text = [c['card-foreground'], c['primary-foreground']].find((t) => contrast(hslToRgb(t), fill[0]) >= AA_TEXT);
  return {
    'focus-ring': readableOn(c.ring, on, AA_MARK),
    selection,
    'on-selection': text ?? readableOn(c['card-foreground'], fill),
  };
}

export interface RowState {
  state: string;
  text: Rgb;
  fill: Rgb;
  outline: Rgb;
  // What the row's fill must stand out from, when it marks a state.
  list?: Rgb[];
}

// A list row in each of its states as the stylesheet draws it: the text over its
// fill, the focus outline drawn inside the row over that same fill, and for the
// selected state the fill against the lists it sits in (sidebar on the card,
// file and packet lists on the background).
export function rowStates(c: ChromeColours): RowState[] {
  const rgb = (name: keyof ChromeColours) => hslToRgb(c[name]);
  const derived = textColours(c);
  const marks = markColours(c);
  const onAccent = hslToRgb(derived['on-accent']);
  const onSelection = hslToRgb(marks['on-selection']);
  return [
    { state: 'plain', text: rgb('card-foreground'), fill: rgb('card'), outline: hslToRgb(marks['focus-ring']) },
    { state: 'plain on the background', text: rgb('foreground'), fill: rgb('background'), outline: hslToRgb(marks['focus-ring']) },
    { state: 'hovered or active', text: onAccent, fill: rgb('accent'), outline: onAccent },
    {
      state: 'selected',
      text: onSelection,
      fill: hslToRgb(marks.selection),
      outline: onSelection,
      list: surfaces(c),
    },
  ];
}
