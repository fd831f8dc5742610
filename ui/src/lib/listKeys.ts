// Keyboard movement in a long list: the arrows, Home/End and Page Up/Down move a
// cursor row; printable characters typed in quick succession jump to the first
// name that starts with them.

export interface ListKey {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

// The row the key moves the cursor to, or null when the key is not a movement.
// `at` is the cursor's row (-1 for none); `page` the rows a screen holds.
export function movedTo(e: ListKey, at: number, count: number, page: number): number | null {
  if (count === 0 || e.altKey || e.ctrlKey || e.metaKey) return null;
  const last = count - 1;
  const step = Math.max(1, page - 1);
  switch (e.key) {
    case 'ArrowDown':
      return at < 0 ? 0 : Math.min(at + 1, last);
    case 'ArrowUp':
      return at < 0 ? 0 : Math.max(at - 1, 0);
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'PageDown':
      return at < 0 ? Math.min(step, last) : Math.min(at + step, last);
    case 'PageUp':
      return at < 0 ? 0 : Math.max(at - step, 0);
    default:
      return null;
  }
}

export const TYPE_AHEAD_MS = 1000;

// Type-ahead over names. A pause longer than TYPE_AHEAD_MS starts a new search;
// the same letter pressed again steps through the names that start with it.
export class TypeAhead {
  private typed = '';
  private last = -Infinity;

  constructor(private readonly now: () => number = () => performance.now()) {}

  // The row to move to for this character, or null when nothing matches.
  find(ch: string, names: readonly string[], at: number): number | null {
    const t = this.now();
    this.typed = t - this.last > TYPE_AHEAD_MS ? ch : this.typed + ch;
    this.last = t;
    const want = this.typed.toLocaleLowerCase();
    const repeat = [...want].every((c) => c === want[0]);
    // One letter again and again cycles from the row after the cursor; a longer
    // prefix keeps the cursor's row while it still matches.
    const prefix = repeat ? want[0] : want;
    const start = repeat ? at + 1 : Math.max(at, 0);
    for (let i = 0; i < names.length; i++) {
      const row = (start + i) % names.length;
      if (names[row].toLocaleLowerCase().startsWith(prefix)) return row;
    }
    return null;
  }
}

// A printable character a type-ahead takes: one character, no command modifier.
export function typedChar(e: ListKey): string | null {
  return e.key.length === 1 && e.key !== ' ' && !e.ctrlKey && !e.metaKey && !e.altKey ? e.key : null;
}
