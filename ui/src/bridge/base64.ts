// Standard base64 without "=" padding, as terminal bytes travel on the
// script route.

// Values of the base64 alphabet by character code; 255 for anything else.
const B64_VALUE = (() => {
  const table = new Uint8Array(128).fill(255);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  for (let i = 0; i < alphabet.length; i++) table[alphabet.charCodeAt(i)] = i;
  return table;
})();

// The number of bytes `b64` decodes to, padded or not; -1 when no base64 text
// has that length.
export function b64DecodedLength(b64: string): number {
  let n = b64.length;
  if (n % 4 === 0 && n > 0 && b64.charCodeAt(n - 1) === 61) n -= b64.charCodeAt(n - 2) === 61 ? 2 : 1;
  const rest = n % 4;
  return rest === 1 ? -1 : (n >> 2) * 3 + (rest === 0 ? 0 : rest - 1);
}

// The engine's own decoder (Uint8Array.prototype.setFromBase64), where it has
// one: some hundred times faster than the loop below.
export type SetFromBase64 = (this: Uint8Array, b64: string) => { read: number; written: number };
const engineDecoder = (Uint8Array.prototype as { setFromBase64?: SetFromBase64 }).setFromBase64;

// Decodes straight into `out` at `at` (room for b64DecodedLength bytes) and
// answers the end; throws on text that is not base64. Output arrives in large
// chunks, so this runs per byte without building any string.
export function decodeB64Into(b64: string, out: Uint8Array, at: number, engine = engineDecoder): number {
  const size = b64DecodedLength(b64);
  if (size < 0) throw new SyntaxError('not base64: bad length');
  if (engine) {
    // The engine's decoder passes over white space, which the length then betrays.
    const { written } = engine.call(out.subarray(at, at + size), b64);
    if (written !== size) throw new SyntaxError('not base64');
    return at + size;
  }
  const full = Math.floor(size / 3) * 4;
  const t = B64_VALUE;
  let j = at;
  let i = 0;
  for (; i < full; i += 4) {
    const c0 = b64.charCodeAt(i);
    const c1 = b64.charCodeAt(i + 1);
    const c2 = b64.charCodeAt(i + 2);
    const c3 = b64.charCodeAt(i + 3);
    if ((c0 | c1 | c2 | c3) > 127) throw new SyntaxError('not base64');
    const v0 = t[c0];
    const v1 = t[c1];
    const v2 = t[c2];
    const v3 = t[c3];
    if ((v0 | v1 | v2 | v3) > 63) throw new SyntaxError('not base64');
    out[j] = (v0 << 2) | (v1 >> 4);
    out[j + 1] = ((v1 & 15) << 4) | (v2 >> 2);
    out[j + 2] = ((v2 & 3) << 6) | v3;
    j += 3;
  }
  const tail = size - (full / 4) * 3;
  if (tail > 0) {
    const c0 = b64.charCodeAt(i);
    const c1 = b64.charCodeAt(i + 1);
    const c2 = tail === 2 ? b64.charCodeAt(i + 2) : 65;
    if ((c0 | c1 | c2) > 127) throw new SyntaxError('not base64');
    const v0 = t[c0];
    const v1 = t[c1];
    const v2 = t[c2];
    if ((v0 | v1 | v2) > 63) throw new SyntaxError('not base64');
    out[j++] = (v0 << 2) | (v1 >> 4);
    if (tail === 2) out[j++] = ((v1 & 15) << 4) | (v2 >> 2);
  }
  return j;
}

export function b64ToBytes(b64: string): Uint8Array {
  const size = b64DecodedLength(b64);
  if (size < 0) throw new SyntaxError('not base64: bad length');
  const out = new Uint8Array(size);
  decodeB64Into(b64, out, 0);
  return out;
}
