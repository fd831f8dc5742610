import { describe, expect, it } from 'vitest';
import { b64DecodedLength, b64ToBytes, decodeB64Into, type SetFromBase64 } from '../bridge/base64';
import { bytesToB64, countLines, hasLineBreak, textToB64 } from './bytes';
import { findMatches, pushSnapshot, replaceAll, replaceOne, UNDO_LIMIT } from './pasteFind';

describe('line counting of the paste guard', () => {
  it.each([
    ['', 0, false],
    ['show run', 1, false],
    ['a\nb', 2, true],
    ['a\r\nb', 2, true],
    ['a\rb', 2, true],
    ['a\n\n\n', 4, true],
    ['a\r\n\rb\n', 4, true],
    // A vertical tab or form feed runs nothing on a shell: one line.
    ['a\vb\fc', 1, false],
  ])('%j has %i lines', (text, lines, guarded) => {
    expect(countLines(text)).toBe(lines);
    expect(hasLineBreak(text)).toBe(guarded);
  });
});

describe('byte transport', () => {
  it.each([
    ['l', 'bA'],
    ['ls', 'bHM'],
    ['ls\r', 'bHMN'],
    ['é', 'w6k'],
  ])('%j is sent as %s', (text, b64) => {
    expect(textToB64(text)).toBe(b64);
    expect(new TextDecoder().decode(b64ToBytes(b64))).toBe(text);
  });

  // Output arrives unpadded; a padded text decodes the same, anything else is refused.
  it.each([
    ['', ''],
    ['bA', 'l'],
    ['bA==', 'l'],
    ['bHM', 'ls'],
    ['bHM=', 'ls'],
    ['bHMN', 'ls\r'],
    ['w6k', 'é'],
  ])('%j decodes to %j', (b64, text) => {
    expect(new TextDecoder().decode(b64ToBytes(b64))).toBe(text);
  });

  it.each(['b', 'bA=', 'bA$', 'b A=', 'bÀ==', '====', 'bHM*'])('%j is no base64', (b64) => {
    expect(() => b64ToBytes(b64)).toThrow(SyntaxError);
  });

  // The engine's decoder where the web view has one (WebKit does; this Node has
  // not): stood in for by one that, like it, passes over white space.
  const engine: SetFromBase64 = function (this: Uint8Array, b64: string) {
    const bytes = Buffer.from(b64.replace(/[\t\n\f\r ]/g, ''), 'base64');
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(b64.replace(/[\t\n\f\r ]/g, ''))) throw new SyntaxError('bad');
    const n = Math.min(bytes.length, this.length);
    this.set(bytes.subarray(0, n));
    return { read: b64.length, written: n };
  };

  it.each([
    ['bHMN', 'ls\r'],
    ['bHM', 'ls'],
    ['w6k=', 'é'],
  ])('%j decodes to %j through the engine', (b64, text) => {
    const out = new Uint8Array(b64DecodedLength(b64));
    expect(decodeB64Into(b64, out, 0, engine)).toBe(out.length);
    expect(new TextDecoder().decode(out)).toBe(text);
  });

  it.each(['b', 'bA$', 'bH M', 'bHMN bHMN', 'bHM\n', '===='])('%j is no base64 through the engine either', (b64) => {
    expect(() => decodeB64Into(b64, new Uint8Array(16), 0, engine)).toThrow(SyntaxError);
  });

  it('decodes into a buffer at an offset, leaving the rest alone', () => {
    const out = new Uint8Array(8).fill(9);
    expect(b64DecodedLength('bHMN')).toBe(3);
    expect(decodeB64Into('bHMN', out, 2)).toBe(5);
    expect([...out]).toEqual([9, 9, 0x6c, 0x73, 0x0d, 9, 9, 9]);
  });

  // Longer than one encoding chunk (32 KiB), so the chunk seam is crossed.
  it('round-trips every byte value in a buffer longer than one chunk', () => {
    const all = Uint8Array.from({ length: 0x8000 + 5 }, (_, i) => (i * 7) % 256);
    const back = b64ToBytes(bytesToB64(all));
    expect(Buffer.from(back).equals(Buffer.from(all))).toBe(true);
  });
});

describe('find and replace in the paste dialog', () => {
  it('whole word keeps int but not interface; match case narrows', () => {
    const text = 'int gi1\ninterface gi2\nINT gi3';
    expect(findMatches(text, 'int', false, true).map((m) => m.start)).toEqual([0, 22]);
    expect(findMatches(text, 'int', true, false).map((m) => m.start)).toEqual([0, 8]);
    expect(findMatches(text, '', false, false)).toEqual([]);
  });

  it('takes the term literally', () => {
    expect(findMatches('a.b axb (x)', '.', false, false).map((m) => m.start)).toEqual([1]);
    expect(findMatches('a.b axb (x)', '(x)', false, false).map((m) => m.start)).toEqual([8]);
  });

  it('a replacement that holds the term does not loop: the next match is after it', () => {
    const text = 'vlan 10\nvlan 20';
    const first = findMatches(text, 'vlan', false, false)[0];
    const r = replaceOne(text, first, 'no vlan', 'vlan', false, false);
    expect(r.text).toBe('no vlan 10\nvlan 20');
    expect(r.matches[r.index].start).toBe(11);
  });

  it('replace all swaps every match in one pass', () => {
    const text = 'ab ab ab';
    expect(replaceAll(text, findMatches(text, 'ab', false, false), 'abab')).toBe('abab abab abab');
  });

  it('keeps only the last twenty undo steps', () => {
    let snaps: string[] = [];
    for (let i = 0; i < 21; i++) snaps = pushSnapshot(snaps, `v${i}`);
    expect(snaps).toHaveLength(UNDO_LIMIT);
    expect(snaps[0]).toBe('v1');
    expect(snaps.at(-1)).toBe('v20');
  });
});
