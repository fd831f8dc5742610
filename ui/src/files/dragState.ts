// The row drag in flight, if any. HTML5 drag events do not expose their data until
// the drop, and the shell may report the same drag as a native drop too, so the
// pane keeps here what is dragged and whether it was already transferred.
import type { DragPayload } from './types';

export interface RowDrag extends DragPayload {
  transferred: boolean;
  // Whether the shell last reported the pointer inside the pane that started it.
  lastInside: boolean;
}

let current: RowDrag | null = null;

export const rowDrag = {
  get: () => current,
  start(p: DragPayload) {
    current = { ...p, transferred: false, lastInside: false };
  },
  end() {
    current = null;
  },
  // True once per drag: the caller that gets true does the transfer.
  claim(): boolean {
    if (!current || current.transferred) return false;
    current.transferred = true;
    return true;
  },
};
