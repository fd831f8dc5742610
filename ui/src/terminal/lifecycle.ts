// The terminal view's own session operations: reconnect, restart, disconnect,
// serial BREAK and the scrollback export.
import { errorText } from '../bridge/errors';
import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyError, notifyFailure, notifyInfo, notifySuccess } from '../notify/toast';
import { notifyConnectFailure } from '../session/ops';
import { ui } from '../store';

const ignore = () => {};

// Reconnect keeps the tab and pane: the old session goes (its failure does not
// matter), a new one takes its place everywhere the tab refers to it.
export async function reconnectSsh(oldId: string, deviceId: string): Promise<void> {
  await cmd.disconnectSession(oldId).catch(ignore);
  let newId: string;
  try {
    newId = await cmd.connectDevice(deviceId);
  } catch (e) {
    notifyConnectFailure(`Reconnect to "${deviceId}" failed`, e, () => void reconnectSsh(oldId, deviceId));
    return;
  }
  ui().reconnectSession(oldId, newId);
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessions });
}

export async function restartShell(sessionId: string): Promise<void> {
  try {
    await cmd.restartLocalShell(sessionId);
  } catch (e) {
    notifyFailure('Failed to restart shell', e);
    return;
  }
  ui().markSessionReconnected(sessionId);
}

// Answers the failure text, if any; the record goes either way.
export async function disconnectView(sessionId: string): Promise<string | null> {
  let failure: string | null = null;
  try {
    await cmd.disconnectSession(sessionId);
  } catch (e) {
    failure = errorText(e);
  }
  ui().removeSession(sessionId);
  void queryClient.invalidateQueries({ queryKey: queryKeys.sessions });
  return failure;
}

export async function sendBreak(sessionId: string): Promise<void> {
  try {
    await cmd.consoleSendBreak(sessionId);
    notifyInfo('Break sent');
  } catch (e) {
    notifyError(`Break failed: ${errorText(e)}`);
  }
}

export function isSerialDevice(deviceId: string): boolean {
  return deviceId.startsWith('console-');
}

// "corvane-<label>-<stamp>.<ext>": the label made file-name safe and short.
export function exportFileName(label: string, encrypted: boolean, now: Date = new Date()): string {
  const safe = label.replace(/[^A-Za-z0-9._-]+/g, '-').slice(0, 40) || 'session';
  const stamp = now.toISOString().replace(/[:.]/g, '-').slice(0, 19);
  return `corvane-${safe}-${stamp}.${encrypted ? 'age' : 'txt'}`;
}

export function exportSucceeded(bytes: number, path: string): void {
  notifySuccess('Scrollback exported', { description: `${bytes.toLocaleString()} bytes written to ${path}` });
}
