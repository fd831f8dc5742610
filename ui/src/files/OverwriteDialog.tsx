// One question per transfer batch: what to do with the names already present.
import * as Dialog from '@radix-ui/react-dialog';
import { useRef } from 'react';
import { focusOnOpen, trapTab } from '../lib/modalFocus';
import { conflictNames } from './format';
import type { OverwritePrompt } from './startTransfer';

export function OverwriteDialog({ prompt }: { prompt: OverwritePrompt }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const n = prompt.conflicts.length;
  const { shown, rest } = conflictNames(prompt.conflicts);
  return (
    <Dialog.Root open onOpenChange={(o) => !o && prompt.decide(null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog"
          data-testid="overwrite-dialog"
          onKeyDownCapture={trapTab}
          onOpenAutoFocus={focusOnOpen(() => cancel.current)}
        >
          <Dialog.Title className="dialog-title">{n === 1 ? '1 item already exists' : `${n} items already exist`}</Dialog.Title>
          <Dialog.Description className="dialog-text">
            {n === 1 ? 'This name is' : 'These names are'} already in use on {prompt.destination}. Choose once for the
            whole transfer.
          </Dialog.Description>
          <ul className="files-conflicts mono">
            {shown.map((c, i) => (
              <li key={i} title={c.path}>
                {c.name}
              </li>
            ))}
          </ul>
          {rest > 0 && <p className="text-muted">and {rest} more</p>}
          <div className="dialog-buttons">
            <button ref={cancel} type="button" className="button" onClick={() => prompt.decide(null)}>
              Cancel
            </button>
            <button type="button" className="button" onClick={() => prompt.decide('skip')}>
              Skip existing
            </button>
            <button type="button" className="button button--primary" onClick={() => prompt.decide('overwrite')}>
              Overwrite all
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
