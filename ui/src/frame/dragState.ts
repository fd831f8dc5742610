// The tab being dragged and what is under the pointer, shared by the tab strip and
// the edge zones over the panes.
import { createStore, useStore } from 'zustand';

export type Edge = 'left' | 'right' | 'top' | 'bottom';

export interface DragState {
  draggingId: string | null;
  x: number;
  y: number;
  overTabId: string | null;
  overZone: string | null;
}

export const dragStore = createStore<DragState>()(() => ({
  draggingId: null,
  x: 0,
  y: 0,
  overTabId: null,
  overZone: null,
}));

export function useDrag<T>(selector: (s: DragState) => T): T {
  return useStore(dragStore, selector);
}

export const DRAG_THRESHOLD_PX = 5;
export const EDGE_ZONE_FRACTION = 0.22;

export const zoneId = (paneId: string, edge: Edge) => `split|${paneId}|${edge}`;

export function parseZone(id: string): { paneId: string; edge: Edge } | null {
  const m = /^split\|(.+)\|(left|right|top|bottom)$/.exec(id);
  return m ? { paneId: m[1], edge: m[2] as Edge } : null;
}

export type DropResult =
  | { type: 'reorder'; targetId: string }
  | { type: 'split'; paneId: string; dir: 'row' | 'col'; before: boolean }
  | { type: 'none' };

export function dropResult(draggedId: string, overTabId: string | null, overZone: string | null): DropResult {
  if (overZone) {
    const z = parseZone(overZone);
    if (z) {
      const dir = z.edge === 'left' || z.edge === 'right' ? 'row' : 'col';
      return { type: 'split', paneId: z.paneId, dir, before: z.edge === 'left' || z.edge === 'top' };
    }
  }
  if (overTabId && overTabId !== draggedId) return { type: 'reorder', targetId: overTabId };
  return { type: 'none' };
}
