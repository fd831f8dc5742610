// Colours network-device output line by line before it reaches the emulator.

export type ColorName =
  | 'red'
  | 'green'
  | 'yellow'
  | 'blue'
  | 'magenta'
  | 'cyan'
  | 'brightRed'
  | 'brightGreen'
  | 'brightYellow';

export interface Pattern {
  name: string;
  regex: RegExp;
  color: ColorName;
}

const SGR: Record<ColorName, number> = {
  red: 31,
  green: 32,
  yellow: 33,
  blue: 34,
  magenta: 35,
  cyan: 36,
  brightRed: 91,
  brightGreen: 92,
  brightYellow: 93,
};

const W = String.raw`(?:input|output|inbound|outbound|crc|fcs|frame|framing|giant|runt|abort|overrun|underrun|carrier|symbol|align(?:ment)?|rx|tx)`;
const countFirst = (n: string) => new RegExp(String.raw`\b${n}\s+(?:${W}\s+errors?|errors)\b`, 'gi');
const countAfter = (n: string) => new RegExp(String.raw`\b(?:${W}\s+errors?|errors):\s*${n}\b`, 'gi');

// What every match of a pattern holds: one of the listed strings, in either
// case where the expression ignores case (then listed in lower case). Keyed by
// the expression, so a changed expression loses them instead of keeping wrong
// ones.
const NEEDS = new Map<string, readonly string[]>();
const needsKey = (re: RegExp) => `${re.flags.replace('g', '')}/${re.source}`;

const p = (name: string, regex: RegExp, color: ColorName, needs?: readonly string[]): Pattern => {
  if (needs) NEEDS.set(needsKey(regex), needs);
  return { name, regex, color };
};

/** The strings one of which every match of `pattern` holds, or null when unknown. */
export function neededText(pattern: Pattern): readonly string[] | null {
  return NEEDS.get(needsKey(pattern.regex)) ?? null;
}

export const GENERIC_PATTERNS: readonly Pattern[] = [
  p('counter-errors-zero', countFirst('0+'), 'green', ['error']),
  p('counter-errors-zero-suffixed', countAfter('0+'), 'green', ['error']),
  p('counter-errors-nonzero', countFirst(String.raw`[1-9]\d*`), 'red', ['error']),
  p('counter-errors-nonzero-suffixed', countAfter(String.raw`[1-9]\d*`), 'red', ['error']),
  p('severity-critical', /\b(CRITICAL|EMERGENCY|ALERT|FATAL)\b/gi, 'brightRed', ['critical', 'emergency', 'alert', 'fatal']),
  p('severity-error', /\b(ERRORS?|ERR|FAIL(?:ED|URE)?)\b/gi, 'red', ['err', 'fail']),
  p('severity-warning', /\b(WARN(?:ING)?|NOTICE)\b/gi, 'yellow', ['warn', 'notice']),
  p('state-up', /\b(ESTABLISHED|ACTIVE|OPENSENT|OPENCONFIRM)\b/g, 'green', ['ESTABLISHED', 'ACTIVE', 'OPEN']),
  p('state-transitional', /\b(IDLE|CONNECT|INIT|2-WAY|EXSTART|EXCHANGE|LOADING)\b/g, 'yellow', ['IDLE', 'CONNECT', 'INIT', '2-WAY', 'EXSTART', 'EXCHANGE', 'LOADING']),
  p('state-link-down', /\b(administratively\s+down)\b/gi, 'red', ['administratively']),
  p('state-down', /\b(down|DOWN)\b/g, 'red', ['down', 'DOWN']),
  p('state-up-bare', /\b(up|UP)\b/g, 'green', ['up', 'UP']),
  p('ipv4', /\b(?:\d{1,3}\.){3}\d{1,3}(?:\/\d{1,2})?\b/g, 'cyan', ['.']),
  p('mac', /\b(?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}\b|\b(?:[0-9a-fA-F]{4}\.){2}[0-9a-fA-F]{4}\b/g, 'magenta', [':', '.']),
  p('ipv6', /\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{1,4}\b|::1\b|\bfe80::[0-9a-fA-F:]+\b/g, 'cyan', [':']),
  p('vlan', /\bvlan\s+\d+\b/gi, 'brightYellow', ['vlan']),
];

