// Local storage that may be missing, full or refusing access: reads give null and
// writes are dropped, so the interface keeps working on its in-memory values.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function browserStorage(): KeyValueStorage | null {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readKey(key: string, storage: KeyValueStorage | null = browserStorage()): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string, storage: KeyValueStorage | null = browserStorage()): boolean {
  try {
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string, storage: KeyValueStorage | null = browserStorage()): void {
  try {
    storage?.removeItem(key);
  } catch {
    // ignored: nothing depends on the removal
  }
}

export const StorageKeys = {
  preferences: 'corvane.preferences',
  offlineBannerDismissed: 'corvane.offlineBannerDismissed',
  apiVariables: 'corvane.apiVariables',
  apiUserCollections: 'corvane.apiUserCollections',
  collections: 'corvane.collections',
  dismissedNoticeIds: 'corvane.dismissedNoticeIds',
  updateSkippedVersion: 'corvane.updateSkippedVersion',
} as const;
