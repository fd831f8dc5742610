// What every editor dialog shares: the dialog frame, labelled fields, the error
// line, and the confirmation used before anything is deleted.
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { focusOnOpen, trapTab } from '../lib/modalFocus';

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
    <Dialog.Root open={open} onOpenChange={(o) => !o && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className={`dialog${wide ? ' dialog--wide' : ''}`} data-testid={testId} onKeyDownCapture={trapTab}>
          <Dialog.Title className="dialog-title">{title}</Dialog.Title>
          <Dialog.Description className="dialog-text">{description}</Dialog.Description>
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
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
    <AlertDialog.Root open={open} onOpenChange={(o) => !o && !busy && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="dialog-overlay" />
        <AlertDialog.Content
          className="dialog"
          data-testid="confirm-delete-dialog"
          onKeyDownCapture={trapTab}
          onOpenAutoFocus={focusOnOpen(() => cancel.current)}
        >
          <AlertDialog.Title className="dialog-title">{title}</AlertDialog.Title>
          <AlertDialog.Description className="dialog-text">{description}</AlertDialog.Description>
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
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
