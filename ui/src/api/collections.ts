// The request-collection format shared by the built-in, saved and imported
// collections, the walks over it, and the Postman import.
import { newUuid } from '../lib/uuid';
import {
  doublePlaceholders,
  isAuthHeaderName,
  isStorableVariableName as isStorableName,
  isWriteMethod,
  scrubCredentials,
  scrubHeaderValue,
  type CaptureRule,
} from './variables';

export interface KeyValue {
  key: string;
  value: string;
}

export interface ApiRequest {
  id: string;
  name: string;
  method: string;
  path: string;
  headers: KeyValue[];
  body: string | null;
  destructive: boolean;
  description?: string;
  capture?: CaptureRule[];
}

export interface ApiFolder {
  id: string;
  name: string;
  requests: ApiRequest[];
  folders: ApiFolder[];
}

export interface ApiCollection {
  id: string;
  name: string;
  vendor?: string;
  variables: KeyValue[];
  root: ApiFolder;
}

let idCounter = 0;
export function freshId(): string {
  try {
    return newUuid();
  } catch {
    idCounter += 1;
    return `col-${idCounter}`;
  }
}

// Folders depth first, each with its own requests before its sub-folders.
export function* requestsOf(folder: ApiFolder): Generator<ApiRequest> {
  const stack: ApiFolder[] = [folder];
  while (stack.length > 0) {
    const f = stack.pop()!;
    yield* f.requests;
    for (let i = f.folders.length - 1; i >= 0; i--) stack.push(f.folders[i]);
  }
}

function* allRequests(collections: ApiCollection[]): Generator<ApiRequest> {
  for (const c of collections) yield* requestsOf(c.root);
}

export function countRequests(folder: ApiFolder): number {
  let n = 0;
  for (const _ of requestsOf(folder)) n++;
  return n;
}

export function endpointList(collections: ApiCollection[]): Array<[string, string]> {
  const seen = new Set<string>();
  const out: Array<[string, string]> = [];
  for (const r of allRequests(collections)) {
    if (r.method.toUpperCase() !== 'GET' || seen.has(r.path)) continue;
    seen.add(r.path);
    out.push([r.name, r.path]);
  }
  return out;
}

export function collectionVariableNames(collections: ApiCollection[]): string[] {
  const names = new Set<string>();
  for (const r of allRequests(collections)) {
    const texts = [r.path, r.body ?? '', ...r.headers.map((h) => h.value)];
    for (const t of texts) for (const n of doublePlaceholders(t)) names.add(n);
  }
  return [...names].sort(compareCodes);
}

