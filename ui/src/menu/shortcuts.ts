// The window's global shortcuts, decided from the key event and whether the focus
// is inside a terminal.
export type ShortcutAction =
  | 'clear-terminal'
  | 'palette'
  | 'sidebar'
  | 'session-info'
  | 'chat-panel'
  | 'new-chat'
  | 'next-pane'
  | 'previous-pane'
  | 'next-tab'
  | 'previous-tab'
  | `tab-${number}`;

export interface KeyInfo {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const PRIMARY_LETTERS: Record<string, ShortcutAction> = {
  k: 'palette',
  b: 'sidebar',
  i: 'session-info',
  j: 'chat-panel',
  t: 'new-chat',
};

// Moving between tabs, from a terminal too: Ctrl+Tab and Ctrl+Page Down (with
// Shift, or Page Up, backwards) and Alt+1…9 for the first nine tabs. These are
// the only terminal keys taken; every other one still reaches the shell.
function tabShortcut(e: KeyInfo): ShortcutAction | null {
  const ctrlOnly = e.ctrlKey && !e.metaKey && !e.altKey;
  if (ctrlOnly && e.key === 'Tab') return e.shiftKey ? 'previous-tab' : 'next-tab';
  if (ctrlOnly && !e.shiftKey && e.key === 'PageDown') return 'next-tab';
  if (ctrlOnly && !e.shiftKey && e.key === 'PageUp') return 'previous-tab';
  const altOnly = e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
  if (altOnly && /^[1-9]$/.test(e.key)) return `tab-${Number(e.key)}`;
  return null;
}

export function shortcutFor(e: KeyInfo, insideTerminal: boolean): ShortcutAction | null {
  // F6 and Shift+F6 move between the sidebar, the tabs, the tab's content and the
  // chat, from a terminal too: no Ctrl combination is free there.
  if (e.key === 'F6' && !e.ctrlKey && !e.metaKey && !e.altKey) return e.shiftKey ? 'previous-pane' : 'next-pane';
  const tab = tabShortcut(e);
  if (tab) return tab;
  const letter = e.key.length === 1 ? e.key.toLowerCase() : '';
  const oneModifier = e.ctrlKey !== e.metaKey;
  if (!oneModifier || e.altKey) return null;
  if (e.shiftKey) {
    // Inside a terminal its own key handler raises the same clear.
    return letter === 'k' && !insideTerminal ? 'clear-terminal' : null;
  }
  const action = PRIMARY_LETTERS[letter];
  if (!action) return null;
  // Ctrl+B/I/J/T are control characters the remote shell may want.
  if (action !== 'palette' && e.ctrlKey && insideTerminal) return null;
  return action;
}

export function isInsideTerminal(el: Element | null | undefined): boolean {
  return Boolean(el && typeof el.closest === 'function' && el.closest('.xterm, [data-terminal-screen]'));
}
