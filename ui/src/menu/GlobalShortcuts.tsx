import { useEffect } from 'react';
import { emit } from '../bridge/core';
import { cyclePane, keepFocusHome, requestFocus } from '../lib/focusHome';
import { installFocusRing } from '../lib/focusRing';
import { ui } from '../store';
import { isInsideTerminal, shortcutFor } from './shortcuts';
import { startNewChat } from './startNewChat';

export function GlobalShortcuts() {
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const action = shortcutFor(e, isInsideTerminal(document.activeElement));
      if (!action) return;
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