export function compareCodes(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function headerTemplateFor(
  collections: ApiCollection[],
  name: string,
): { header: string; template: string } | null {
  const needle = `{{${name}}}`;
  for (const r of allRequests(collections)) {
    for (const h of r.headers) if (h.value.includes(needle)) return { header: h.key, template: h.value };
  }
  return null;
}

// ---- loading stored collections ----

const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmptyId = (v: unknown): v is string => typeof v === 'string' && v !== '';

function keyValues(v: unknown): KeyValue[] {
  if (!Array.isArray(v)) return [];
  return v.filter((e) => isObject(e) && typeof e.key === 'string' && typeof e.value === 'string').map((e) => ({
    key: e.key as string,
    value: e.value as string,
  }));
}

function normaliseRequest(v: unknown): ApiRequest | null {
  if (!isObject(v) || !nonEmptyId(v.id)) return null;
  const method = text(v.method, 'GET');
  const r: ApiRequest = {
    id: v.id,
    name: text(v.name, 'Request'),
    method,
    path: text(v.path, '/'),
    headers: keyValues(v.headers),
    body: typeof v.body === 'string' ? v.body : null,
    destructive: typeof v.destructive === 'boolean' ? v.destructive : isWriteMethod(method),
  };
  if (typeof v.description === 'string') r.description = v.description;
  return r;
}

function normaliseFolder(v: unknown, depth = 0): ApiFolder | null {
  if (!isObject(v) || !nonEmptyId(v.id)) return null;
  const requests = Array.isArray(v.requests) ? v.requests.map(normaliseRequest).filter((r) => r !== null) : [];
  const folders =
    Array.isArray(v.folders) && depth < 64
      ? v.folders.map((f) => normaliseFolder(f, depth + 1)).filter((f) => f !== null)
      : [];
  return { id: v.id, name: text(v.name, 'Folder'), requests, folders };
}

export function normaliseCollection(v: unknown): ApiCollection | null {
  if (!isObject(v) || !nonEmptyId(v.id)) return null;
  const root = normaliseFolder(v.root);
  if (!root) return null;
  const c: ApiCollection = { id: v.id, name: text(v.name, 'Collection'), variables: keyValues(v.variables), root };
  if (typeof v.vendor === 'string') c.vendor = v.vendor;
  return c;
}

export function normaliseStoredCollections(raw: string | null): Record<string, ApiCollection[]> {
  let parsed: unknown;
  try {
    parsed = raw === null ? null : JSON.parse(raw);
  } catch {
    return {};
  }
  if (!isObject(parsed)) return {};
  const out: Record<string, ApiCollection[]> = {};
  for (const [controller, list] of Object.entries(parsed)) {
    if (!Array.isArray(list)) continue;
    const kept = list.map(normaliseCollection).filter((c) => c !== null);
    if (kept.length > 0) out[controller] = kept;
  }
  return out;
}

// ---- Postman import ----

export const POSTMAN_MAX_BYTES = 20_971_520;
export const POSTMAN_MAX_REQUESTS = 2000;
export const POSTMAN_MAX_DEPTH = 20;

export interface ImportResult {
  collection: ApiCollection;
  warnings: string[];
}

export function headersForSaving(rows: KeyValue[]): { headers: KeyValue[]; scrubbed: string[] } {
  const scrubbed: string[] = [];
  const headers = rows
    .filter((h) => h.key.trim() !== '' && !isAuthHeaderName(h.key))
    .map((h) => {
      const s = scrubHeaderValue(h.key, h.value);
      if (s.scrubbed && !scrubbed.includes(h.key.trim())) scrubbed.push(h.key.trim());
      return { key: h.key, value: s.value };
    });
  return { headers, scrubbed };
}

export function urlToPath(url: string): string {
  let t = url.trim();
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.exec(t);
  if (scheme) {
    const rest = t.slice(scheme[0].length);
    const slash = rest.indexOf('/');
    t = slash < 0 ? '/' : rest.slice(slash);
  } else if (!t.startsWith('/')) {
    const slash = t.indexOf('/');
    t = slash < 0 ? '/' : t.slice(slash);
  }
  if (!t.startsWith('/')) t = `/${t}`;
  const hash = t.indexOf('#');
  return hash < 0 ? t : t.slice(0, hash);
}

function postmanPath(name: string, url: unknown, warnings: string[]): string {
  if (typeof url === 'string') return urlToPath(url);
  if (isObject(url)) {
    let path: string | null = null;
    if (Array.isArray(url.path)) {
      const parts = url.path
        .map((p) => (isObject(p) ? '' : typeof p === 'string' ? p : String(p)))
        .filter((p) => p !== '');
      path = `/${parts.join('/')}`;
    } else if (typeof url.path === 'string') {
      path = url.path.startsWith('/') ? url.path : `/${url.path}`;
    } else if (typeof url.raw === 'string') {
      return urlToPath(url.raw);
    }
    if (path !== null) {
      const query = Array.isArray(url.query)
        ? url.query
            .filter((q) => isObject(q) && q.disabled !== true && typeof q.key === 'string' && q.key !== '')
            .map((q) => `${q.key as string}=${typeof q.value === 'string' ? q.value : ''}`)
        : [];
      return query.length > 0 ? `${path}?${query.join('&')}` : path;
    }
  }
  warnings.push(`Request "${name}" has an unreadable URL; used "/".`);
  return '/';
}

function postmanRequest(item: Record<string, unknown>, warnings: string[]): ApiRequest | null {
  const name = typeof item.name === 'string' && item.name !== '' ? item.name : 'Request';
  const req = item.request;
  if (typeof req === 'string') {
    return { id: freshId(), name, method: 'GET', path: urlToPath(req), headers: [], body: null, destructive: false };
  }
  const r = req as Record<string, unknown>;
  const method = (typeof r.method === 'string' ? r.method.trim().toUpperCase() : '') || 'GET';
  if (r.url === undefined) {
    warnings.push(`Request "${name}" has no URL; skipped.`);
    return null;
  }
  const path = postmanPath(name, r.url, warnings);
  const rows: KeyValue[] = [];
  let droppedAuth = false;
  if (Array.isArray(r.header)) {
    for (const h of r.header) {
      if (!isObject(h) || h.disabled === true || typeof h.key !== 'string' || h.key.trim() === '') continue;
      if (isAuthHeaderName(h.key)) {
        droppedAuth = true;
        continue;
      }
      rows.push({ key: h.key, value: typeof h.value === 'string' ? h.value : '' });
    }
  }
  if (droppedAuth) warnings.push(`Request "${name}": removed an auth header — the API key is injected automatically.`);
  const { headers, scrubbed: scrubbedHeaders } = headersForSaving(rows);
  let body: string | null = null;
  const b = r.body;
  if (isObject(b) && typeof b.mode === 'string' && b.mode !== '') {
    if (b.mode === 'raw') body = typeof b.raw === 'string' ? b.raw : null;
    else if (b.mode === 'urlencoded' && Array.isArray(b.urlencoded)) {
      body = b.urlencoded
        .filter((e) => isObject(e) && e.disabled !== true && typeof e.key === 'string' && e.key !== '')
        .map(
          (e) =>
            `${encodeURIComponent(e.key as string)}=${encodeURIComponent(typeof e.value === 'string' ? e.value : '')}`,
        )
        .join('&');
    } else if (b.mode !== 'urlencoded') {
      warnings.push(`Request "${name}": body mode "${b.mode}" isn't supported and was dropped.`);
    }
  }
  const names = [...scrubbedHeaders];
  if (body !== null) {
    const s = scrubCredentials(body);
    body = s.body;
    for (const n of s.scrubbed) if (!names.includes(n)) names.push(n);
  }
  if (names.length > 0) {
    warnings.push(
      `Request "${name}": replaced a literal ${names.join(', ')} value with a {{variable}} — credentials are never saved to disk.`,
    );
  }
  const out: ApiRequest = { id: freshId(), name, method, path, headers, body, destructive: isWriteMethod(method) };
  if (typeof r.description === 'string') out.description = r.description;
  return out;
}

export function importPostmanCollection(json: unknown): ImportResult {
  if (!isObject(json)) throw new Error('Not a Postman collection: expected a JSON object.');
  if (!Array.isArray(json.item)) {
    if (Array.isArray(json.requests)) {
      throw new Error('This looks like a Postman v1 collection. Export it as Collection v2.1 and try again.');
    }
    throw new Error('Not a Postman collection: missing an `item` array.');
  }
  const warnings: string[] = [];
  const info = isObject(json.info) ? json.info : {};
  const schema = typeof info.schema === 'string' ? info.schema : '';
  if (schema !== '' && !schema.includes('v2.0.0') && !schema.includes('v2.1.0')) {
    warnings.push(`Unrecognized collection schema (${schema}); importing as best-effort v2.1.`);
  }
  const name = (typeof info.name === 'string' ? info.name.trim() : '') || 'Imported collection';
  let taken = 0;
  let truncated = false;
  const walk = (items: unknown[], folder: ApiFolder, depth: number) => {
    if (depth > POSTMAN_MAX_DEPTH) {
      truncated = true;
      return;
    }
    for (const el of items) {
      if (taken >= POSTMAN_MAX_REQUESTS) {
        truncated = true;
        return;
      }
      if (!isObject(el)) continue;
      if (Array.isArray(el.item)) {
        const sub: ApiFolder = {
          id: freshId(),
          name: typeof el.name === 'string' && el.name !== '' ? el.name : 'Folder',
          requests: [],
          folders: [],
        };
        walk(el.item, sub, depth + 1);
        folder.folders.push(sub);
      } else if (isObject(el.request) || typeof el.request === 'string') {
        const r = postmanRequest(el, warnings);
        if (r) {
          folder.requests.push(r);
          taken++;
        }
      }
    }
  };
  const root: ApiFolder = { id: freshId(), name, requests: [], folders: [] };
  walk(json.item, root, 0);
  if (truncated) warnings.push('Collection exceeded 2000 requests or 20 folders deep; the rest was skipped.');
  const variables: KeyValue[] = [];
  if (Array.isArray(json.variable)) {
    for (const v of json.variable) {
      if (!isObject(v) || typeof v.key !== 'string' || v.key.trim() === '') continue;
      const key = v.key.trim();
      const value = typeof v.value === 'string' ? v.value : '';
      if (!isStorableName(key) && value !== '') {
        variables.push({ key, value: '' });
        warnings.push(
          `Variable "${key}" holds a credential; its value was dropped and is never saved to disk — re-enter it in the Variables bar.`,
        );
      } else {
        variables.push({ key, value });
      }
    }
  }
  return { collection: { id: freshId(), name, variables, root }, warnings };
}
