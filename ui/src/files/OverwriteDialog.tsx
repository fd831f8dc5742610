// One question per transfer batch: what to do with the names already present.
import { useRef } from 'react';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { conflictNames } from './format';
import type { OverwritePrompt } from './startTransfer';

export function OverwriteDialog({ prompt }: { prompt: OverwritePrompt }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const n = prompt.conflicts.length;
  const { shown, rest } = conflictNames(prompt.conflicts);
  return (
    <Modal open testId="overwrite-dialog" onDismiss={() => prompt.decide(null)} initialFocus={() => cancel.current}>
      <ModalTitle className="dialog-title">{n === 1 ? '1 item already exists' : `${n} items already exist`}</ModalTitle>
      <ModalDescription className="dialog-text">
        {n === 1 ? 'This name is' : 'These names are'} already in use on {prompt.destination}. Choose once for the
        whole transfer.
      </ModalDescription>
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
    </Modal>
  );
}
