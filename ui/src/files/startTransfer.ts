// Starting a transfer, from any of the pane's controls: the plan, the conflict
// check, the one overwrite question of the batch, the enqueue, and where each
// transfer lands so its folder is refreshed when it finishes.
import { create } from 'zustand';
import * as cmd from '../ipc/commands';
import { notifyError, notifyFailure, notifyInfo } from '../notify/toast';
import { refetchTarget } from './listener';
import { files } from './transferStore';
import { isFinished, type Side } from './types';
import type { Direction, TransferDescriptor, TransferItem } from '../ipc/types';

export interface TransferRequest {
  sessionId: string;
  deviceId: string;
  from: Side;
  paths: string[];
  // The destination side's folder as listed (else as stored).
  destDir: string | null;
  // The key of the destination listing (the pane state's folder).
  destKey: string | null;
  ended: boolean;
  via: 'button' | 'key' | 'drop' | 'desktop';
}

export interface OverwritePrompt {
  sessionId: string;
  direction: Direction;
  destination: string;
  conflicts: string[];
  decide(policy: 'overwrite' | 'skip' | null): void;
}

export const usePrompt = create<{ prompt: OverwritePrompt | null }>(() => ({ prompt: null }));

export const ENDED_TRANSFER = 'Reconnect before transferring — this file transfer session is closed.';
export const ENDED_UPLOAD = 'Reconnect before uploading — this file transfer session is closed.';

async function enqueue(req: TransferRequest, direction: Direction, items: TransferItem[], policy: 'overwrite' | 'skip') {
  let queued: TransferDescriptor[];
  try {
    queued = await cmd.filesEnqueue({ session_id: req.sessionId, direction, policy, items });
  } catch (e) {
    notifyFailure("Couldn't start the transfer", e);
    return;
  }
  const ids = queued.map((d) => d.id);
  const target = {
    side: req.from === 'local' ? ('remote' as const) : ('local' as const),
    sessionId: req.sessionId,
    destKey: req.destKey,
    deviceLabel: req.deviceId,
  };
  files().recordTransferTargets(ids, target);
  // A transfer that finished before its reply came back would otherwise never refresh.
  const known = files().transfers;
  if (ids.some((id) => { const t = known.get(id); return t !== undefined && isFinished(t.state); })) refetchTarget(target);
}

export async function startTransfer(req: TransferRequest): Promise<void> {
  if (req.ended) {
    if (req.via === 'key') notifyError(ENDED_TRANSFER);
    else if (req.via === 'desktop') notifyError(ENDED_UPLOAD);
    return;
  }
  if (req.paths.length === 0 || !req.destDir) return;
  if (usePrompt.getState().prompt) {
    notifyInfo('Finish the current transfer prompt first');
    return;
  }
  const direction: Direction = req.from === 'local' ? 'upload' : 'download';
  const items = req.paths.map((source_path) => ({ source_path, dest_dir: req.destDir! }));
  let conflicts: string[];
  try {
    conflicts = await cmd.filesCheckConflicts({ session_id: req.sessionId, direction, items });
  } catch (e) {
    notifyFailure("Couldn't start the transfer", e);
    return;
  }
  if (conflicts.length === 0) return enqueue(req, direction, items, 'overwrite');
  // A second request may have opened its own question while this one checked.
  if (usePrompt.getState().prompt) {
    notifyInfo('Finish the current transfer prompt first');
    return;
  }
  const policy = await new Promise<'overwrite' | 'skip' | null>((decide) =>
    usePrompt.setState({
      prompt: {
        sessionId: req.sessionId,
        direction,
        destination: direction === 'upload' ? req.deviceId : 'this computer',
        conflicts,
        decide,
      },
    }),
  );
  usePrompt.setState({ prompt: null });
  if (policy) await enqueue(req, direction, items, policy);
}
