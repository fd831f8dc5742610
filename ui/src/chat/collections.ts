// Named lists of commands run in one go from the captures dialog, kept whole under
// one local-storage key.
import { readKey, StorageKeys, writeKey, type KeyValueStorage } from '../lib/storage';
import { newUuid } from '../lib/uuid';

export interface CommandCollection {
  id: string;
  name: string;
  commands: string[];
}

export function parseCollections(raw: string | null): CommandCollection[] {
  if (raw === null) return [];
  let data: unknown;
  try {
    data = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(data)) return [];
  const out: CommandCollection[] = [];
  for (const e of data as Array<Record<string, unknown>>) {
    if (!e || typeof e !== 'object') continue;
    if (typeof e.id !== 'string' || typeof e.name !== 'string' || !Array.isArray(e.commands)) continue;
    out.push({ id: e.id, name: e.name, commands: e.commands.filter((c): c is string => typeof c === 'string') });
  }
  return out;
}

export function loadCollections(storage?: KeyValueStorage | null): CommandCollection[] {
  return parseCollections(readKey(StorageKeys.collections, storage));
}

export function saveCollections(list: CommandCollection[], storage?: KeyValueStorage | null): void {
  writeKey(StorageKeys.collections, JSON.stringify(list), storage);
}

// A new collection from the form, or null while the name or every line is blank.
export function newCollection(name: string, commandsText: string): CommandCollection | null {
  const commands = commandsText
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (name.trim() === '' || commands.length === 0) return null;
  return { id: newUuid(), name: name.trim(), commands };
}
