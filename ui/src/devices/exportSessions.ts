import { saveFileDialog } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { devicesQuery } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyFailure, notifyInfo, notifySuccess } from '../notify/toast';

export const fileStamp = (now: Date = new Date()) => now.toISOString().replace(/[:.]/g, '-').slice(0, 19);

let running = false;
export const exportRunning = () => running;

// Writes the inventory as CSV at a path the user picks.
export async function exportSessions(): Promise<void> {
  if (running) return;
  const devices = queryClient.getQueryData(devicesQuery.queryKey);
  if (!devices || devices.length === 0) {
    notifyInfo('No sessions to export');
    return;
  }
  running = true;
  try {
    const destination = await saveFileDialog({
      title: 'Export sessions to CSV',
      defaultPath: `corvane-sessions-${fileStamp()}.csv`,
      filters: [{ name: 'CSV file', extensions: ['csv'] }],
    }).catch(() => null);
    if (!destination) return;
    try {
      const r = await cmd.exportConnections(destination);
      const count = r.count ?? 0;
      notifySuccess('Sessions exported', { description: `${count} ${count === 1 ? 'session' : 'sessions'} written to ${r.path}` });
    } catch (e) {
      notifyFailure('Export failed', e);
    }
  } finally {
    running = false;
  }
}
