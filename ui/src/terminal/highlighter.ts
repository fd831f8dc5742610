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

const p = (name: string, regex: RegExp, color: ColorName): Pattern => ({ name, regex, color });

export const GENERIC_PATTERNS: readonly Pattern[] = [
  p('counter-errors-zero', countFirst('0+'), 'green'),
  p('counter-errors-zero-suffixed', countAfter('0+'), 'green'),
  p('counter-errors-nonzero', countFirst(String.raw`[1-9]\d*`), 'red'),
  p('counter-errors-nonzero-suffixed', countAfter(String.raw`[1-9]\d*`), 'red'),
  p('severity-critical', /\b(CRITICAL|EMERGENCY|ALERT|FATAL)\b/gi, 'brightRed'),
  p('severity-error', /\b(ERRORS?|ERR|FAIL(?:ED|URE)?)\b/gi, 'red'),
  p('severity-warning', /\b(WARN(?:ING)?|NOTICE)\b/gi, 'yellow'),
  p('state-up', /\b(ESTABLISHED|ACTIVE|OPENSENT|OPENCONFIRM)\b/g, 'green'),
  p('state-transitional', /\b(IDLE|CONNECT|INIT|2-WAY|EXSTART|EXCHANGE|LOADING)\b/g, 'yellow'),
  p('state-link-down', /\b(administratively\s+down)\b/gi, 'red'),
  p('state-down', /\b(down|DOWN)\b/g, 'red'),
  p('state-up-bare', /\b(up|UP)\b/g, 'green'),
  p('ipv4', /\b(?:\d{1,3}\.){3}\d{1,3}(?:\/\d{1,2})?\b/g, 'cyan'),
  p('mac', /\b(?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}\b|\b(?:[0-9a-fA-F]{4}\.){2}[0-9a-fA-F]{4}\b/g, 'magenta'),
  p('ipv6', /\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{1,4}\b|::1\b|\bfe80::[0-9a-fA-F:]+\b/g, 'cyan'),
  p('vlan', /\bvlan\s+\d+\b/gi, 'brightYellow'),
];

export const IOS_PATTERNS: readonly Pattern[] = [
  p('cisco-syslog-critical', /%[A-Z][A-Z0-9_]*-[0-2]-[A-Z0-9_]+/g, 'brightRed'),
  p('cisco-syslog-warning', /%[A-Z][A-Z0-9_]*-[3-4]-[A-Z0-9_]+/g, 'yellow'),
  p('cisco-syslog-info', /%[A-Z][A-Z0-9_]*-[5-7]-[A-Z0-9_]+/g, 'cyan'),
  p('cisco-err-disabled', /\b(err-?disabled)\b/gi, 'brightRed'),
  p('cisco-port-notconnect', /\b(notconnect)\b/gi, 'red'),
  p('cisco-port-connected', /\b(connected)\b/g, 'green'),
];

export const JUNOS_PATTERNS: readonly Pattern[] = [
  p('junos-commit-complete', /\bcommit (complete|check succeeds)\b/g, 'brightGreen'),
  p('junos-bgp-established', /\bEstabl(ished)?\b/g, 'green'),
  p('junos-bgp-down', /\b(Idle|Active|Connect|OpenSent|OpenConfirm)\b/g, 'yellow'),
  p('junos-alarm-major', /\b(Major|Critical)\b/g, 'brightRed'),
  p('junos-alarm-minor', /\bMinor\b/g, 'yellow'),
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

interface Match {
  start: number;
  end: number;
  order: number;
}

function compile(patterns: readonly Pattern[]): RegExp[] {
  return patterns.map((pat) => new RegExp(pat.regex.source, pat.regex.flags.includes('g') ? pat.regex.flags : pat.regex.flags + 'g'));
}

// Runs `re` over `line` from `from` on, as the rules ask: every match, a match
// of length zero moving on by one.
function matchLine(re: RegExp, line: string, from: number, offset: number, order: number, found: Match[]): void {
  re.lastIndex = from;
  let m: RegExpExecArray | null;
  while ((m = re.exec(line)) !== null) {
    found.push({ start: offset + m.index, end: offset + m.index + m[0].length, order });
    if (m[0].length === 0) re.lastIndex++;
  }
}

// Every match of every pattern in `block`, lines joined by line feeds, exactly
// as running each pattern over each line alone finds them. Each pattern runs
// over the whole block in one go; only a line where a match ran on past its
// line feed is run again on its own. A line feed is no word character and no
// pattern can match where a line ends, so elsewhere both runs agree.
function collectMatches(block: string, regexes: readonly RegExp[]): Match[] {
  const found: Match[] = [];
  regexes.forEach((re, order) => {
    let from = 0;
    while (from <= block.length) {
      re.lastIndex = from;
      const m = re.exec(block);
      if (m === null) break;
      const start = m.index;
      const end = start + m[0].length;
      const feed = block.indexOf('\n', start);
      if (feed < 0 || feed >= end) {
        found.push({ start, end, order });
        from = end === start ? end + 1 : end;
        continue;
      }
      if (feed === start) {
        // A match can only start on a line feed by running past it.
        from = start + 1;
        continue;
      }
      const lineStart = block.lastIndexOf('\n', start - 1) + 1;
      matchLine(re, block.slice(lineStart, feed), Math.max(from, lineStart) - lineStart, lineStart, order, found);
      from = feed + 1;
    }
  });
  return found;
}

function paint(text: string, found: Match[], patterns: readonly Pattern[]): string {
  if (found.length === 0) return text;
  found.sort((a, b) => a.start - b.start || a.order - b.order);
  const out: string[] = [];
  let pos = 0;
  for (const m of found) {
    if (m.start < pos) continue;
    out.push(text.slice(pos, m.start), `\x1b[${SGR[patterns[m.order].color]}m`, text.slice(m.start, m.end), '\x1b[0m');
    pos = m.end;
  }
  out.push(text.slice(pos));
  return out.join('');
}

export function highlightLine(line: string, patterns: readonly Pattern[]): string {
  if (line === '') return line;
  return paint(line, collectMatches(line, compile(patterns)), patterns);
}

export class OutputHighlighter {
  private patterns: Pattern[];
  private regexes: RegExp[];
  // The trailing partial line; never holds a line feed.
  private held = '';
  private alternate = false;

  constructor(patterns: readonly Pattern[] = GENERIC_PATTERNS) {
    this.patterns = [...patterns];
    this.regexes = compile(this.patterns);
  }

  setPatterns(patterns: readonly Pattern[]): void {
    this.patterns = [...patterns];
    this.regexes = compile(this.patterns);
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
      this.held += text;
      return '';
    }
    const block = this.held + text.slice(0, cut + 1);
    this.held = text.slice(cut + 1);
    return paint(block, collectMatches(block, this.regexes), this.patterns);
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
