import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  AA_MARK,
  AA_TEXT,
  contrast,
  hslToRgb,
  MARK_NAMES,
  markColours,
  readableOn,
  rowStates,
  textBackdrops,
  textColours,
  TEXT_NAMES,
} from './contrast';
import type { Rgb } from './contrast';
import { THEMES, themeFor, DEFAULT_THEME_ID } from './themes';

// The pairs the theme tables give as text on a fill, drawn as they are.
const TABLE_PAIRS = [
  ['foreground', 'background'],
  ['card-foreground', 'card'],
  ['popover-foreground', 'popover'],
  ['secondary-foreground', 'secondary'],
] as const;

describe('text contrast in every theme', () => {
  it.each(THEMES.map((t) => [t.id, t] as const))('%s: every text pair reads at 4.5:1 or more', (_id, t) => {
    const low: string[] = [];
    for (const [text, fill] of TABLE_PAIRS) {
      const ratio = contrast(hslToRgb(t.chrome[text]), hslToRgb(t.chrome[fill]));
      if (ratio < AA_TEXT) low.push(`${text} on ${fill}: ${ratio.toFixed(2)}`);
    }
    const derived = textColours(t.chrome);
    for (const [name, { on }] of Object.entries(textBackdrops(t.chrome))) {
      on.forEach((bg, i) => {
        const ratio = contrast(hslToRgb(derived[name as keyof typeof derived]), bg);
        if (ratio < AA_TEXT) low.push(`${name} on backdrop ${i}: ${ratio.toFixed(2)}`);
      });
    }
    expect(low).toEqual([]);
  });

  it('error text of the default theme is no longer the dark fill (#7f1d1d) of 1.8:1', () => {
    const t = themeFor(DEFAULT_THEME_ID);
    expect(contrast(hslToRgb(t.chrome.destructive), hslToRgb(t.chrome.popover))).toBeLessThan(2);
    expect(textColours(t.chrome)['destructive-text']).not.toBe(t.chrome.destructive);
  });

  it('a colour that already reads is kept as it is', () => {
    expect(readableOn('0 0% 98%', [hslToRgb('240 5% 4.1%')])).toBe('0 0% 98%');
  });

  it.each([
    ['a light fill on a light backdrop', '50 100% 60%', '0 0% 100%'],
    ['a dark fill on a dark backdrop', '0 62.8% 30.6%', '240 11% 9.2%'],
  ])('%s is moved until it reads', (_name, colour, bg) => {
    const out = readableOn(colour, [hslToRgb(bg)]);
    expect(contrast(hslToRgb(out), hslToRgb(bg))).toBeGreaterThanOrEqual(AA_TEXT);
    expect(out.split(' ')[0]).toBe(colour.split(' ')[0]);
  });

  it('the stylesheet’s first-paint values are the default theme’s derived colours', () => {
    const css = readFileSync(new URL('../index.css', import.meta.url), 'utf8');
    const dark = css.slice(css.indexOf('.dark {'), css.indexOf('}', css.indexOf('.dark {')));
    const derived = { ...textColours(themeFor(DEFAULT_THEME_ID).chrome), ...markColours(themeFor(DEFAULT_THEME_ID).chrome) };
    for (const name of [...TEXT_NAMES, ...MARK_NAMES]) expect(dark, name).toContain(`--${name}: ${derived[name]};`);
  });
});

describe('list rows and focus rings in every theme', () => {
  it.each(THEMES.map((t) => [t.id, t] as const))(
    '%s: text reads, the focus outline shows and a selected row stands out from its list',
    (_id, t) => {
      const low: string[] = [];
      for (const { state, text, fill, outline, list = [] } of rowStates(t.chrome)) {
        const reading = contrast(text, fill);
        if (reading < AA_TEXT) low.push(`${state} text: ${reading.toFixed(2)}`);
        const mark = contrast(outline, fill);
        if (mark < AA_MARK) low.push(`${state} focus outline: ${mark.toFixed(2)}`);
        list.forEach((bg, i) => {
          const ratio = contrast(fill, bg);
          if (ratio < AA_MARK) low.push(`${state} fill on list surface ${i}: ${ratio.toFixed(2)}`);
        });
      }
      expect(low).toEqual([]);
    },
  );

  it.each(THEMES.map((t) => [t.id, t] as const))('%s: the focus ring shows on every surface', (_id, t) => {
    const ring = hslToRgb(markColours(t.chrome)['focus-ring']);
    const low = (['background', 'card', 'popover'] as const)
      .map((s) => [s, contrast(ring, hslToRgb(t.chrome[s]))] as const)
      .filter(([, r]) => r < AA_MARK)
      .map(([s, r]) => `${s}: ${r.toFixed(2)}`);
    expect(low).toEqual([]);
  });

  it('the selection of the default theme is no longer the 14 % tint it was', () => {
    const c = themeFor(DEFAULT_THEME_ID).chrome;
    const tint = blendOver(c.primary, c.card, 0.14);
    expect(contrast(tint, hslToRgb(c.card))).toBeLessThan(AA_MARK);
    expect(contrast(hslToRgb(markColours(c).selection), hslToRgb(c.card))).toBeGreaterThanOrEqual(AA_MARK);
  });
});

function blendOver(top: string, bottom: string, alpha: number): Rgb {
  const [a, b] = [hslToRgb(top), hslToRgb(bottom)];
  return [0, 1, 2].map((i) => a[i] * alpha + b[i] * (1 - alpha)) as Rgb;
}

const rgbOf = (hex: string): Rgb => [1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16)) as Rgb;

// The end of the scale nearest the background is what programs paint
// backgrounds with (black on dark themes, white on light ones), not text.
const BACKGROUND_END = { dark: ['black'], light: ['white', 'brightWhite'] } as const;
// Dim text (comments, hints, `ls` of some files) only needs to be legible.
const DIM = new Set(['brightBlack']);

describe('terminal colours in every theme', () => {
  it.each(THEMES.map((t) => [t.id, t] as const))('%s: every text colour reads on the terminal background', (_id, t) => {
    const { background, selectionBackground: _sel, cursor: _cursor, ...colours } = t.terminal;
    const skip: readonly string[] = BACKGROUND_END[t.mode];
    const low: string[] = [];
    for (const [name, value] of Object.entries(colours)) {
      if (skip.includes(name)) continue;
      const min = DIM.has(name) ? AA_MARK : AA_TEXT;
      const ratio = contrast(rgbOf(value), rgbOf(background));
      if (ratio < min) low.push(`${name} ${value}: ${ratio.toFixed(2)} (needs ${min})`);
    }
    expect(low).toEqual([]);
  });
});
