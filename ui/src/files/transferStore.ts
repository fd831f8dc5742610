// What the file-transfer panes keep across the run: each session's folders, sorts
// and hidden toggles, and the transfers the core reported. Apart from the main
// store, so a burst of progress events never re-renders the rest of the interface.
import { createStore, useStore } from 'zustand';
import { transferStore as summaryStore } from '../session/transfers';
import { isFinished, type Side, type Sort, type SortKey } from './types';
import type { TransferEvent } from '../ipc/types';

export const MAX_TRANSFERS = 200;

export interface PaneState {
  remoteCwd: string;
  remoteHome: string;
  localCwd: string | null;
  remoteSort: Sort;
  localSort: Sort;
  showHiddenRemote: boolean;
  showHiddenLocal: boolean;
}

export interface TransferTarget {
  side: Side;
  sessionId: string;
  destKey: string | null;
  deviceLabel: string;
}

export interface TransferStoreState {
  panes: Record<string, PaneState>;
  transfers: Map<string, TransferEvent>;
  transferTargets: Record<string, TransferTarget>;
  queueCollapsed: boolean;
  transferListenerStarted: boolean;
  transferListenerReady: boolean;

  ensurePane(sessionId: string, home: string): void;
  setRemoteHome(sessionId: string, home: string): void;
  setCwd(sessionId: string, side: Side, path: string | null): void;
  toggleSort(sessionId: string, side: Side, key: SortKey): void;
  toggleHidden(sessionId: string, side: Side): void;
  clearPane(sessionId: string): void;
  applyTransferUpdate(event: TransferEvent): void;
  applyTransferUpdates(events: TransferEvent[]): void;
  recordTransferTargets(ids: string[], target: TransferTarget): void;
  clearFinishedTransfers(): void;
  activeTransferCount(sessionId?: string): number;
  setQueueCollapsed(collapsed: boolean): void;
  setListener(started: boolean, ready: boolean): void;
}

const NAME_ASC: Sort = { key: 'name', asc: true };

export function newPane(home: string): PaneState {
  return {
    remoteCwd: home,
    remoteHome: home,
    localCwd: null,
    remoteSort: NAME_ASC,
    localSort: NAME_ASC,
    showHiddenRemote: false,
    showHiddenLocal: false,
  };
}

const active = (t: TransferEvent) => t.state === 'queued' || t.state === 'running';

// Inserts or replaces, then evicts finished entries (never the one just updated,
// never a queued or running one), oldest first, while over the limit.
function withEvent(map: Map<string, TransferEvent>, targets: Record<string, TransferTarget>, e: TransferEvent) {
  const next = new Map(map);
  next.set(e.id, e);
  const dropped: string[] = [];
  if (next.size > MAX_TRANSFERS) {
    for (const [id, t] of next) {
      if (next.size - dropped.length <= MAX_TRANSFERS) break;
      if (id !== e.id && isFinished(t.state)) dropped.push(id);
    }
    for (const id of dropped) next.delete(id);
  }
  if (dropped.length === 0) return { transfers: next, targets };
  const kept = { ...targets };
  for (const id of dropped) delete kept[id];
  return { transfers: next, targets: kept };
}

export function createTransferStore() {
  const store = createStore<TransferStoreState>()((set, get) => {
    const updatePane = (sessionId: string, fn: (p: PaneState) => Partial<PaneState>) =>
      set((s) => {
        const p = s.panes[sessionId];
        return p ? { panes: { ...s.panes, [sessionId]: { ...p, ...fn(p) } } } : {};
      });
    return {
      panes: {},
      transfers: new Map(),
      transferTargets: {},
      queueCollapsed: false,
      transferListenerStarted: false,
      transferListenerReady: false,

      ensurePane: (sessionId, home) =>
        set((s) => (s.panes[sessionId] ? {} : { panes: { ...s.panes, [sessionId]: newPane(home) } })),
      setRemoteHome: (sessionId, home) => updatePane(sessionId, () => ({ remoteHome: home })),
      setCwd: (sessionId, side, path) =>
        updatePane(sessionId, (p) => (side === 'remote' ? { remoteCwd: path ?? p.remoteHome } : { localCwd: path })),
      toggleSort: (sessionId, side, key) =>
        updatePane(sessionId, (p) => {
          const cur = side === 'remote' ? p.remoteSort : p.localSort;
          const next = cur.key === key ? { key, asc: !cur.asc } : { key, asc: true };
          return side === 'remote' ? { remoteSort: next } : { localSort: next };
        }),
      toggleHidden: (sessionId, side) =>
        updatePane(sessionId, (p) =>
          side === 'remote' ? { showHiddenRemote: !p.showHiddenRemote } : { showHiddenLocal: !p.showHiddenLocal },
        ),
      clearPane: (sessionId) =>
        set((s) => {
          const panes = { ...s.panes };
          delete panes[sessionId];
          return { panes };
        }),
      applyTransferUpdate: (event) => get().applyTransferUpdates([event]),
      applyTransferUpdates: (events) =>
        set((s) => {
          let transfers = s.transfers;
          let targets = s.transferTargets;
          for (const e of events) ({ transfers, targets } = withEvent(transfers, targets, e));
          return { transfers, transferTargets: targets };
        }),
      recordTransferTargets: (ids, target) =>
        set((s) => {
          const transferTargets = { ...s.transferTargets };
          for (const id of ids) transferTargets[id] = target;
          return { transferTargets };
        }),
      clearFinishedTransfers: () =>
        set((s) => {
          const transfers = new Map<string, TransferEvent>();
          const transferTargets = { ...s.transferTargets };
          for (const [id, t] of s.transfers) {
            if (isFinished(t.state)) delete transferTargets[id];
            else transfers.set(id, t);
          }
          return { transfers, transferTargets };
        }),
      activeTransferCount: (sessionId) => {
        let n = 0;
        for (const t of get().transfers.values()) if (active(t) && (sessionId === undefined || t.session_id === sessionId)) n++;
        return n;
      },
      setQueueCollapsed: (queueCollapsed) => set({ queueCollapsed }),
      setListener: (transferListenerStarted, transferListenerReady) => set({ transferListenerStarted, transferListenerReady }),
    };
  });
  return store;
}

export const filesStore = createTransferStore();

// The frame (tab closing, quit) reads a summary: whether progress is followed yet,
// and each session's queued and running count.
filesStore.subscribe((s, prev) => {
  const summary = summaryStore.getState();
  if (s.transferListenerReady !== prev.transferListenerReady) summary.setReady(s.transferListenerReady);
  if (s.transfers === prev.transfers) return;
  const counts: Record<string, number> = {};
  for (const t of s.transfers.values()) counts[t.session_id] = (counts[t.session_id] ?? 0) + (active(t) ? 1 : 0);
  for (const t of prev.transfers.values()) counts[t.session_id] ??= 0;
  for (const [id, n] of Object.entries(counts)) if ((summary.inProgressBySession[id] ?? 0) !== n) summary.setInProgress(id, n);
});

export function useFiles<T>(selector: (s: TransferStoreState) => T): T {
  return useStore(filesStore, selector);
}

export const files = () => filesStore.getState();
