// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { isInsideTerminal, shortcutFor } from './shortcuts';

const key = (combo: string) => {
  const parts = combo.split('+');
  const k = parts.pop()!;
  return {
    key: k,
    ctrlKey: parts.includes('Ctrl'),
    metaKey: parts.includes('Cmd'),
    altKey: parts.includes('Alt'),
    shiftKey: parts.includes('Shift'),
  };
};

describe('global shortcuts', () => {
  it.each([
    // outside a terminal
    ['Ctrl+k', false, 'palette'],
    ['Cmd+K', false, 'palette'],
    ['Ctrl+b', false, 'sidebar'],
    ['Ctrl+i', false, 'session-info'],
    ['Cmd+j', false, 'chat-panel'],
    ['Ctrl+T', false, 'new-chat'],
    ['Ctrl+Shift+K', false, 'clear-terminal'],
    ['Cmd+Shift+k', false, 'clear-terminal'],
    ['Ctrl+Alt+Shift+K', false, null],
    ['Ctrl+Cmd+k', false, null],
    ['Alt+Ctrl+k', false, null],
    ['Ctrl+Shift+B', false, null],
    ['k', false, null],
    ['Ctrl+x', false, null],
    // inside a terminal: Ctrl letters reach the remote shell, K always opens the palette
    ['Ctrl+b', true, null],
    ['Ctrl+i', true, null],
    ['Ctrl+j', true, null],
    ['Ctrl+t', true, null],
    ['Ctrl+k', true, 'palette'],
    ['Cmd+b', true, 'sidebar'],
    ['Cmd+t', true, 'new-chat'],
    ['Ctrl+Shift+K', true, null],
    // F6 moves between the panes, from a terminal too
    ['F6', true, 'next-pane'],
    ['Shift+F6', false, 'previous-pane'],
    ['Ctrl+F6', true, null],
    ['Alt+F6', false, null],
    // tabs, from a terminal too; the neighbouring keys still reach the shell
    ['Ctrl+Tab', true, 'next-tab'],
    ['Ctrl+Shift+Tab', true, 'previous-tab'],
    ['Ctrl+PageDown', true, 'next-tab'],
    ['Ctrl+PageUp', false, 'previous-tab'],
    ['Alt+1', true, 'tab-1'],
    ['Alt+9', false, 'tab-9'],
    ['Alt+0', true, null],
    ['Alt+Shift+1', true, null],
    ['Ctrl+Alt+Tab', true, null],
    ['Ctrl+Shift+PageDown', true, null],
    ['Ctrl+1', true, null],
    ['Tab', true, null],
    ['PageDown', true, null],
  ])('%s (in terminal: %s) → %s', (combo, inside, action) => {
    expect(shortcutFor(key(combo), inside)).toBe(action);
  });

  it('finds the terminal from its input element or anywhere in its screen', () => {
    document.body.innerHTML =
      '<div class="xterm"><textarea class="xterm-helper-textarea"></textarea></div><div data-terminal-screen><span id="in"></span></div><input id="out">';
    expect(isInsideTerminal(document.querySelector('textarea'))).toBe(true);
    expect(isInsideTerminal(document.getElementById('in'))).toBe(true);
    expect(isInsideTerminal(document.getElementById('out'))).toBe(false);
    expect(isInsideTerminal(null)).toBe(false);
  });
});
