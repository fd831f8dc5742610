// The one subscription to transfer progress for the whole interface. Events are
// gathered and applied once per animation frame, so a fast queue costs one store
// update per frame however many events arrive.
import { useEffect } from 'react';
import { listen } from '../bridge/core';
import { queryClient } from '../ipc/queryClient';
import { queryKeys } from '../ipc/queries';
import { files, type TransferTarget } from './transferStore';
import { isFinished } from './types';
import type { TransferEvent } from '../ipc/types';

export const TRANSFER_EVENT = 'files:transfer:update';

export function refetchTarget(target: TransferTarget | undefined) {
  if (!target) return;
  const queryKey =
    target.side === 'remote'
      ? queryKeys.filesRemoteDir(target.sessionId, target.destKey ?? '')
      : queryKeys.filesLocalDir(target.destKey);
  void queryClient.invalidateQueries({ queryKey, exact: true });
}

const frame = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16);

export function startTransferListener(): void {
  if (files().transferListenerStarted) return;
  files().setListener(true, false);
  let pending: TransferEvent[] = [];
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    const batch = pending;
    pending = [];
    files().applyTransferUpdates(batch);
    const targets = files().transferTargets;
    for (const e of batch) if (isFinished(e.state)) refetchTarget(targets[e.id]);
  };
  listen<TransferEvent>(TRANSFER_EVENT, (m) => {
    if (!m.payload || typeof m.payload.id !== 'string') return;
    pending.push(m.payload);
    if (!scheduled) {
      scheduled = true;
      frame(flush);
    }
  }).then(
    () => files().setListener(true, true),
    // Both marks cleared, so a later start can try again.
    () => files().setListener(false, false),
  );
}

// Mounted once by the root view.
export function TransferListener() {
  useEffect(() => startTransferListener(), []);
  return null;
}
