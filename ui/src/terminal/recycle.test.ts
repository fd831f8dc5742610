// @vitest-environment jsdom
import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import { reuseRecycledLines } from './xterm';

const write = (term: Terminal, data: string) => new Promise<void>((ok) => term.write(data, ok));

// The lines the scrollback holds, and whether each one's first cell is underlined.
function held(term: Terminal): Array<[string, boolean]> {
  const b = term.buffer.active;
  return Array.from({ length: b.length }, (_, i) => {
    const line = b.getLine(i)!;
    return [line.translateToString(true), line.getCell(0)!.isUnderline() !== 0];
  });
}

describe('recycled scrollback lines', () => {
  // Lines with combining marks, wide characters and extended attributes (curly
  // underline, underline colour) go round the scrollback several times between
  // plain ones: whatever a line held must not show in the line that reuses it.
  it.each([
    ['combining marks', 'cafe\u0301 re\u0301sume\u0301', 'cafe\u0301 re\u0301sume\u0301', false],
    ['wide characters', '日本語の行', '日本語の行', false],
    ['curly underline', '\x1b[4:3mwavy\x1b[0m', 'wavy', true],
    ['underline colour', '\x1b[4m\x1b[58:5:196mred line\x1b[0m', 'red line', true],
  ])('keep nothing of %s', async (_, special, text, underlined) => {
    const term = new Terminal({ cols: 20, rows: 4, scrollback: 6, allowProposedApi: true });
    reuseRecycledLines(term);
    const expected: Array<[string, boolean]> = [];
    for (let i = 0; i < 60; i++) {
      const odd = i % 7 === 3;
      await write(term, (odd ? special : `plain ${i}`) + '\r\n');
      expected.push(odd ? [text, underlined] : [`plain ${i}`, false]);
    }
    expected.push(['', false]);
    const lines = held(term);
    expect(lines).toEqual(expected.slice(-lines.length));
    term.dispose();
  });
});
