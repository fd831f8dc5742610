import { isValidElement, type ReactElement, type ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { highlightJson, prettyBody } from './jsonView';

type Span = ReactElement<{ className: string; children: string }>;
const flat = (nodes: ReactNode[]) =>
  nodes.map((n) => (isValidElement(n) ? [(n as Span).props.className, (n as Span).props.children] : ['', n]));

describe('response bodies', () => {
  it.each([
    ['{"a":1}', '{\n  "a": 1\n}', true],
    ['  [true, null]  ', '[\n  true,\n  null\n]', true],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>', false],
    ['{"a":', '{"a":', false],
    ['', '', false],
  ])('%j is shown as %j', (body, text, json) => {
    expect(prettyBody(body)).toEqual({ text, json });
  });

  it('colours keys, strings, literals and numbers without losing a character', () => {
    const text = prettyBody('{"k\\"ey":"v: \\"x\\"","n":-1.5e3,"t":true,"z":null,"s":"<b>"}').text;
    const parts = flat(highlightJson(text));
    expect(parts.map(([, t]) => t).join('')).toBe(text);
    expect(parts.filter(([c]) => c !== '')).toEqual([
      ['json-key', '"k\\"ey"'],
      ['json-string', '"v: \\"x\\""'],
      ['json-key', '"n"'],
      ['json-number', '-1500'],
      ['json-key', '"t"'],
      ['json-literal', 'true'],
      ['json-key', '"z"'],
      ['json-literal', 'null'],
      ['json-key', '"s"'],
      ['json-string', '"<b>"'],
    ]);
  });
});
