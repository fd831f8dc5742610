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

// Expressions that match exactly as the listed ones do, run instead of them:
// the window's engine runs a counted group such as (?:\d{1,3}\.){3} in its
// slow interpreter, ten to thirty times slower than the group written out.
// Keyed like the needed strings.
const WRITTEN_OUT = new Map<string, string>();

const p = (name: string, regex: RegExp, color: ColorName, needs?: readonly string[], writtenOut?: string): Pattern => {
  if (needs) NEEDS.set(needsKey(regex), needs);
  if (writtenOut) WRITTEN_OUT.set(needsKey(regex), writtenOut);
  return { name, regex, color };
};

// `(?:x){n}` and `(?:x){0,n}` written out, for an `x` that never matches empty
// (the count is then all that differs, and greedy optional groups nested one in
// another try the counts in the same order as the counted group).
const times = (x: string, n: number) => `(?:${x})`.repeat(n);
const upTo = (x: string, n: number): string => (n === 0 ? '' : `(?:(?:${x})${upTo(x, n - 1)})?`);
const HEX2 = '[0-9a-fA-F]{2}';
const HEX4 = '[0-9a-fA-F]{4}';
const HEX14 = '[0-9a-fA-F]{1,4}';

/** The expression the highlighter runs for `pattern`: its own, or one written out that matches the same. */
export function expressionRun(pattern: Pattern): RegExp {
  const flags = pattern.regex.flags.includes('g') ? pattern.regex.flags : pattern.regex.flags + 'g';
  return new RegExp(WRITTEN_OUT.get(needsKey(pattern.regex)) ?? pattern.regex.source, flags);
}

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
  p('ipv4', /\b(?:\d{1,3}\.){3}\d{1,3}(?:\/\d{1,2})?\b/g, 'cyan', ['.'], String.raw`\b${times(String.raw`\d{1,3}\.`, 3)}\d{1,3}(?:\/\d{1,2})?\b`),
  p('mac', /\b(?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}\b|\b(?:[0-9a-fA-F]{4}\.){2}[0-9a-fA-F]{4}\b/g, 'magenta', [':', '.'],
    String.raw`\b${times(`${HEX2}:`, 5)}${HEX2}\b|\b${times(String.raw`${HEX4}\.`, 2)}${HEX4}\b`),
  p('ipv6', /\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{1,4}\b|::1\b|\bfe80::[0-9a-fA-F:]+\b/g, 'cyan', [':'],
    String.raw`\b${times(`${HEX14}:`, 2)}${upTo(`${HEX14}:`, 5)}${HEX14}\b|::1\b|\bfe80::[0-9a-fA-F:]+\b`),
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

// The patterns ready to run: each expression, its colour, and the automaton
// that finds, in one pass over a block, which patterns each line can match.
interface Compiled {
  res: RegExp[];
  colours: string[];
  filter: LineFilter;
}

