// Device output as a terminal would show it, for the chat's tool results: colour
// and weight from SGR sequences become styled runs of plain text; every other
// escape or control sequence (cursor moves, titles, hyperlinks, device queries)
// is dropped. The runs are rendered as text nodes, never as markup.

export interface Style {
  fg: number | string | null; // 0–255 palette index or "#rrggbb"
  bg: number | string | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  inverse: boolean;
}

export interface Run {
  text: string;
  style: Style;
}

export const PLAIN: Style = { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false, inverse: false };

const ESC = '\x1b';
const BEL = '\x07';
// Parameters past this many are ignored, and a number longer than this many
// digits is no colour: a hostile run of digits costs a scan, nothing more.
const MAX_PARAMS = 32;
const MAX_DIGITS = 5;

// Where a control string (OSC, DCS, SOS, PM, APC) that starts at `from` ends:
// after BEL or ST; one left open ends with its line, so it cannot swallow the rest.
function stringEnd(text: string, from: number): number {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === BEL || c === '\x9c') return i + 1;
    if (c === ESC && text[i + 1] === '\\') return i + 2;
    if (c === '\n') return i;
  }
  return text.length;
}

function parseParams(raw: string): (number | null)[] {
  const out: (number | null)[] = [];
  let at = 0;
  while (at <= raw.length && out.length < MAX_PARAMS) {
    let end = at;
    while (end < raw.length && raw[end] !== ';' && raw[end] !== ':') end++;
    const digits = raw.slice(at, end);
    out.push(digits === '' ? 0 : digits.length > MAX_DIGITS || !/^\d+$/.test(digits) ? null : Number(digits));
    at = end + 1;
  }
  return out;
}

const byte = (n: number | null | undefined) => (n === null || n === undefined || n > 255 ? null : n);
const hex = (r: number, g: number, b: number) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;

// An extended colour (38/48) at `i`: returns the colour and how many parameters it used.
function extendedColour(p: (number | null)[], i: number): [number | string | null, number] {
  if (p[i + 1] === 5) return [byte(p[i + 2]), 3];
  if (p[i + 1] === 2) {
    const [r, g, b] = [byte(p[i + 2]), byte(p[i + 3]), byte(p[i + 4])];
    return [r === null || g === null || b === null ? null : hex(r, g, b), 5];
  }
  return [null, p.length];
}

export function applySgr(style: Style, params: (number | null)[]): Style {
  const s = { ...style };
  for (let i = 0; i < params.length; i++) {
    const n = params[i];
    if (n === null) continue;
    if (n === 0) Object.assign(s, PLAIN);
    else if (n === 1) s.bold = true;
    else if (n === 2) s.dim = true;
    else if (n === 3) s.italic = true;
    else if (n === 4) s.underline = true;
    else if (n === 7) s.inverse = true;
    else if (n === 22) s.bold = s.dim = false;
    else if (n === 23) s.italic = false;
    else if (n === 24) s.underline = false;
    else if (n === 27) s.inverse = false;
    else if (n >= 30 && n <= 37) s.fg = n - 30;
    else if (n >= 90 && n <= 97) s.fg = n - 90 + 8;
    else if (n === 39) s.fg = null;
    else if (n >= 40 && n <= 47) s.bg = n - 40;
    else if (n >= 100 && n <= 107) s.bg = n - 100 + 8;
    else if (n === 49) s.bg = null;
    else if (n === 38 || n === 48) {
      const [colour, used] = extendedColour(params, i);
      if (n === 38) s.fg = colour;
      else s.bg = colour;
      i += used - 1;
    }
  }
  return s;
}

const sameStyle = (a: Style, b: Style) =>
  a.fg === b.fg &&
  a.bg === b.bg &&
  a.bold === b.bold &&
  a.dim === b.dim &&
  a.italic === b.italic &&
  a.underline === b.underline &&
  a.inverse === b.inverse;

export function parseTerminalText(text: string): Run[] {
  const runs: Run[] = [];
  let style = PLAIN;
  let pending = '';
  const flush = () => {
    if (pending === '') return;
    const last = runs[runs.length - 1];
    if (last && sameStyle(last.style, style)) last.text += pending;
    else runs.push({ text: pending, style });
    pending = '';
  };
  // A carriage return not followed by a line feed starts the line again
  // (progress meters): what the line held so far is dropped.
  const carriageReturn = () => {
    flush();
    while (runs.length > 0) {
      const last = runs[runs.length - 1];
      const nl = last.text.lastIndexOf('\n');
      if (nl >= 0) {
        last.text = last.text.slice(0, nl + 1);
        break;
      }
      runs.pop();
    }
  };

  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const code = c.charCodeAt(0);
    if (c === ESC || code === 0x9b || code === 0x9d || code === 0x90 || code === 0x98 || code === 0x9e || code === 0x9f) {
      const kind = c === ESC ? text[i + 1] : String.fromCharCode(code - 0x40);
      const body = c === ESC ? i + 2 : i + 1;
      if (kind === '[') {
        // CSI: parameters, intermediates, one final byte.
        let j = body;
        while (j < text.length && text.charCodeAt(j) >= 0x30 && text.charCodeAt(j) <= 0x3f) j++;
        const paramsEnd = j;
        while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j++;
        const final = text[j];
        if (final === 'm' && paramsEnd === j && !/[<=>?]/.test(text.slice(body, paramsEnd))) {
          flush();
          style = applySgr(style, parseParams(text.slice(body, paramsEnd)));
        }
        i = final !== undefined && text.charCodeAt(j) >= 0x40 && text.charCodeAt(j) <= 0x7e ? j + 1 : j;
      } else if (kind === ']' || kind === 'P' || kind === 'X' || kind === '^' || kind === '_') {
        i = stringEnd(text, body);
      } else if (c === ESC && kind !== undefined) {
        // Two- or three-character escapes (charset choice, keypad mode, ...).
        let j = i + 1;
        while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j++;
        i = j < text.length ? j + 1 : j;
      } else {
        i += 1;
      }
      continue;
    }
    if (c === '\r') {
      if (text[i + 1] !== '\n') carriageReturn();
      i += 1;
      continue;
    }
    if (c === '\b') {
      if (pending !== '') pending = pending.slice(0, -1);
      i += 1;
      continue;
    }
    if ((code < 0x20 && c !== '\n' && c !== '\t') || code === 0x7f || (code >= 0x80 && code <= 0x9f)) {
      i += 1;
      continue;
    }
    pending += c;
    i += 1;
  }
  flush();
  return runs.filter((r) => r.text !== '');
}

// The text alone, for summaries and copying.
export function plainTerminalText(text: string): string {
  return parseTerminalText(text)
    .map((r) => r.text)
    .join('');
}
