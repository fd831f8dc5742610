// Finding in the multi-line paste dialog: literal terms, optional case and
// whole-word rules.

export interface Match {
  start: number;
  end: number;
}

const WORD = /[A-Za-z0-9_]/;

export function findMatches(text: string, term: string, matchCase: boolean, wholeWord: boolean): Match[] {
  if (term === '') return [];
  const escaped = term.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const re = new RegExp(escaped, matchCase ? 'g' : 'gi');
  const out: Match[] = [];
  for (const m of text.matchAll(re)) {
    const start = m.index;
    const end = start + m[0].length;
    if (wholeWord && (WORD.test(text[start - 1] ?? '') || WORD.test(text[end] ?? ''))) continue;
    out.push({ start, end });
  }
  return out;
}

export const UNDO_LIMIT = 20;

export function pushSnapshot(snapshots: string[], text: string): string[] {
  return [...snapshots, text].slice(-UNDO_LIMIT);
}

// Replaces one match and names the next current match: the first one that starts
// at or after the inserted text, so a replacement holding the term cannot loop.
export function replaceOne(
  text: string,
  match: Match,
  replacement: string,
  term: string,
  matchCase: boolean,
  wholeWord: boolean,
): { text: string; matches: Match[]; index: number } {
  const next = text.slice(0, match.start) + replacement + text.slice(match.end);
  const matches = findMatches(next, term, matchCase, wholeWord);
  const after = match.start + replacement.length;
  const i = matches.findIndex((m) => m.start >= after);
  return { text: next, matches, index: i < 0 ? 0 : i };
}

export function replaceAll(text: string, matches: Match[], replacement: string): string {
  let out = '';
  let pos = 0;
  for (const m of matches) {
    out += text.slice(pos, m.start) + replacement;
    pos = m.end;
  }
  return out + text.slice(pos);
}
