import { Toaster } from 'sonner';
import { chatPanelDrawnWidthCss, SIDEBAR } from '../frame/resize';
import { useInterface } from '../store';
import { themeFor } from '../theme/themes';

// Bottom-right of the workspace, three visible, newest in front; Alt+T focuses
// the stack. It keeps clear of the chat panel, whose composer sits in the
// window's corner.
export function ToastArea() {
  const mode = useInterface((s) => themeFor(s.preferences.themeId).mode);
  const chatOpen = useInterface((s) => s.chatPanelOpen);
  const chatWidth = useInterface((s) => s.preferences.chatPanelWidth) ?? null;
  const sidebar = useInterface((s) => s.preferences.sidebarWidth) ?? SIDEBAR.defaultPx;
  const chat = chatOpen ? chatPanelDrawnWidthCss(chatWidth, sidebar) : '0px';
  return (
    <Toaster
      position="bottom-right"
      visibleToasts={3}
      closeButton
      richColors
      hotkey={['altKey', 'KeyT']}
      containerAriaLabel="Notifications"
      gap={14}
      theme={mode}
      toastOptions={{ className: 'toast' }}
      offset={{ right: `calc(${chat} + 16px)`, bottom: 16 }}
    />
  );
}
