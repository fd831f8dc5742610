// What holds back quitting: every tab that has not ended, except file-transfer
// tabs, which count only while they move files (or the queue cannot tell yet).
import { tabLabels, type TabRecord } from '../store/tabs';

export interface TransferState {
  ready: boolean;
  inProgressBySession: Record<string, number>;
}

export function activeWork(records: TabRecord[], transfers: TransferState): string[] {
  const labels = tabLabels(records);
  return records
    .filter((r) => {
      if (r.ended) return false;
      if (r.kind !== 'files') return true;
      return !transfers.ready || (transfers.inProgressBySession[r.sessionId] ?? 0) > 0;
    })
    .map((r) => labels.get(r.sessionId) ?? r.deviceId);
}

export function quitText(count: number): string {
  return count === 1
    ? '1 active session is still open. Quitting disconnects it.'
    : `${count} active sessions are still open. Quitting disconnects them.`;
}
