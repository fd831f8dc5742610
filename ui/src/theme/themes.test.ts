// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { CHROME_NAMES, DEFAULT_THEME_ID, THEMES, applyTheme, themeFor } from './themes';

const HSL = /^\d{1,3}(\.\d+)? \d{1,3}(\.\d+)?% \d{1,3}(\.\d+)?%$/;
const HEX = /^#[0-9a-fA-F]{6}$/;

describe('the theme registry', () => {
  it('holds fifteen themes with unique ids, the default first', () => {
    expect(THEMES).toHaveLength(15);
    expect(new Set(THEMES.map((t) => t.id)).size).toBe(15);
    expect(THEMES[0].id).toBe(DEFAULT_THEME_ID);
  });

  it.each(THEMES.map((t) => [t.id, t] as const))('%s sets every chrome and terminal value in form', (_id, t) => {
    for (const name of CHROME_NAMES) expect(t.chrome[name], name).toMatch(HSL);
    const { selectionBackground, ...colours } = t.terminal;
    expect(selectionBackground).toBe('#FFEB3B66');
    expect(Object.keys(colours)).toHaveLength(19);
    for (const [name, value] of Object.entries(colours)) expect(value, name).toMatch(HEX);
    expect(t.upstream === null).toBe(t.license === 'Proprietary' && !t.id.startsWith('larkspur'));
  });

  it.each([null, undefined, '', 'removed-theme'])('themeFor(%s) is the default theme', (id) => {
    expect(themeFor(id).id).toBe(DEFAULT_THEME_ID);
  });
});

describe('applying a theme', () => {
  it('switching from dark to light removes the dark class and replaces every variable', () => {
    const root = document.createElement('html');
    root.classList.add('dark');
    applyTheme(themeFor('nord'), root);
    applyTheme(themeFor('github-light'), root);
    expect(root.classList.contains('dark')).toBe(false);
    expect(root.getAttribute('data-theme-id')).toBe('github-light');
    for (const name of CHROME_NAMES) {
      expect(root.style.getPropertyValue(`--${name}`)).toBe(themeFor('github-light').chrome[name]);
    }
  });

  it('an unknown stored id shows the default theme and names it on the root', () => {
    const root = document.createElement('html');
    applyTheme(themeFor('gone'), root);
    expect(root.classList.contains('dark')).toBe(true);
    expect(root.getAttribute('data-theme-id')).toBe(DEFAULT_THEME_ID);
    expect(root.style.getPropertyValue('--primary')).toBe('215 99% 58%');
  });
});
