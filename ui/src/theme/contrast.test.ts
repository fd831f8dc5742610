import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { AA_TEXT, contrast, hslToRgb, readableOn, textBackdrops, textColours, TEXT_NAMES } from './contrast';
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
    const derived = textColours(themeFor(DEFAULT_THEME_ID).chrome);
    for (const name of TEXT_NAMES) expect(dark, name).toContain(`--${name}: ${derived[name]};`);
  });
});
