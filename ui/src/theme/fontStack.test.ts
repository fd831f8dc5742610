import { describe, expect, it } from 'vitest';
import { canvasFamilyProbe, presentFamilies, splitStack } from './fontStack';

describe('splitStack', () => {
  it.each([
    ['-apple-system, BlinkMacSystemFont, Segoe UI, Arial, sans-serif', ['-apple-system', 'BlinkMacSystemFont', 'Segoe UI', 'Arial', 'sans-serif']],
    [`'JetBrains Mono', "Odd, Name", monospace`, [`'JetBrains Mono'`, '"Odd, Name"', 'monospace']],
    [`"a\\"b, c", serif`, [`"a\\"b, c"`, 'serif']],
    [' Arial ,, serif, ', ['Arial', 'serif']],
    ['', []],
  ])('%s', (stack, families) => {
    expect(splitStack(stack)).toEqual(families);
  });
});

describe('presentFamilies', () => {
  const stack = '-apple-system, BlinkMacSystemFont, Segoe UI, Roboto, Helvetica Neue, Arial, sans-serif';
  it.each([
    ['drops what is missing, keeps the order', ['Roboto', 'Arial'], 'Roboto, Arial, sans-serif'],
    ['keeps the stack as written when everything is there', [...splitStack(stack)], stack],
    ['leaves the generic family when nothing else is there', [], 'sans-serif'],
  ])('%s', (_, present, expected) => {
    expect(presentFamilies(stack, (f) => present.includes(f))).toBe(expected);
  });

  it('never asks about generic families, and keeps a stack it would empty', () => {
    const asked: string[] = [];
    expect(presentFamilies('Serif, monospace', (f) => (asked.push(f), false))).toBe('Serif, monospace');
    expect(asked).toEqual([]);
    expect(presentFamilies('Nowhere, Gone', () => false)).toBe('Nowhere, Gone');
  });
});

// A canvas whose text width is set by the first family of its font the
// "machine" has: the engine's choice as the probe sees it.
function fakeDocument(installed: Record<string, number>, refused: string[] = []): Document {
  let font = '10px sans-serif';
  const context = {
    get font() {
      return font;
    },
    set font(value: string) {
      if (!refused.some((r) => value.includes(r))) font = value;
    },
    measureText() {
      const families = splitStack(font.replace(/^\d+px /, ''));
      const chosen = families.find((f) => f in installed) ?? 'serif';
      return { width: installed[chosen] };
    },
  };
  return { createElement: () => ({ getContext: () => context }) } as unknown as Document;
}

describe('canvasFamilyProbe', () => {
  const has = canvasFamilyProbe(fakeDocument({ serif: 100, monospace: 120, Roboto: 110, 'DejaVu Serif': 100, Mono: 120 }, ['Bad(']))!;
  it.each([
    ['a family the engine draws with', 'Roboto', true],
    ['a family it does not find', 'Segoe UI', false],
    ['a family that is also the generic serif', 'DejaVu Serif', true],
    ['a family that is also the generic monospace', 'Mono', true],
    ['a family the canvas refuses to parse', 'Bad(', true],
  ])('%s', (_, family, expected) => {
    expect(has(family)).toBe(expected);
  });
});
