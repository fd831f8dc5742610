// UTF-8 output decoded chunk by chunk, as a streaming TextDecoder does it. The
// window's engine decodes a streamed chunk many times slower than a whole one,
// so each chunk is decoded whole up to its last complete character, and an
// incomplete sequence at its end waits here for the bytes that complete it.

const decoder = new TextDecoder('utf-8');
const EMPTY = new Uint8Array(0);

const isContinuation = (b: number) => (b & 0xc0) === 0x80;

// The length of the sequence a byte leads; 1 for bytes that lead none.
function sequenceLength(b: number): number {
  if (b >= 0xc0 && b < 0xe0) return 2;
  if (b >= 0xe0 && b < 0xf0) return 3;
  if (b >= 0xf0 && b < 0xf8) return 4;
  return 1;
}

// Where the sequence that `bytes` ends in starts, when it ends before its
// length; else the length of `bytes`.
function completeUpTo(bytes: Uint8Array, from: number): number {
  const end = bytes.length;
  for (let i = end - 1; i >= from && i >= end - 3; i--) {
    if (isContinuation(bytes[i])) continue;
    return end - i < sequenceLength(bytes[i]) ? i : end;
  }
  return end;
}

export class Utf8Stream {
  // The start of a sequence the last chunk ended in.
  private partial: Uint8Array = EMPTY;

  // The text of `bytes`; an incomplete sequence at the end waits for the next chunk.
  decode(bytes: Uint8Array): string {
    let head = '';
    let start = 0;
    if (this.partial.length > 0) {
      // The bytes that continue the held sequence join it; a byte that cannot
      // continue it ends it (an error the decoder shows as U+FFFD).
      const need = sequenceLength(this.partial[0]) - this.partial.length;
      while (start < need && start < bytes.length && isContinuation(bytes[start])) start++;
      const joined = new Uint8Array(this.partial.length + start);
      joined.set(this.partial);
      joined.set(bytes.subarray(0, start), this.partial.length);
      if (start < need && start === bytes.length) {
        this.partial = joined;
        return '';
      }
      this.partial = EMPTY;
      head = decoder.decode(joined);
    }
    const end = completeUpTo(bytes, start);
    if (end < bytes.length) this.partial = bytes.slice(end);
    return start === end ? head : head + decoder.decode(bytes.subarray(start, end));
  }

  // The end of the stream: a sequence still incomplete shows as U+FFFD.
  finish(bytes: Uint8Array = EMPTY): string {
    const text = this.decode(bytes);
    const rest = this.partial;
    this.partial = EMPTY;
    return rest.length > 0 ? text + decoder.decode(rest) : text;
  }
}
