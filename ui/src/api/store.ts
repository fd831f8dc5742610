// The two stores of the API panel: request variables per controller (credentials
// only in memory) and the user's own collections, both kept in local storage.
import { createStore, useStore } from 'zustand';
import { browserStorage, readKey, StorageKeys, writeKey, type KeyValueStorage } from '../lib/storage';
import { freshId, normaliseStoredCollections, type ApiCollection, type ApiFolder, type ApiRequest } from './collections';
import { isStorableVariableName, type Values } from './variables';

export interface VariableState {
  variables: Record<string, Values>;
  captured: Record<string, Values>;
  setVariable(controller: string, name: string, value: string): void;
  setCapturedVariable(controller: string, name: string, value: string): void;
}

export function loadStoredVariables(storage: KeyValueStorage | null): Record<string, Values> {
  const raw = readKey(StorageKeys.apiVariables, storage);
  let parsed: unknown;
  try {
    parsed = raw === null ? null : JSON.parse(raw);
  } catch {
    parsed = null;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: Record<string, Values> = {};
  let dropped = false;
  for (const [controller, entry] of Object.entries(parsed as Record<string, unknown>)) {
    if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) {
      dropped = true;
      continue;
    }
    const kept: Values = {};
    for (const [name, value] of Object.entries(entry as Record<string, unknown>)) {
      if (typeof value === 'string' && isStorableVariableName(name)) kept[name] = value;
      else dropped = true;
    }
    out[controller] = kept;
  }
  if (dropped) writeKey(StorageKeys.apiVariables, JSON.stringify(out), storage);
  return out;
}

export function createVariableStore(storage: KeyValueStorage | null = browserStorage()) {
  return createStore<VariableState>()((set, get) => ({
    variables: loadStoredVariables(storage),
    captured: {},
    setVariable(controller, name, value) {
      if (!isStorableVariableName(name)) {
        get().setCapturedVariable(controller, name, value);
        return;
      }
      const variables = { ...get().variables, [controller]: { ...get().variables[controller], [name]: value } };
      set({ variables });
      writeKey(StorageKeys.apiVariables, JSON.stringify(variables), storage);
    },
    setCapturedVariable(controller, name, value) {
      set((s) => ({ captured: { ...s.captured, [controller]: { ...s.captured[controller], [name]: value } } }));
    },
  }));
}

export interface CollectionState {
  byController: Record<string, ApiCollection[]>;
  createCollection(controller: string, name: string): string;
  deleteCollection(controller: string, collectionId: string): void;
  addCollection(controller: string, collection: ApiCollection): void;
  saveRequest(controller: string, collectionId: string, request: Omit<ApiRequest, 'id'>): void;
  deleteRequest(controller: string, collectionId: string, requestId: string): void;
}

function withoutRequest(folder: ApiFolder, requestId: string): ApiFolder {
  return {
    ...folder,
    requests: folder.requests.filter((r) => r.id !== requestId),
    folders: folder.folders.map((f) => withoutRequest(f, requestId)),
  };
}

export function createCollectionStore(storage: KeyValueStorage | null = browserStorage()) {
  return createStore<CollectionState>()((set, get) => {
    const update = (controller: string, fn: (list: ApiCollection[]) => ApiCollection[]) => {
      const byController = { ...get().byController };
      const list = fn(byController[controller] ?? []);
      if (list.length > 0) byController[controller] = list;
      else delete byController[controller];
      set({ byController });
      writeKey(StorageKeys.apiUserCollections, JSON.stringify(byController), storage);
    };
    const editCollection = (controller: string, id: string, fn: (c: ApiCollection) => ApiCollection) =>
      update(controller, (list) => list.map((c) => (c.id === id ? fn(c) : c)));
    return {
      byController: normaliseStoredCollections(readKey(StorageKeys.apiUserCollections, storage)),
      createCollection(controller, name) {
        const id = freshId();
        const shown = name.trim() || 'New collection';
        const collection: ApiCollection = {
          id,
          name: shown,
          variables: [],
          root: { id: freshId(), name: shown, requests: [], folders: [] },
        };
        update(controller, (list) => [...list, collection]);
        return id;
      },
      deleteCollection(controller, collectionId) {
        update(controller, (list) => list.filter((c) => c.id !== collectionId));
      },
      addCollection(controller, collection) {
        update(controller, (list) => [...list, collection]);
      },
      saveRequest(controller, collectionId, request) {
        const saved: ApiRequest = { ...request, id: freshId() };
        delete saved.capture;
        editCollection(controller, collectionId, (c) => ({
          ...c,
          root: { ...c.root, requests: [...c.root.requests, saved] },
        }));
      },
      deleteRequest(controller, collectionId, requestId) {
        editCollection(controller, collectionId, (c) => ({ ...c, root: withoutRequest(c.root, requestId) }));
      },
    };
  });
}

export const apiVariables = createVariableStore();
export const apiCollections = createCollectionStore();

export const useApiVariables = <T>(pick: (s: VariableState) => T) => useStore(apiVariables, pick);
export const useApiCollections = <T>(pick: (s: CollectionState) => T) => useStore(apiCollections, pick);

const NO_COLLECTIONS: ApiCollection[] = [];
export function useUserCollections(controller: string): ApiCollection[] {
  return useApiCollections((s) => s.byController[controller] ?? NO_COLLECTIONS);
}