export const IOS_PATTERNS: readonly Pattern[] = [
  p('cisco-syslog-critical', /%[A-Z][A-Z0-9_]*-[0-2]-[A-Z0-9_]+/g, 'brightRed', ['%']),
  p('cisco-syslog-warning', /%[A-Z][A-Z0-9_]*-[3-4]-[A-Z0-9_]+/g, 'yellow', ['%']),
  p('cisco-syslog-info', /%[A-Z][A-Z0-9_]*-[5-7]-[A-Z0-9_]+/g, 'cyan', ['%']),
  p('cisco-err-disabled', /\b(err-?disabled)\b/gi, 'brightRed', ['disabled']),
  p('cisco-port-notconnect', /\b(notconnect)\b/gi, 'red', ['notconnect']),
  p('cisco-port-connected', /\b(connected)\b/g, 'green', ['connected']),
];

export const JUNOS_PATTERNS: readonly Pattern[] = [
  p('junos-commit-complete', /\bcommit (complete|check succeeds)\b/g, 'brightGreen', ['commit ']),
  p('junos-bgp-established', /\bEstabl(ished)?\b/g, 'green', ['Establ']),
  p('junos-bgp-down', /\b(Idle|Active|Connect|OpenSent|OpenConfirm)\b/g, 'yellow', ['Idle', 'Active', 'Connect', 'Open']),
  p('junos-alarm-major', /\b(Major|Critical)\b/g, 'brightRed', ['Major', 'Critical']),
  p('junos-alarm-minor', /\bMinor\b/g, 'yellow', ['Minor']),
];

const IOS_STYLE = new Set(['cisco_ios', 'cisco_ios_xe', 'nxos', 'cisco_nxos', 'arista_eos']);

export function patternsForVendor(vendor: string | null | undefined): Pattern[] {
  if (vendor && IOS_STYLE.has(vendor)) return [...IOS_PATTERNS, ...GENERIC_PATTERNS];
  if (vendor === 'junos') return [...JUNOS_PATTERNS, ...GENERIC_PATTERNS];
  return [...GENERIC_PATTERNS];
}

