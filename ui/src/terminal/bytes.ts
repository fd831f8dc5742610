// Terminal bytes travel as standard base64 without "=" padding, both ways.

const encoder = new TextEncoder();

export function bytesToB64(bytes: Uint8Array): string {
  let binary = '';
  // Chunked so a large paste never overflows the argument list of fromCharCode.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary).replace(/=+$/, '');
}

export function textToB64(text: string): string {
  return bytesToB64(encoder.encode(text));
}

export function b64ToBytes(b64: string): Uint8Array {
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const binary = atob(padded);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// Line breaks as a remote shell takes them: CR LF, CR or LF.
const LINE_BREAK = /\r\n|\r|\n/;

export function hasLineBreak(text: string): boolean {
  return /[\r\n]/.test(text);
}

export function countLines(text: string): number {
  return text === '' ? 0 : text.split(LINE_BREAK).length;
}