function compile(patterns: readonly Pattern[], prefilter = true): Compiled {
  return {
    res: patterns.map(expressionRun),
    colours: patterns.map((pat) => `\x1b[${SGR[pat.color]}m`),
    filter: lineFilter(prefilter ? patterns.map((pat) => neededText(pat)) : patterns.map(() => null)),
  };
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

// Patterns judged by the automaton, one bit each; any further ones run on
// every line.
const MASK_BITS = 32;

// A string-matching automaton over every needed string at once, ASCII letters
// taken in either case: a line holds a string a pattern needs only where the
// automaton, run over the line, passes a state that ends that string. Case is
// ignored even for patterns that heed it, which only lets a few more lines be
// judged. Characters past ASCII are no part of any needed string (the
// expressions ignore case only within ASCII), so all of them step as one.
interface LineFilter {
  // The next state for a state and a character below 128; 0 is the start.
  next: Int32Array;
  // The patterns whose needed strings end in each state.
  ends: Int32Array;
  // The patterns that every non-empty line is run through.
  always: number;
  // Patterns past the mask: run on every non-empty line.
  unmasked: number;
}

const foldAscii = (c: number) => (c >= 97 && c <= 122 ? c - 32 : c);

function lineFilter(needs: readonly (readonly string[] | null)[]): LineFilter {
  let always = 0;
  // The trie of the needed strings, folded to upper case.
  const edges: Map<number, number>[] = [new Map()];
  const endMasks: number[] = [0];
  needs.slice(0, MASK_BITS).forEach((list, order) => {
    const bit = 1 << order;
    if (list === null || list.length === 0 || list.some((need) => need === '' || /[^\x01-\x7f]/.test(need))) {
      always |= bit;
      return;
    }
    for (const need of list) {
      let state = 0;
      for (let i = 0; i < need.length; i++) {
        const c = foldAscii(need.charCodeAt(i));
        let to = edges[state].get(c);
        if (to === undefined) {
          to = edges.length;
          edges.push(new Map());
          endMasks.push(0);
          edges[state].set(c, to);
        }
        state = to;
      }
      endMasks[state] |= bit;
    }
  });
  // Breadth first, each state takes the moves and ends of its longest proper
  // suffix that is also a prefix of a needed string.
  const states = edges.length;
  const next = new Int32Array(states * 128);
  const ends = Int32Array.from(endMasks);
  const fallback = new Int32Array(states);
  const queue: number[] = [0];
  for (let head = 0; head < queue.length; head++) {
    const state = queue[head];
    const back = fallback[state];
    for (let c = 0; c < 128; c++) {
      const folded = foldAscii(c);
      const to = edges[state].get(folded);
      if (to === undefined) {
        next[state * 128 + c] = state === 0 ? 0 : next[back * 128 + c];
      } else if (c === folded) {
        // Each child once, reached by its upper-case character.
        fallback[to] = state === 0 ? 0 : next[back * 128 + c];
        ends[to] |= ends[fallback[to]];
        queue.push(to);
        next[state * 128 + c] = to;
      } else {
        next[state * 128 + c] = to;
      }
    }
  }
  return { next, ends, always, unmasked: Math.max(0, needs.length - MASK_BITS) };
}

/**
 * For each line of `text` (the pieces between line feeds), the bit mask of the
 * patterns the line must be run through: every pattern that can match in it
 * has its bit set (1 << position in the list; patterns from the 33rd on are
 * not in the mask and run on every line).
 */
export function linesToJudge(text: string, patterns: readonly Pattern[]): number[] {
  const { filter } = compile(patterns);
  const masks: number[] = [];
  scanLines(text, filter, (_start, _end, mask) => masks.push(mask), true);
  return masks;
}

// Calls `line` for each line of `text` with the patterns it can match; with
// `all`, for empty lines and lines that can match none too.
function scanLines(text: string, filter: LineFilter, line: (start: number, end: number, mask: number) => void, all = false): void {
  const { next, ends, always } = filter;
  const every = all || filter.unmasked > 0;
  let state = 0;
  let mask = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) {
      if (i > start) mask |= always;
      if (mask !== 0 || every) line(start, i, mask);
      mask = 0;
      state = 0;
      start = i + 1;
      continue;
    }
    state = next[(state << 7) | (c < 128 ? c : 0)];
    mask |= ends[state];
  }
  if (start < text.length || all) {
    if (start < text.length) mask |= always;
    if (mask !== 0 || every) line(start, text.length, mask);
  }
}

// The matches of one line, reused from line to line: start, end and pattern
// position of each, in the order found.
let matchStarts: number[] = [];
let matchEnds: number[] = [];
let matchOrders: number[] = [];

// Runs `re` over `line` as the rules ask: every match, a match of length zero
// moving on by one. Returns the new match count.
function matchLine(re: RegExp, line: string, order: number, count: number): number {
  re.lastIndex = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(line)) !== null) {
    matchStarts[count] = m.index;
    matchEnds[count] = m.index + m[0].length;
    matchOrders[count] = order;
    count++;
    if (m[0].length === 0) re.lastIndex++;
  }
  return count;
}

