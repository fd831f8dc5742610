import type { Notice } from '../ipc/types';
import { StorageKeys, readKey, writeKey, type KeyValueStorage, browserStorage } from '../lib/storage';

// The dismissed-notice list: anything but a JSON list of texts counts as empty,
// and entries that are not texts are dropped.
export function parseDismissed(text: string | null): string[] {
  if (!text) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function readDismissedNotices(storage: KeyValueStorage | null = browserStorage()): string[] {
  return parseDismissed(readKey(StorageKeys.dismissedNoticeIds, storage));
}

export function writeDismissedNotices(ids: string[], storage: KeyValueStorage | null = browserStorage()): void {
  writeKey(StorageKeys.dismissedNoticeIds, JSON.stringify(ids), storage);
}

export function firstUndismissed(notices: Notice[] | undefined, dismissed: string[]): Notice | null {
  return (notices ?? []).find((n) => !dismissed.includes(n.id)) ?? null;
}
