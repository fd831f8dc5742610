import { describe, expect, it } from 'vitest';
import { HIGHLIGHT_SAMPLES } from './highlighter.corpus';
import {
  expressionRun,
  highlightLine,
  lineMayMatch,
  linesToJudge,
  MAX_HELD,
  neededText,
  OutputHighlighter,
  type Pattern,
  patternsForVendor,
} from './highlighter';

// Highlighted text in a readable form: ESC[31mword ESC[0m becomes <31:word>.
const readable = (s: string) => s.replace(/\x1b\[(\d+)m([^\x1b]*)\x1b\[0m/g, '<$1:$2>');
const generic = patternsForVendor(null);
const ios = patternsForVendor('cisco_ios');
const junos = patternsForVendor('junos');

describe('highlightLine', () => {
  it.each([
    ['count first, zero', generic, '0 input errors, 12 input errors', '<32:0 input errors>, <31:12 input errors>'],
    ['count after: the whole phrase, not the word errors alone', generic, 'CRC errors: 0', '<32:CRC errors: 0>'],
    ['both words up', generic, 'Gi0/1 is up, line protocol is up', 'Gi0/1 is <32:up>, line protocol is <32:up>'],
    ['a two-word phrase is one span', generic, 'Gi0/2 is administratively down', 'Gi0/2 is <31:administratively down>'],
    ['addresses', generic, 'via 10.1.2.3/24 aa:bb:cc:dd:ee:ff', 'via <36:10.1.2.3/24> <35:aa:bb:cc:dd:ee:ff>'],
    ['vlan, case-insensitive', generic, 'VLAN 100 active', '<93:VLAN 100> active'],
    ['state words are case-sensitive', generic, 'Active idle ACTIVE', 'Active idle <32:ACTIVE>'],
    ['ios syslog severities', ios, '%LINK-3-UPDOWN %SYS-5-CONFIG_I %SYS-2-MALLOCFAIL', '<33:%LINK-3-UPDOWN> <36:%SYS-5-CONFIG_I> <91:%SYS-2-MALLOCFAIL>'],
    ['ios port states', ios, 'Gi1 connected Gi2 notconnect', 'Gi1 <32:connected> Gi2 <31:notconnect>'],
    // At one start the earlier pattern wins: the vendor's err-disabled beats the generic ERR.
    ['ties go to the earlier pattern', ios, 'Gi3 err-disabled', 'Gi3 <91:err-disabled>'],
    ['without the vendor list ERR wins the tie', generic, 'Gi3 err-disabled', 'Gi3 <31:err>-disabled'],
    ['junos', junos, 'commit complete; peer Established', '<92:commit complete>; peer <32:Established>'],
    ['nothing to colour', generic, 'plain text', 'plain text'],
    ['empty line', generic, '', ''],
  ])('%s', (_, patterns, line, expected) => {
    expect(readable(highlightLine(line, patterns))).toBe(expected);
  });

  // The earliest match wins even when a later-listed, longer one overlaps it.
  it('keeps the earliest match and drops overlapping later ones', () => {
    expect(readable(highlightLine('FAILED 1.2.3.4', generic))).toBe('<31:FAILED> <36:1.2.3.4>');
    expect(readable(highlightLine('fe80::1 up', generic))).toBe('<36:fe80::1> <32:up>');
  });
});

describe('OutputHighlighter', () => {
  it('works on whole lines: a partial line waits for its line feed or a flush', () => {
    const h = new OutputHighlighter(generic);
    expect(h.feed('link is ', true)).toBe('');
    expect(readable(h.feed('up\r\nrouter# ', true))).toBe('link is <32:up>\r\n');
    expect(h.flush()).toBe('router# ');
    expect(h.flush()).toBe('');
  });

  it('passes text straight through when switched off, releasing what it held', () => {
    const h = new OutputHighlighter(generic);
    expect(h.feed('down ', true)).toBe('');
    expect(h.feed('and up\n', false)).toBe('down and up\n');
  });

  it.each([
    ['enter', '\x1b[?1049h', true],
    ['enter then leave', '\x1b[?1049hvi\x1b[?1049l', false],
    ['leave then enter', '\x1b[?47l\x1b[?1047h', true],
  ])('alternate screen: %s', (_, chunk, inside) => {
    const h = new OutputHighlighter(generic);
    h.feed(chunk, true);
    expect(h.inAlternateScreen).toBe(inside);
    // A chunk with neither sequence keeps the state.
    h.feed('more', true);
    expect(h.inAlternateScreen).toBe(inside);
  });

  it('inside the alternate screen output is written as it comes, uncoloured', () => {
    const h = new OutputHighlighter(generic);
    expect(h.feed('\x1b[?1049hstatus: up', true)).toBe('\x1b[?1049hstatus: up');
    // Back on the normal screen, whole lines again.
    expect(h.feed('\x1b[?1049l', true)).toBe('');
    expect(readable(h.feed(' up\n', true))).toBe('\x1b[?1049l <32:up>\n');
  });

  it('a reset drops the held line and leaves the alternate screen', () => {
    const h = new OutputHighlighter(generic);
    h.feed('held', true);
    h.feed('\x1b[?1049h', false);
    h.reset();
    expect(h.inAlternateScreen).toBe(false);
    expect(h.flush()).toBe('');
  });

  it('follows a changed pattern list', () => {
    const h = new OutputHighlighter(generic);
    h.setPatterns(ios);
    expect(readable(h.feed('Gi1 connected\n', true))).toBe('Gi1 <32:connected>\n');
  });
});

describe('patternsForVendor', () => {
  it.each([
    ['cisco_ios', 'cisco-syslog-critical'],
    ['cisco_ios_xe', 'cisco-syslog-critical'],
    ['nxos', 'cisco-syslog-critical'],
    ['cisco_nxos', 'cisco-syslog-critical'],
    ['arista_eos', 'cisco-syslog-critical'],
    ['junos', 'junos-commit-complete'],
    ['pan_os', 'counter-errors-zero'],
    [null, 'counter-errors-zero'],
  ])('%s starts with %s and ends with the generic list', (vendor, first) => {
    const list = patternsForVendor(vendor);
    expect(list[0].name).toBe(first);
    expect(list.at(-1)!.name).toBe('vlan');
  });
});

// Each line run alone, as the rules put it; the highlighter runs whole blocks
// of lines at once and must colour exactly the same.
function lineByLine(text: string, patterns: ReturnType<typeof patternsForVendor>): string {
  return text
    .split('\n')
    .map((line) => highlightLine(line, patterns))
    .join('\n');
}

describe('OutputHighlighter on many lines at once', () => {
  // Words that make matches run up to and over line ends.
  const words = ['up', 'down', 'administratively', 'input', 'errors', 'CRC', 'errors:', '0', '12', 'vlan', '10', '10.1.2.3', 'err-disabled',
    'connected', '%LINK-3-UPDOWN', 'Established', 'fe80::1', 'aa:bb:cc:dd:ee:ff', ' ', '  ', '\n', '\r\n', '\t', '::1', 'ERR'];

  it.each([generic, ios, junos].map((p, i) => [['generic', 'ios', 'junos'][i], p] as const))(
    '%s: random output gets the colours of a line-by-line run',
    (_, patterns) => {
      let seed = 7;
      const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
      for (let round = 0; round < 200; round++) {
        let text = '';
        for (let i = 0; i < 60; i++) text += words[next() % words.length] + (next() % 3 === 0 ? '' : ' ');
        text += '\n';
        const h = new OutputHighlighter(patterns);
        expect(readable(h.feed(text, true))).toBe(readable(lineByLine(text, patterns)));
      }
    },
  );

  it('a long partial line is held across chunks and coloured once whole', () => {
    const h = new OutputHighlighter(generic);
    for (let i = 0; i < 1000; i++) expect(h.feed('link up ', true)).toBe('');
    const out = h.feed('\n', true);
    expect(out.split('\x1b[32mup\x1b[0m').length - 1).toBe(1000);
  });

  // Output with no line feed (a dump, a progress bar) is not kept without end:
  // past the bound it passes uncoloured, nothing lost, and colouring goes on.
  it.each([
    ['in many pieces', Array.from({ length: 4000 }, () => 'x'.repeat(100))],
    ['after a whole line', ['link up\n' + 'x'.repeat(MAX_HELD + 1)]],
    ['one piece at a time to just past the bound', ['x'.repeat(MAX_HELD), 'y']],
  ])('a partial line past its bound is written, not held: %s', (_, pieces) => {
    const h = new OutputHighlighter(generic);
    const out = pieces.map((p) => h.feed(p, true)).join('');
    const rest = h.flush();
    expect(rest.length).toBeLessThanOrEqual(MAX_HELD);
    expect((out + rest).replace(/\x1b\[\d+m/g, '')).toBe(pieces.join(''));
    expect(h.feed('\nlink up\n', true)).toBe('\nlink \x1b[32mup\x1b[0m\n');
  });
});

// The rules written out plainly: each line alone, every pattern from its start
// over all its matches, sorted by start then list position, overlaps dropped.
function byTheRules(text: string, patterns: readonly Pattern[]): string {
  return text
    .split('\n')
    .map((line) => {
      if (line === '') return line;
      const found: { start: number; end: number; order: number }[] = [];
      patterns.forEach((pat, order) => {
        const re = new RegExp(pat.regex.source, pat.regex.flags.includes('g') ? pat.regex.flags : pat.regex.flags + 'g');
        for (const m of line.matchAll(re)) found.push({ start: m.index, end: m.index + m[0].length, order });
      });
      found.sort((a, b) => a.start - b.start || a.order - b.order);
      let out = '';
      let pos = 0;
      const sgr: Record<string, number> = { red: 31, green: 32, yellow: 33, blue: 34, magenta: 35, cyan: 36, brightRed: 91, brightGreen: 92, brightYellow: 93 };
      for (const m of found) {
        if (m.start < pos) continue;
        out += `${line.slice(pos, m.start)}\x1b[${sgr[patterns[m.order].color]}m${line.slice(m.start, m.end)}\x1b[0m`;
        pos = m.end;
      }
      return out + line.slice(pos);
    })
    .join('\n');
}

const vendors = [
  ['generic', generic],
  ['ios', ios],
  ['junos', junos],
] as const;

// Feeds `text` in pieces of the given sizes, round and round, then flushes.
function feedInPieces(h: OutputHighlighter, text: string, sizes: readonly number[]): string {
  let out = '';
  for (let at = 0, i = 0; at < text.length; i++) {
    const size = sizes[i % sizes.length];
    out += h.feed(text.slice(at, at + size), true);
    at += size;
  }
  return out + h.flush();
}

describe('judging first which lines a pattern can match in', () => {
  const corpus = Object.values(HIGHLIGHT_SAMPLES).join('');
  const allPatterns = [...ios, ...junos.slice(0, junos.length - generic.length)];

  // Every alternative of every pattern alone, in pairs, and among random
  // characters, besides the lines of the samples.
  const tokens = ['notice', 'NOTICE', 'warn', 'Warning', 'critical', 'EMERGENCY', 'alert', 'fatal', 'ERR', 'errors', 'error', 'fail', 'failure',
    'ESTABLISHED', 'ACTIVE', 'OPENSENT', 'OPENCONFIRM', 'IDLE', 'CONNECT', 'INIT', '2-WAY', 'EXSTART', 'EXCHANGE', 'LOADING', 'administratively',
    'down', 'DOWN', 'up', 'UP', '10.1.2.3', '1.2.3.4/24', 'aa:bb:cc:dd:ee:ff', '0011.4a1f.9c00', 'abcd.ef01.2345', '2001:db8:1::2', 'a:b:c', '::1',
    'fe80::1', 'FE80::', 'vlan', 'VLAN', '5', '0', '00', '12', 'input', 'CRC', 'Fcs', 'alignment', 'tx', 'errors:', 'error:', '%LINK-3-UPDOWN',
    '%SYS-2-X', '%S_1-6-Y_2', 'err-disabled', 'ERRDISABLED', 'notconnect', 'NotConnect', 'connected', 'commit', 'complete', 'check', 'succeeds',
    'Establ', 'Established', 'Idle', 'Active', 'Connect', 'OpenSent', 'OpenConfirm', 'Major', 'Critical', 'Minor',
    // Runs of address parts longer and shorter than an address, and letters past ASCII.
    '1.2.3.4.5.6', '1111.2.3.4', '1:2:3:4:5:6:7:8:9', 'ab:cd:ef:01:23:45:67', 'abcd.ef01.2345.6789', 'fe80::', '1:2', 'ſ', '\u212a', '\u0130'];
  const judgedLines = (() => {
    const separators = [' ', '  ', '\t', ': ', ', ', '', '.', ':'];
    let seed = 11;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
    const lines = [...corpus.split('\n'), ...tokens];
    for (const a of tokens) for (const b of tokens) lines.push(a + separators[next() % separators.length] + b);
    const alphabet = 'aEeRrOoNnUuPpDdWwLlIiCcTtVvSsFfMmAa0123456789abcdef.:%-_/ \t\r\x1b[';
    for (let i = 0; i < 3000; i++) {
      let line = '';
      const length = next() % 40;
      for (let k = 0; k < length; k++) line += next() % 4 === 0 ? tokens[next() % tokens.length] : alphabet[next() % alphabet.length];
      lines.push(line);
    }
    return lines;
  })();

  it('never passes over a line a pattern matches', () => {
    const masks = new Map(vendors.map(([, patterns]) => [patterns, linesToJudge(judgedLines.join('\n'), patterns)]));
    for (const pat of allPatterns) {
      expect(neededText(pat), pat.name).not.toBeNull();
      const re = new RegExp(pat.regex.source, pat.regex.flags);
      let matched = 0;
      judgedLines.forEach((line, index) => {
        re.lastIndex = 0;
        if (!re.test(line)) return;
        matched++;
        expect(lineMayMatch(pat, line), `${pat.name} on ${JSON.stringify(line)}`).toBe(true);
        // The one pass over a block that judges all patterns at once.
        for (const [patterns, judged] of masks) {
          const order = patterns.indexOf(pat);
          if (order >= 0) expect(judged[index] & (1 << order), `${pat.name} on ${JSON.stringify(line)} in one pass`).not.toBe(0);
        }
      });
      // Each pattern has lines to be judged on, so the check above is not empty.
      expect(matched, pat.name).toBeGreaterThan(0);
    }
  });

  // The one pass finds a needed string wherever it ends: after the start of
  // another needed string (inside which it may end), in either case.
  it.each(vendors)('%s list: every needed string is found inside any other', (_, patterns) => {
    const needs = patterns.flatMap((pat, order) => neededText(pat)!.map((need) => [need, order] as const));
    const lines: string[] = [];
    const wanted: number[] = [];
    for (const [need, order] of needs) {
      for (const [other] of needs) {
        for (let cut = 0; cut <= other.length; cut++) {
          lines.push(other.slice(0, cut) + need, 'x' + other.slice(0, cut) + need.toUpperCase() + 'x', other.slice(0, cut) + need.toLowerCase());
          wanted.push(order, order, order);
        }
      }
    }
    const judged = linesToJudge(lines.join('\n'), patterns);
    const missed = lines.filter((_line, i) => (judged[i] & (1 << wanted[i])) === 0);
    expect(missed).toEqual([]);
  });

  it('judges one mask per line, empty lines and a last line without a line feed included', () => {
    const bits = (names: string[]) => names.reduce((mask, name) => mask | (1 << generic.findIndex((pat) => pat.name === name)), 0);
    expect(linesToJudge('', generic)).toEqual([0]);
    expect(linesToJudge('plain\n\nUP 10.0.0.1\r\nvlan', generic)).toEqual([0, 0, bits(['state-up-bare', 'ipv4', 'mac']), bits(['vlan'])]);
    // A pattern with nothing known of it is run on every line that is not empty.
    const own: Pattern = { name: 'own', regex: /x/g, color: 'blue' };
    expect(linesToJudge('a\n\nb', [own])).toEqual([1, 0, 1]);
  });

  it('runs address patterns as written-out expressions that match exactly as the listed ones', () => {
    const text = judgedLines.join('\n');
    const spans = (re: RegExp) => [...text.matchAll(re)].map((m) => `${m.index}+${m[0].length}`);
    const changed = allPatterns.filter((pat) => expressionRun(pat).source !== pat.regex.source);
    expect(changed.map((pat) => pat.name)).toEqual(['ipv4', 'mac', 'ipv6']);
    for (const pat of changed) {
      const listed = spans(new RegExp(pat.regex.source, pat.regex.flags));
      expect(listed.length, pat.name).toBeGreaterThan(0);
      expect(spans(expressionRun(pat)), pat.name).toEqual(listed);
    }
  });

  it.each(
    Object.entries(HIGHLIGHT_SAMPLES).flatMap(([sample, text]) => vendors.map(([vendor, patterns]) => [sample, vendor, text, patterns] as const)),
  )('%s, %s list: the same text as the rules and as running every pattern everywhere', (_, __, text, patterns) => {
    const cut = text.lastIndexOf('\n') + 1;
    const expected = byTheRules(text.slice(0, cut), patterns) + text.slice(cut);
    // One write, writes of odd sizes that split lines, escape sequences and CR LF pairs, and single characters.
    for (const sizes of [[text.length], [4093, 17, 1], [1, 2, 3, 5, 8, 13, 21, 34, 55, 89], [1]]) {
      const gated = feedInPieces(new OutputHighlighter(patterns), text, sizes);
      const everywhere = feedInPieces(new OutputHighlighter(patterns, { prefilter: false }), text, sizes);
      expect(readable(gated)).toBe(readable(expected));
      expect(gated).toBe(everywhere);
    }
  });

  // One pattern matching on many lines of a block and on few: both ways of
  // running it find the same spans.
  it.each([
    ['on few lines', ['router up', ...Array.from({ length: 40 }, (_, i) => `${i} 12 34`)]],
    ['on most lines', Array.from({ length: 40 }, (_, i) => `Gi0/${i} up`)],
    ['on lines of digits only when asked to', Array.from({ length: 20 }, (_, i) => `${i}`)],
    ['with empty lines between', ['', 'up', '', '', '1', 'x', '']],
    // U+0130 is two characters in lower case; the Kelvin sign folds to an ASCII k.
    ['with characters whose lower case is longer or ASCII', ['\u0130'.repeat(12), 'ERR', 'x', 'Kelvin \u212A up', 'critical \u0130\u0130 alert, vlan 5']],
  ])('%s', (_, lines) => {
    const digits: Pattern = { name: 'digits', regex: /\d+/g, color: 'blue' };
    // Matches of length zero at every position: between the characters of a line and at its end, never on an empty line.
    const anywhere: Pattern = { name: 'anywhere', regex: /x*/g, color: 'red' };
    for (const patterns of [generic, [digits, ...generic], [anywhere, ...generic]]) {
      const text = lines.join('\n') + '\n';
      expect(readable(new OutputHighlighter(patterns).feed(text, true))).toBe(readable(byTheRules(text, patterns)));
    }
  });

  it('judges a pattern by its expression, not its name', () => {
    // A list of the user's own may reuse a name; its expression then runs on every line.
    const own: Pattern[] = [{ name: 'ipv4', regex: /\bhost\b/g, color: 'blue' }];
    expect(lineMayMatch(own[0], 'host')).toBe(true);
    const text = 'host\nno dots here host\n';
    expect(readable(new OutputHighlighter(own).feed(text, true))).toBe(readable(byTheRules(text, own)));
    expect(readable(new OutputHighlighter(own).feed(text, true))).toContain('<34:host>');
  });
});
