// Session operations shared by the tab strip, the menu bridge, the palette and the
// session-info panel.
import { emit } from '../bridge/core';
import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { errorText } from '../bridge/errors';
import { saveFileDialog } from '../bridge/plugins';
import { notifyError, notifyFailure, notifyInfo, notifySuccess } from '../notify/toast';
import { find, focusedPaneId, isTerminal, type TabRecord } from '../store/tabs';
import { ui } from '../store';
import { files } from '../files/transferStore';
import { dropCaptureQueries } from '../pcap/cache';
import { transferStore } from './transfers';

const ignore = () => {};

// The core's text for a password the server refused: the user can mend it
// (keyring, vault) and try again, and a host key trusted on the way is not
// asked about twice.
export const passwordRefused = (text: string) => /^The password for \S+ was refused$/.test(text);

// The failure toast of a connect, with "Try again" when the password was refused.
export function notifyConnectFailure(title: string, error: unknown, again: () => void) {
  const retry = passwordRefused(errorText(error)) ? { action: { label: 'Try again', onClick: again } } : {};
  notifyFailure(title, error, retry);
}

// Opens a device in a new terminal tab; answers the failure text, if any, for
// callers that show it beside the toast.
export async function connectInNewTab(deviceId: string): Promise<string | null> {
  let sessionId: string;
  try {
    sessionId = await cmd.connectDevice(deviceId);
  } catch (e) {
    notifyConnectFailure(`Connect to "${deviceId}" failed`, e, () => void connectInNewTab(deviceId));
    return errorText(e);
  }
  ui().addSession(sessionId, deviceId);
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessions });
  return null;
}

const sessionsWord = (n: number) => (n === 1 ? 'session' : 'sessions');

// Connects devices one after another, each into its own tab, until done or told
// to stop; one toast sums it up.
export async function connectMany(
  deviceIds: string[],
  progress: (done: number, total: number) => void,
  shouldStop: () => boolean,
): Promise<void> {
  const total = deviceIds.length;
  const failures: Array<{ id: string; text: string }> = [];
  let opened = 0;
  let stopped = false;
  for (const [i, id] of deviceIds.entries()) {
    if (shouldStop()) {
      stopped = true;
      break;
    }
    try {
      const sessionId = await cmd.connectDevice(id);
      ui().addSession(sessionId, id);
      opened++;
    } catch (e) {
      failures.push({ id, text: errorText(e) });
    }
    progress(i + 1, total);
  }
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessions });
  if (failures.length > 0) {
    const listed = failures.slice(0, 4).map((f) => `${f.id}: ${f.text}`).join(' · ');
    const more = failures.length > 4 ? `…and ${failures.length - 4} more` : '';
    notifyError(`Opened ${opened} of ${total} ${sessionsWord(total)}`, {
      description: more ? `${listed} · ${more}` : listed,
    });
  } else if (stopped) {
    notifyInfo(`Stopped — opened ${opened} of ${total} sessions`);
  } else {
    notifySuccess(`Opened ${opened} ${sessionsWord(opened)}`);
  }
}

// Empties the session's scrollback (best effort) and, without waiting for it, tells
// the session's terminal view to clear.
export function clearTerminal(sessionId: string): void {
  cmd.clearScrollback(sessionId).catch(ignore);
  emit(`ui:clear-terminal:${sessionId}`).catch(ignore);
}

export function clearFocusedPane(): void {
  const s = ui();
  const rec = find(s, focusedPaneId(s));
  if (!rec || !isTerminal(rec)) return;
  clearTerminal(rec.sessionId);
}

export function disconnectRecord(r: TabRecord): Promise<void> {
  const p =
    r.kind === 'files'
      ? cmd.filesDisconnect(r.sessionId)
      : r.kind === 'pcap'
        ? cmd.pcapClose(r.sessionId)
        : cmd.disconnectSession(r.sessionId);
  return p.then(ignore, ignore);
}

export function removeRecord(r: TabRecord): void {
  ui().removeSession(r.sessionId);
  if (r.kind === 'files') {
    transferStore.getState().dropSession(r.sessionId);
    files().clearPane(r.sessionId);
    void queryClient.invalidateQueries({ queryKey: ['filesRemoteDir', r.sessionId] });
  }
  if (r.kind === 'pcap') dropCaptureQueries(r.sessionId);
}

export function panesOfTab(tabId: string): TabRecord[] {
  return ui().sessions.filter((r) => r.splitWith === tabId);
}

// Disconnects the tab and its panes together, waits for all, removes the tab.
export async function disconnectAndRemoveTab(tab: TabRecord): Promise<void> {
  const panes = panesOfTab(tab.sessionId);
  await Promise.all([tab, ...panes].map(disconnectRecord));
  removeRecord(tab);
}

export async function closeCaptureTab(tab: TabRecord): Promise<void> {
  await cmd.pcapClose(tab.sessionId).catch(ignore);
  ui().removeSession(tab.sessionId);
  dropCaptureQueries(tab.sessionId);
  void queryClient.invalidateQueries({ queryKey: queryKeys.pcapOpenCaptures });
}

export async function closeAllNow(): Promise<void> {
  const records = ui().sessions;
  await Promise.all(records.filter((r) => r.kind !== 'api').map(disconnectRecord));
  ui().clearAllSessions();
  for (const r of records) {
    if (r.kind === 'pcap') dropCaptureQueries(r.sessionId);
    if (r.kind !== 'files') continue;
    transferStore.getState().dropSession(r.sessionId);
    files().clearPane(r.sessionId);
  }
  if (records.some((r) => r.kind === 'pcap')) {
    void queryClient.invalidateQueries({ queryKey: queryKeys.pcapOpenCaptures });
  }
}

// The palette's close entry and the session-info panel's disconnect: no
// confirmation; the tab stays when disconnecting fails.
export async function disconnectAndRemove(sessionId: string): Promise<void> {
  try {
    await cmd.disconnectSession(sessionId);
  } catch {
    return;
  }
  ui().removeSession(sessionId);
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessions });
}

// "<label>-<UTC time with : and . as ->.log", the label falling back to "session".
export function logFileName(r: TabRecord, now: Date = new Date()): string {
  const label = (typeof r.customLabel === 'string' && r.customLabel) || r.deviceId || 'session';
  return `${label}-${now.toISOString().replace(/[:.]/g, '-')}.log`;
}

export async function startLogging(r: TabRecord): Promise<void> {
  const destination = await saveFileDialog({
    title: 'Log session to file',
    defaultPath: logFileName(r),
    filters: [{ name: 'Log file', extensions: ['log', 'txt'] }],
  }).catch(() => null);
  if (!destination) return;
  try {
    await cmd.startSessionLog({ session_id: r.sessionId, destination, timestamped: true });
  } catch (e) {
    notifyError(`Could not start logging: ${errorText(e)}`);
    return;
  }
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessionLogs });
}

export async function stopLogging(r: TabRecord): Promise<void> {
  await cmd.stopSessionLog(r.sessionId).catch(ignore);
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessionLogs });
}
