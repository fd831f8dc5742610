// What every editor dialog shares: the dialog frame, labelled fields, the error
// line, and the confirmation used before anything is deleted.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';

interface FormDialogProps {
  open: boolean;
  onClose(): void;
  title: ReactNode;
  description: ReactNode;
  busy?: boolean;
  wide?: boolean;
  testId?: string;
  children: ReactNode;
}

// While a command runs the dialog refuses to close, so its result cannot land in
// a form that is gone.
export function FormDialog({ open, onClose, title, description, busy, wide, testId, children }: FormDialogProps) {
  return (
    <Modal
      open={open}
      onDismiss={() => !busy && onClose()}
      escapeOnly
      className={`dialog${wide ? ' dialog--wide' : ''}`}
      testId={testId}
    >
      <ModalTitle className="dialog-title">{title}</ModalTitle>
      <ModalDescription className="dialog-text">{description}</ModalDescription>
      {children}
    </Modal>
  );
}

export function Field({
  id,
  label,
  help,
  error,
  children,
}: {
  id: string;
  label: ReactNode;
  help?: ReactNode;
  error?: string;
  children: ReactNode;
}) {
  return (
    <div className="field">
      <label className="field-label" htmlFor={id} id={`${id}-label`}>
        {label}
      </label>
      {children}
      {help && <p className="field-help">{help}</p>}
      {error && (
        <p className="field-error" id={`${id}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p className="dialog-error" role="alert">
      {text}
    </p>
  ) : null;
}

// Runs one command for a dialog: busy while it runs, its failure text kept for
// the error line.
export function useRunner() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (fn: () => Promise<void>): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

export function ConfirmDeleteDialog({
  open,
  title,
  description,
  onConfirm,
  onClose,
  confirmTestId,
}: {
  open: boolean;
  title: string;
  description: ReactNode;
  onConfirm(): Promise<void>;
  onClose(): void;
  confirmTestId?: string;
}) {
  const { busy, error, setError, run } = useRunner();
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (open) setError(null);
  }, [open, setError]);
  return (
    <Modal
      open={open}
      role="alertdialog"
      testId="confirm-delete-dialog"
      onDismiss={() => !busy && onClose()}
      initialFocus={() => cancel.current}
    >
      <ModalTitle className="dialog-title">{title}</ModalTitle>
      <ModalDescription className="dialog-text">{description}</ModalDescription>
      <ErrorLine text={error} />
      <div className="dialog-buttons">
        <button ref={cancel} type="button" className="button" disabled={busy} onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="button button--destructive"
          disabled={busy}
          data-testid={confirmTestId}
          onClick={async () => {
            if (await run(onConfirm)) onClose();
          }}
        >
          {busy ? 'Deleting...' : 'Delete'}
        </button>
      </div>
    </Modal>
  );
}