// `text` with each line coloured as the rules ask: every pattern that can
// match in a line runs over it; its matches are taken by start, ties to the
// pattern listed first, each kept only when it starts at or after the end of
// the last one kept. The pieces are joined as one rope, flattened once by
// whoever reads it.
function paintLines(text: string, compiled: Compiled): string {
  const { res, colours, filter } = compiled;
  // The text is usually the held line joined to the new text; reading its
  // characters one by one is slow until a search has flattened it.
  text.indexOf('\n');
  let out = '';
  let copied = 0;
  scanLines(text, filter, (start, end, mask) => {
    if (start === end) return;
    const line = text.slice(start, end);
    let count = 0;
    for (let bits = mask; bits !== 0; bits &= bits - 1) {
      const order = 31 - Math.clz32(bits & -bits);
      count = matchLine(res[order], line, order, count);
    }
    for (let order = MASK_BITS; order < res.length; order++) count = matchLine(res[order], line, order, count);
    if (count === 0) return;
    // By start, ties to the earlier pattern; few matches to a line.
    for (let i = 1; i < count; i++) {
      const s = matchStarts[i];
      const e = matchEnds[i];
      const o = matchOrders[i];
      let j = i - 1;
      while (j >= 0 && (matchStarts[j] > s || (matchStarts[j] === s && matchOrders[j] > o))) {
        matchStarts[j + 1] = matchStarts[j];
        matchEnds[j + 1] = matchEnds[j];
        matchOrders[j + 1] = matchOrders[j];
        j--;
      }
      matchStarts[j + 1] = s;
      matchEnds[j + 1] = e;
      matchOrders[j + 1] = o;
    }
    let pos = 0;
    for (let i = 0; i < count; i++) {
      const s = matchStarts[i];
      if (s < pos) continue;
      const e = matchEnds[i];
      out += text.slice(copied, start + s) + colours[matchOrders[i]] + line.slice(s, e) + '\x1b[0m';
      copied = start + e;
      pos = e;
    }
    if (count > 1024) {
      // A line of very many matches leaves no long arrays behind.
      matchStarts = [];
      matchEnds = [];
      matchOrders = [];
    }
  });
  return copied === 0 && out === '' ? text : out + text.slice(copied);
}

export function highlightLine(line: string, patterns: readonly Pattern[]): string {
  if (line === '') return line;
  return paintLines(line, compile(patterns));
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
  private compiled: Compiled;
  private current: readonly Pattern[];
  private readonly prefilter: boolean;
  // The trailing partial line; never holds a line feed.
  private held = '';
  private alternate = false;

  constructor(patterns: readonly Pattern[] = GENERIC_PATTERNS, options: HighlighterOptions = {}) {
    this.prefilter = options.prefilter ?? true;
    this.current = patterns;
    this.compiled = compile(patterns, this.prefilter);
  }

  setPatterns(patterns: readonly Pattern[]): void {
    this.current = patterns;
    this.compiled = compile(patterns, this.prefilter);
  }

  get inAlternateScreen(): boolean {
    return this.alternate;
  }

  // Only the new text is scanned: whole lines once each, never the output
  // before them.
  feed(text: string, enabled: boolean): string {
    const [block, after] = this.split(text, enabled);
    return block === '' ? after : this.paint(block) + after;
  }

  // What feed() makes of `text` before colouring: the block of whole lines to
  // colour (empty when none) and the text to write after it as it is; the
  // trailing partial line is held. paint() colours the block, here or elsewhere
  // (a worker with the same patterns).
  split(text: string, enabled: boolean): [block: string, after: string] {
    if (text.includes('\x1b[?')) {
      const enter = lastIndex(SCREEN_ENTER, text);
      const leave = lastIndex(SCREEN_LEAVE, text);
      if (enter > leave) this.alternate = true;
      else if (leave > enter) this.alternate = false;
    }
    if (!enabled || this.alternate) {
      const out = this.held === '' ? text : this.held + text;
      this.held = '';
      return ['', out];
    }
    const cut = text.lastIndexOf('\n');
    if (cut < 0) {
      if (this.held.length + text.length <= MAX_HELD) {
        this.held += text;
        return ['', ''];
      }
      const out = this.held + text;
      this.held = '';
      return ['', out];
    }
    const block = this.held + text.slice(0, cut + 1);
    const rest = text.slice(cut + 1);
    if (rest.length > MAX_HELD) {
      this.held = '';
      return [block, rest];
    }
    this.held = rest;
    return [block, ''];
  }

  paint(block: string): string {
    return paintLines(block, this.compiled);
  }

  get patterns(): readonly Pattern[] {
    return this.current;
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
