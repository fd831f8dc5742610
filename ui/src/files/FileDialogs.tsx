// The small dialogs of a file list: new folder, rename, and the delete confirmation.
import { useState } from 'react';
import { ConfirmDeleteDialog, ErrorLine, Field, FormDialog } from '../devices/DialogParts';
import { errorText } from '../bridge/errors';
import { notifyError } from '../notify/toast';
import { deleteText, deleteTitle, nameProblem } from './format';
import type { FileEntry } from '../ipc/types';

export type NameDialogMode = { kind: 'mkdir' } | { kind: 'rename'; entry: FileEntry };

export function NameDialog({
  mode,
  onClose,
  onSubmit,
}: {
  mode: NameDialogMode;
  onClose(): void;
  // Resolves when done; throws the core's failure.
  onSubmit(name: string): Promise<void>;
}) {
  const rename = mode.kind === 'rename';
  const [name, setName] = useState(rename ? mode.entry.name : '');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    if (busy) return;
    const problem = nameProblem(name);
    if (problem) {
      setError(problem);
      return;
    }
    const t = name.trim();
    if (rename && t === mode.entry.name) {
      onClose();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onSubmit(t);
      onClose();
    } catch (e) {
      setError(errorText(e));
      notifyError(`${rename ? "Couldn't rename" : "Couldn't create the folder"}: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog
      open
      busy={busy}
      onClose={onClose}
      testId="files-name-dialog"
      title={rename ? 'Rename' : 'New folder'}
      description={rename ? 'Renaming happens in place, in the same directory.' : 'Creates the folder in the directory this pane is showing.'}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Field id="files-name" label="Name">
          <input
            id="files-name"
            className="input mono"
            autoFocus
            value={name}
            disabled={busy}
            onChange={(e) => setName(e.target.value)}
          />
        </Field>
        <ErrorLine text={error} />
        <div className="dialog-buttons">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>
            {rename ? 'Rename' : 'Create'}
          </button>
        </div>
      </form>
    </FormDialog>
  );
}

export function DeleteDialog({
  entries,
  remote,
  onClose,
  onDelete,
}: {
  entries: FileEntry[];
  remote: boolean;
  onClose(): void;
  onDelete(entry: FileEntry): Promise<void>;
}) {
  return (
    <ConfirmDeleteDialog
      open
      title={deleteTitle(entries)}
      description={deleteText(entries, remote)}
      onClose={onClose}
      confirmTestId="files-delete-confirm"
      onConfirm={async () => {
        for (const e of entries) {
          try {
            await onDelete(e);
          } catch (err) {
            notifyError(`Couldn't delete: ${errorText(err)}`);
            throw err;
          }
        }
      }}
    />
  );
}
