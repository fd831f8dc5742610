// How well a palette entry matches the typed text. Every word typed must match
// somewhere; a word that starts a word of the entry (or spells the initials of
// its words) counts far more than one whose letters lie scattered through the
// text, and the label counts more than the description and keywords.

const WHOLE_WORD = 1;
const WORD_PREFIX = 0.9;
const INITIALS = 0.75;
const INSIDE_WORD = 0.5;
const SCATTERED = 0.05;
// A match in the description or keywords weighs this much of one in the label.
const REST_WEIGHT = 0.7;

const isWordChar = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}]/u.test(c);

function words(text: string): string[] {
  return text.split(/[^\p{L}\p{N}]+/u).filter((w) => w !== '');
}

// True when `token` spells the first letters of consecutive words.
function spellsInitials(token: string, ws: string[]): boolean {
  if (token.length < 2 || !/^[\p{L}\p{N}]+$/u.test(token)) return false;
  const initials = ws.map((w) => w[0]).join('');
  return initials.includes(token);
}

function isSubsequence(token: string, text: string): boolean {
  let at = 0;
  for (const c of token) {
    at = text.indexOf(c, at);
    if (at < 0) return false;
    at += 1;
  }
  return true;
}

// The best kind of match of one typed word in one text (both lower case).
function tokenScore(token: string, text: string): number {
  let best = 0;
  for (let at = text.indexOf(token); at >= 0; at = text.indexOf(token, at + 1)) {
    const starts = !isWordChar(text[at - 1]) || !isWordChar(token[0]);
    const ends = !isWordChar(text[at + token.length]) || !isWordChar(token[token.length - 1]);
    const score = starts ? (ends ? WHOLE_WORD : WORD_PREFIX) : INSIDE_WORD;
    best = Math.max(best, score);
    if (best === WHOLE_WORD) return best;
  }
  if (best < INITIALS && spellsInitials(token, words(text))) best = INITIALS;
  if (best === 0 && isSubsequence(token, text)) best = SCATTERED;
  return best;
}

// 0 when the entry does not match, else a score in (0, 1].
export function matchScore(label: string, rest: string, search: string): number {
  const tokens = search.toLowerCase().split(/\s+/).filter((t) => t !== '');
  if (tokens.length === 0) return 1;
  const l = label.toLowerCase();
  const r = rest.toLowerCase();
  const all = `${l} ${r}`;
  let total = 0;
  for (const t of tokens) {
    let s = Math.max(tokenScore(t, l), tokenScore(t, r) * REST_WEIGHT);
    // A word's letters may also be spread over label and description together.
    if (s === 0 && isSubsequence(t, all)) s = SCATTERED;
    if (s === 0) return 0;
    total += s;
  }
  return total / tokens.length;
}
