// The file-transfer pane's own records: the two sides, the sort and the row drag.
import type { TransferState } from '../ipc/types';

export type Side = 'local' | 'remote';
export type SortKey = 'name' | 'size' | 'mtime';

export interface Sort {
  key: SortKey;
  asc: boolean;
}

export const isFinished = (s: TransferState) => s === 'done' || s === 'error' || s === 'cancelled';

// The row drag's data type between the two lists.
export const DRAG_TYPE = 'application/x-corvane-files';

export interface DragPayload {
  side: Side;
  sessionId: string;
  paths: string[];
}
