// The device scope of a chat: which devices its agent may see, picked from the
// devices with a live terminal.
import type { TabRecord } from '../store';

export function connectedDevices(sessions: TabRecord[]): string[] {
  const out: string[] = [];
  for (const r of sessions) {
    if (r.ended || r.kind === 'local' || r.kind === 'files') continue;
    const id = r.agentDeviceId || r.deviceId;
    if (!out.includes(id)) out.push(id);
  }
  return out;
}

export interface ListedDevice {
  id: string;
  disconnected: boolean;
}

export function listedDevices(connected: string[], scope: string[] | null): ListedDevice[] {
  const out = connected.map((id) => ({ id, disconnected: false }));
  for (const id of scope ?? []) {
    if (!connected.includes(id) && !out.some((d) => d.id === id)) out.push({ id, disconnected: true });
  }
  return out;
}

export function scopeSummary(scope: string[] | null, listed: number): string {
  return scope === null ? 'All devices' : `${scope.length} of ${listed} devices`;
}

// Unticking one device of "all" keeps every other listed device.
export function toggleScope(scope: string[] | null, listed: ListedDevice[], id: string): string[] {
  if (scope === null) return listed.map((d) => d.id).filter((d) => d !== id);
  return scope.includes(id) ? scope.filter((d) => d !== id) : [...scope, id];
}
