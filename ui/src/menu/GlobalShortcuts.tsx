import { useEffect } from 'react';
import { emit } from '../bridge/core';
import { cyclePane, keepFocusHome, requestFocus } from '../lib/focusHome';
import { installFocusRing } from '../lib/focusRing';
import { ui } from '../store';
import { topLevel } from '../store/tabs';
import { isInsideTerminal, shortcutFor } from './shortcuts';
import { startNewChat } from './startNewChat';

// The next or previous tab of the strip (wrapping), or the n-th; the keys go
// with the focus to the tab's content, as a click on the tab does.
function switchTab(action: string) {
  const s = ui();
  const tabs = topLevel(s.sessions);
  if (tabs.length === 0) return;
  const at = tabs.findIndex((t) => t.sessionId === s.activeTabId);
  let to: number;
  if (action === 'next-tab') to = (at + 1) % tabs.length;
  else if (action === 'previous-tab') to = (at - 1 + tabs.length) % tabs.length;
  else to = Number(action.slice('tab-'.length)) - 1;
  if (to < 0 || to >= tabs.length || to === at) return;
  s.setActiveTab(tabs[to].sessionId);
  requestFocus('content');
}

export function GlobalShortcuts() {
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const action = shortcutFor(e, isInsideTerminal(document.activeElement));
      if (!action) return;
      // An open dialog keeps its keys (Ctrl+Tab there is not a tab switch).
      if (action.endsWith('-tab') || action.startsWith('tab-')) {
        if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
        e.preventDefault();
        e.stopPropagation();
        switchTab(action);
        return;
      }
      e.preventDefault();
      switch (action) {
        case 'clear-terminal':
          emit('menu:clear-terminal').catch(() => {});
          break;
        case 'palette':
          ui().toggleCommandPalette();
          break;
        case 'sidebar':
          ui().toggleSidebar();
          break;
        case 'session-info':
          ui().toggleSessionInfoPanel();
          break;
        case 'chat-panel':
          ui().toggleChatPanel();
          if (ui().chatPanelOpen) requestFocus('chat');
          break;
        case 'new-chat':
          void startNewChat();
          requestFocus('chat');
          break;
        case 'next-pane':
        case 'previous-pane':
          cyclePane(action === 'previous-pane');
          break;
      }
    };
    // Capture phase, so the palette's own input cannot swallow its toggle.
    window.addEventListener('keydown', onKeyDown, true);
    const stopKeeping = keepFocusHome();
    const stopRing = installFocusRing();
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      stopKeeping();
      stopRing();
    };
  }, []);
  return null;
}
