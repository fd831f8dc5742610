// What the frame needs to know of file transfers: whether the progress subscription
// is live yet, and how many transfers each file session still has running. The
// file-transfer pane owns the details and fills this in.
import { createStore, useStore } from 'zustand';

export interface TransferSummary {
  ready: boolean;
  inProgressBySession: Record<string, number>;
  setReady(ready: boolean): void;
  setInProgress(sessionId: string, count: number): void;
  dropSession(sessionId: string): void;
}

export const transferStore = createStore<TransferSummary>()((set) => ({
  ready: false,
  inProgressBySession: {},
  setReady: (ready) => set({ ready }),
  setInProgress: (sessionId, count) =>
    set((s) => ({ inProgressBySession: { ...s.inProgressBySession, [sessionId]: count } })),
  dropSession: (sessionId) =>
    set((s) => {
      const next = { ...s.inProgressBySession };
      delete next[sessionId];
      return { inProgressBySession: next };
    }),
}));

export function useTransfers<T>(selector: (s: TransferSummary) => T): T {
  return useStore(transferStore, selector);
}
