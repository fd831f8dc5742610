import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { useState } from 'react';
import { trapTab } from '../lib/modalFocus';
import type { CloseDialog as CloseDialogText, Run } from '../session/closing';

export function Runs({ runs }: { runs: Run[] }) {
  return (
    <>
      {runs.map((r, i) => (r.bold ? <strong key={i}>{r.text}</strong> : <span key={i}>{r.text}</span>))}
    </>
  );
}

interface Props {
  dialog: CloseDialogText | null;
  onConfirm(): Promise<void>;
  onCancel(): void;
}

// "Keep open" / "Close": the confirmation before live sessions are closed.
export function CloseDialog({ dialog, onConfirm, onCancel }: Props) {
  const [busy, setBusy] = useState(false);
  return (
    <AlertDialog.Root open={dialog !== null} onOpenChange={(open) => !open && !busy && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="dialog-overlay" />
        <AlertDialog.Content className="dialog" data-testid="close-dialog" onKeyDownCapture={trapTab}>
          {dialog && (
            <>
              <AlertDialog.Title className="dialog-title">{dialog.title}</AlertDialog.Title>
              <AlertDialog.Description className="dialog-text">
                <Runs runs={dialog.body} />
              </AlertDialog.Description>
              <div className="dialog-buttons">
                <AlertDialog.Cancel className="button" disabled={busy}>
                  Keep open
                </AlertDialog.Cancel>
                <button
                  type="button"
                  className="button button--destructive"
                  disabled={busy}
                  onClick={async () => {
                    setBusy(true);
                    try {
                      await onConfirm();
                    } finally {
                      setBusy(false);
                    }
                  }}
                >
                  {dialog.confirm}
                </button>
              </div>
            </>
          )}
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
