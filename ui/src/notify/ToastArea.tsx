import { Toaster } from 'sonner';
import { useInterface } from '../store';
import { themeFor } from '../theme/themes';

// Bottom-right, three visible, newest in front; Alt+T focuses the stack.
export function ToastArea() {
  const mode = useInterface((s) => themeFor(s.preferences.themeId).mode);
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
    />
  );
}
