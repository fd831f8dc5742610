import { useRef, useState } from 'react';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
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
  const keep = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      open={dialog !== null}
      role="alertdialog"
      testId="close-dialog"
      onDismiss={() => !busy && onCancel()}
      initialFocus={() => keep.current}
    >
      {dialog && (
        <>
          <ModalTitle className="dialog-title">{dialog.title}</ModalTitle>
          <ModalDescription className="dialog-text">
            <Runs runs={dialog.body} />
          </ModalDescription>
          <div className="dialog-buttons">
            <button ref={keep} type="button" className="button" disabled={busy} onClick={onCancel}>
              Keep open
            </button>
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
    </Modal>
  );
}
