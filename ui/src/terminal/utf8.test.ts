import { describe, expect, it } from 'vitest';
import { Utf8Stream } from './utf8';

// What a streaming TextDecoder makes of the same chunks: the reference.
function streamed(chunks: Uint8Array[]): string[] {
  const d = new TextDecoder('utf-8');
  return [...chunks.map((c) => d.decode(c, { stream: true })), d.decode()];
}

function ours(chunks: Uint8Array[]): string[] {
  const s = new Utf8Stream();
  return [...chunks.map((c) => s.decode(c)), s.finish()];
}

const bytes = (...parts: Array<string | number[]>) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...Buffer.from(p, 'utf8')] : p)));

describe('Utf8Stream', () => {
  // Valid text of every sequence length, and the errors a decoder must show as
  // U+FFFD: stray continuations, bad leads, overlong and surrogate forms, a
  // sequence cut short by another, and one still open at the end.
  const samples: Array<[string, Uint8Array]> = [
    ['ASCII with a prompt', bytes('show ip int brief\r\nrouter# ')],
    ['two, three and four bytes', bytes('wörld € 𝄞 — ok')],
    ['stray continuations', bytes('a', [0x80, 0xbf], 'b')],
    ['invalid leads', bytes('x', [0xc0, 0xaf, 0xf5, 0x80, 0xff], 'y')],
    ['overlong and surrogate forms', bytes([0xe0, 0x80, 0xaf, 0xed, 0xa0, 0x80, 0xf0, 0x8f, 0xbf, 0xbf], 'z')],
    ['a sequence cut short by another', bytes([0xe2, 0x82], '€', [0xf0, 0x9d], 'A')],
    ['a sequence open at the end', bytes('end ', [0xf0, 0x9d, 0x84])],
  ];

  it.each(samples)('decodes %s as a streaming decoder does, at every cut into three chunks', (_name, data) => {
    for (let i = 0; i <= data.length; i++) {
      for (let j = i; j <= data.length; j++) {
        const chunks = [data.subarray(0, i), data.subarray(i, j), data.subarray(j)];
        expect(ours(chunks).join(''), `cut at ${i} and ${j}`).toBe(streamed(chunks).join(''));
      }
    }
  });

  it('shows each complete character with the chunk that completes it', () => {
    const data = bytes('a€b');
    const chunks = [data.subarray(0, 2), data.subarray(2, 3), data.subarray(3)];
    expect(ours(chunks)).toEqual(['a', '', '€b', '']);
  });

  it('decodes chunks of a long mixed text in any sizes as a streaming decoder does', () => {
    const line = 'Gi1/0/1 up — ünïcödé 𝄞 € ok\r\n';
    const data = new Uint8Array([...bytes(line.repeat(200)), 0xe2, 0x28, 0xa1, ...bytes(line.repeat(50))]);
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let round = 0; round < 20; round++) {
      const chunks: Uint8Array[] = [];
      for (let at = 0; at < data.length; ) {
        const n = 1 + Math.floor(random() * 40);
        chunks.push(data.subarray(at, at + n));
        at += n;
      }
      expect(ours(chunks).join('')).toBe(streamed(chunks).join(''));
    }
  });
});
