// The only chat code in the start-up bundle: small hosts that load the chat panel,
// the approval dialogs and the captures dialog when they are first needed.
import { lazy, Suspense, useEffect, useState } from 'react';
import { useInterface } from '../store';

const ChatPanel = lazy(() => import('./ChatPanel'));
const ApprovalDialogs = lazy(() => import('./ApprovalDialogs'));
const SavedOutputsDialog = lazy(() => import('./SavedOutputsDialog'));

export function ChatPanelBody({ fallback }: { fallback: React.ReactNode }) {
  return (
    <Suspense fallback={fallback}>
      <ChatPanel />
    </Suspense>
  );
}

export function ChatRootDialogs() {
  const pending = useInterface(
    (s) =>
      s.activeChatId !== null &&
      (s.activeChatId in s.pendingApprovalByChat || s.activeChatId in s.pendingApiCallByChat),
  );
  const capturesOpen = useInterface((s) => s.capturesDialogOpen);
  const [capturesUsed, setCapturesUsed] = useState(false);
  useEffect(() => {
    if (capturesOpen) setCapturesUsed(true);
  }, [capturesOpen]);
  return (
    <Suspense fallback={null}>
      {pending && <ApprovalDialogs />}
      {(capturesUsed || capturesOpen) && <SavedOutputsDialog />}
    </Suspense>
  );
}
