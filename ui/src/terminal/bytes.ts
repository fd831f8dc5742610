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

// Line breaks as a remote shell takes them: CR LF, CR or LF.
const LINE_BREAK = /\r\n|\r|\n/;

export function hasLineBreak(text: string): boolean {
  return /[\r\n]/.test(text);
}

export function countLines(text: string): number {
  return text === '' ? 0 : text.split(LINE_BREAK).length;
}