const SCREEN_ENTER = /\x1b\[\?(?:1049|1047|47)h/g;
const SCREEN_LEAVE = /\x1b\[\?(?:1049|1047|47)l/g;

function lastIndex(re: RegExp, text: string): number {
  let last = -1;
  for (const m of text.matchAll(re)) last = m.index;
  return last;
}

// One pattern ready to run: its expression and the strings one of which each
// match holds (null when unknown: every line may match), looked for in the
// text folded to lower case when the expression ignores case.
interface Compiled {
  re: RegExp;
  needs: readonly string[] | null;
  folded: boolean;
}

function compile(patterns: readonly Pattern[]): Compiled[] {
  return patterns.map((pat) => {
    const flags = pat.regex.flags.includes('g') ? pat.regex.flags : pat.regex.flags + 'g';
    const needs = neededText(pat);
    return { re: new RegExp(pat.regex.source, flags), needs: needs && needs.length > 0 ? needs : null, folded: flags.includes('i') };
  });
}

// The expressions ignore case only within ASCII, where lower case is one
// character for one; folding never moves a character unless the text holds
// one (U+0130) that folds to two, and then no folded text is used.
function fold(text: string): string | null {
  const lower = text.toLowerCase();
  return lower.length === text.length ? lower : null;
}

/** Whether `line` holds what `pattern` needs to match in it; true when that is unknown. */
export function lineMayMatch(pattern: Pattern, line: string): boolean {
  const needs = neededText(pattern);
  if (needs === null || needs.length === 0) return true;
  const text = pattern.regex.flags.includes('i') ? fold(line) : line;
  return text === null || needs.some((need) => text.includes(need));
}

// The matches of each pattern, in order of their starts.
type Found = { starts: number[]; ends: number[] }[];

// Runs `re` over `line` from `from` on, as the rules ask: every match, a match
// of length zero moving on by one.
function matchLine(re: RegExp, line: string, from: number, offset: number, into: Found[number]): void {
  re.lastIndex = from;
  let m: RegExpExecArray | null;
  while ((m = re.exec(line)) !== null) {
    into.starts.push(offset + m.index);
    into.ends.push(offset + m.index + m[0].length);
    if (m[0].length === 0) re.lastIndex++;
  }
}

// Every match of `re` in `block`, lines joined by line feeds, exactly as
// running it over each line alone finds them. It runs over the whole block in
// one go; only a line where a match ran on past its line feed is run again on
// its own. A line feed is no word character and no pattern can match where a
// line ends, so elsewhere both runs agree.
function collectWhole(block: string, re: RegExp, into: Found[number]): void {
  let from = 0;
  while (from <= block.length) {
    re.lastIndex = from;
    const m = re.exec(block);
    if (m === null) break;
    const start = m.index;
    const end = start + m[0].length;
    const feed = block.indexOf('\n', start);
    if (feed < 0 || feed >= end) {
      // An empty line is left as it is, even by a match of length zero.
      const emptyLine = end === start && (start === 0 || block.charCodeAt(start - 1) === 10) && (feed === start || start === block.length);
      if (!emptyLine) {
        into.starts.push(start);
        into.ends.push(end);
      }
      from = end === start ? end + 1 : end;
      continue;
    }
    if (feed === start) {
      // A match can only start on a line feed by running past it.
      from = start + 1;
      continue;
    }
    const lineStart = block.lastIndexOf('\n', start - 1) + 1;
    matchLine(re, block.slice(lineStart, feed), Math.max(from, lineStart) - lineStart, lineStart, into);
    from = feed + 1;
  }
}

// Characters as the pair table below tells them apart: letters without case,
// every other ASCII character as itself, anything else as one.
const CLASS = new Uint8Array(128);
for (let c = 1; c < 128; c++) CLASS[c] = c >= 97 && c <= 122 ? c - 32 : c;
const classOf = (c: number) => (c < 128 ? CLASS[c] : 0);

// The pairs of neighbouring characters a block holds, one byte per pair of
// classes: a string can only occur in it, in any case, where each of its pairs
// does. One pass over the block instead of one search per string.
const seenPairs = new Uint8Array(128 * 128);
const seenSingles = new Uint8Array(128);

function notePairs(block: string): void {
  seenPairs.fill(0);
  seenSingles.fill(0);
  let prev = 0;
  for (let i = 0; i < block.length; i++) {
    const k = classOf(block.charCodeAt(i));
    seenPairs[(prev << 7) | k] = 1;
    seenSingles[k] = 1;
    prev = k;
  }
}

function mayHold(need: string): boolean {
  if (need.length === 1) return seenSingles[classOf(need.charCodeAt(0))] === 1;
  for (let i = 1; i < need.length; i++) {
    if (seenPairs[(classOf(need.charCodeAt(i - 1)) << 7) | classOf(need.charCodeAt(i))] === 0) return false;
  }
  return true;
}

// The lines of `block` on which `need` occurs in `text` (the block or its
// folded form), as [start, end) pairs in order.
function linesHolding(block: string, text: string, need: string): number[] {
  const spans: number[] = [];
  let at = text.indexOf(need);
  while (at >= 0) {
    const start = block.lastIndexOf('\n', at) + 1;
    let end = block.indexOf('\n', at);
    if (end < 0) end = block.length;
    spans.push(start, end);
    at = text.indexOf(need, end);
  }
  return spans;
}

// The lines of several lists of [start, end) pairs, in order, each once.
function mergeLines(lists: readonly number[][]): number[] {
  if (lists.length === 1) return lists[0];
  const starts: number[] = [];
  const ends = new Map<number, number>();
  for (const spans of lists) {
    for (let i = 0; i < spans.length; i += 2) {
      if (!ends.has(spans[i])) starts.push(spans[i]);
      ends.set(spans[i], spans[i + 1]);
    }
  }
  starts.sort((a, b) => a - b);
  return starts.flatMap((start) => [start, ends.get(start)!]);
}

// Every match of every pattern in `block`. With `prefilter` a pattern runs only
// on the lines that hold one of the strings its matches need, and not at all
// when no line does; a string is looked for (by the engine's own search) only
// when the block holds each pair of its characters.
function collect(block: string, compiled: readonly Compiled[], prefilter: boolean): Found {
  const found: Found = compiled.map(() => ({ starts: [], ends: [] }));
  // The block is usually the held line joined to the new text; reading its
  // characters one by one is slow until a search has flattened it.
  block.indexOf('\n');
  if (prefilter) notePairs(block);
  let folded: string | null | undefined;
  const lines = new Map<string, number[]>();
  compiled.forEach(({ re, needs, folded: ignoresCase }, order) => {
    if (!prefilter || needs === null) return collectWhole(block, re, found[order]);
    const possible = needs.filter(mayHold);
    if (possible.length === 0) return;
    let text: string | null = block;
    if (ignoresCase) text = folded === undefined ? (folded = fold(block)) : folded;
    if (text === null) return collectWhole(block, re, found[order]);
    const holding = mergeLines(
      possible.map((need) => {
        const key = (ignoresCase ? 'i' : 'c') + need;
        let spans = lines.get(key);
        if (!spans) lines.set(key, (spans = linesHolding(block, text, need)));
        return spans;
      }),
    );
    for (let i = 0; i < holding.length; i += 2) matchLine(re, block.slice(holding[i], holding[i + 1]), 0, holding[i], found[order]);
  });
  return found;
}

// Writes `text` with the kept matches coloured: by start, ties to the pattern
// listed first, each kept only when it starts at or after the end of the last
// one kept. Each pattern's matches come in order already, so they are merged
// rather than sorted; the pieces are joined as one rope, flattened once by
// whoever reads it.
function paint(text: string, found: Found, colours: readonly string[]): string {
  const heads = found.map(() => 0);
  let out = '';
  let pos = 0;
  for (;;) {
    let best = -1;
    let bestStart = Infinity;
    for (let order = 0; order < found.length; order++) {
      const starts = found[order].starts;
      let i = heads[order];
      while (i < starts.length && starts[i] < pos) i++;
      heads[order] = i;
      if (i < starts.length && starts[i] < bestStart) {
        bestStart = starts[i];
        best = order;
      }
    }
    if (best < 0) break;
    const end = found[best].ends[heads[best]++];
    out += text.slice(pos, bestStart) + colours[best] + text.slice(bestStart, end) + '\x1b[0m';
    pos = end;
  }
  return out === '' ? text : out + text.slice(pos);
}

const coloursOf = (patterns: readonly Pattern[]) => patterns.map((pat) => `\x1b[${SGR[pat.color]}m`);

export function highlightLine(line: string, patterns: readonly Pattern[]): string {
  if (line === '') return line;
  return paint(line, collect(line, compile(patterns), true), coloursOf(patterns));
}

export interface HighlighterOptions {
  // Judge per line which patterns can match before running them; off runs
  // every pattern over every line, for comparison.
  prefilter?: boolean;
}

// The longest partial line held for colouring. Output with no line feed for
// longer than this (a binary dump, a progress bar redrawn with CR) passes
// uncoloured rather than piling up in the tab.
export const MAX_HELD = 64 << 10;

export class OutputHighlighter {
  private compiled: Compiled[];
  private colours: string[];
  private readonly prefilter: boolean;
  // The trailing partial line; never holds a line feed.
  private held = '';
  private alternate = false;

  constructor(patterns: readonly Pattern[] = GENERIC_PATTERNS, options: HighlighterOptions = {}) {
    this.prefilter = options.prefilter ?? true;
    this.compiled = compile(patterns);
    this.colours = coloursOf(patterns);
  }

  setPatterns(patterns: readonly Pattern[]): void {
    this.compiled = compile(patterns);
    this.colours = coloursOf(patterns);
  }

  get inAlternateScreen(): boolean {
    return this.alternate;
  }

  // Only the new text is scanned: whole lines once each, never the output
  // before them.
  feed(text: string, enabled: boolean): string {
    if (text.includes('\x1b[?')) {
      const enter = lastIndex(SCREEN_ENTER, text);
      const leave = lastIndex(SCREEN_LEAVE, text);
      if (enter > leave) this.alternate = true;
      else if (leave > enter) this.alternate = false;
    }
    if (!enabled || this.alternate) {
      const out = this.held === '' ? text : this.held + text;
      this.held = '';
      return out;
    }
    const cut = text.lastIndexOf('\n');
    if (cut < 0) {
      if (this.held.length + text.length <= MAX_HELD) {
        this.held += text;
        return '';
      }
      const out = this.held + text;
      this.held = '';
      return out;
    }
    const block = this.held + text.slice(0, cut + 1);
    const rest = text.slice(cut + 1);
    const painted = paint(block, collect(block, this.compiled, this.prefilter), this.colours);
    if (rest.length > MAX_HELD) {
      this.held = '';
      return painted + rest;
    }
    this.held = rest;
    return painted;
  }

  flush(): string {
    const out = this.held;
    this.held = '';
    return out;
  }

  reset(): void {
    this.held = '';
    this.alternate = false;
  }
}
