// The import wizard's state, its one reducer, and the pure rules of the review
// and the commit: row validation, jump-host resolution, the cycle check, the
// device records sent, and the names of batch-created key profiles.
import type { DeviceInput, DeviceMeta } from '../ipc/types';

export type ImportStep = 'source' | 'credentials' | 'preview' | 'netbox';
export type ImportSourceValue = 'secure_crt' | 'ssh_config' | 'mt_putty' | 'moba_xterm' | 'csv';

export interface ImportSourceChoice {
  value: ImportSourceValue;
  label: string;
  hint: string;
  extensions: string[];
}

export const IMPORT_SOURCES: ImportSourceChoice[] = [
  { value: 'secure_crt', label: 'SecureCRT', hint: 'An exported SCRTConfig.xml', extensions: ['xml'] },
  { value: 'ssh_config', label: 'OpenSSH config', hint: 'Your ~/.ssh/config file', extensions: [] },
  { value: 'mt_putty', label: 'MTPuTTY', hint: 'A Server → Export file, or mtputty.xml itself', extensions: ['xml'] },
  {
    value: 'moba_xterm',
    label: 'MobaXterm',
    hint: 'A sessions export, config backup, or MobaXterm.ini',
    extensions: ['mxtsessions', 'mobaconf', 'ini'],
  },
  { value: 'csv', label: 'CSV', hint: 'host, name, vendor, group, …', extensions: ['csv'] },
];

export const STEP_LABELS: Record<ImportStep, string> = {
  source: '1 · Source',
  credentials: '2 · Credentials',
  preview: '3 · Review & import',
  netbox: 'NetBox sync',
};

// What preview_import answers.
export interface PreviewRow {
  id: string;
  host: string;
  port: number;
  username: string | null;
  vendor: string;
  group: string | null;
  jump_host: string | null;
  identity_key: string;
  collides: boolean;
  // Why the inventory would refuse the row, or null.
  refused?: string | null;
}

export interface ImportIdentityMeta {
  key: string;
  login: string;
  count: number;
  auth_kind?: string;
  suggested_backend: string;
  key_path: string | null;
}

export interface ImportPreview {
  rows: PreviewRow[];
  identities: ImportIdentityMeta[];
  warnings: string[];
}

export interface ImportRow {
  key: string;
  include: boolean;
  id: string;
  host: string;
  port: number;
  vendor: string;
  group: string;
  auth: string;
  identityKey: string;
  username: string | null;
  jumpHost: string | null;
  // Rows from a NetBox preview carry the device's link and tags.
  netboxId?: string | null;
  tags?: string[];
  // The core's reason the inventory would refuse this row as read; an edit of
  // the row clears it.
  refused?: string | null;
}

export interface ImportState {
  step: ImportStep;
  format: ImportSourceValue | null;
  sourcePath: string | null;
  parsing: boolean;
  parseError: string | null;
  warnings: string[];
  identities: ImportIdentityMeta[];
  credentialChoices: Record<string, string>;
  rows: ImportRow[];
  selected: Set<string>;
  committing: boolean;
  commitError: string | null;
  netbox: NetBoxState;
}

// What preview_netbox_sync answers.
export interface NetBoxCandidate {
  netbox_id: string;
  proposed_device_id: string;
  host: string;
  name: string;
  status: string;
  vendor_tag: string;
  group: string | null;
  tags: string[];
  collides: boolean;
  refused?: string | null;
}

export type NetBoxField = 'host' | 'vendor' | 'group';

export interface NetBoxFieldChange {
  field: NetBoxField;
  current: string;
  incoming: string;
}

export interface NetBoxChanged {
  device_id: string;
  netbox_id: string;
  changes: NetBoxFieldChange[];
  refused?: string | null;
}

export interface NetBoxStale {
  device_id: string;
  netbox_id: string;
  host: string;
}

export interface NetBoxSyncPreview {
  new: NetBoxCandidate[];
  changed: NetBoxChanged[];
  stale: NetBoxStale[];
  unchanged: number;
  skipped: string[];
  warnings: string[];
  fetched: number;
}

export type StaleAction = 'keep' | 'unlink' | 'delete';

export interface NetBoxState {
  sessionId: string | null;
  fetching: boolean;
  fetchError: string | null;
  preview: NetBoxSyncPreview | null;
  changeAccepts: Record<string, Partial<Record<NetBoxField, boolean>>>;
  staleActions: Record<string, StaleAction>;
  defaultAuth: string;
}

export interface NetBoxUpdate {
  id: string;
  input: DeviceInput;
}

export interface NetBoxApplyPayload {
  adds: DeviceInput[];
  updates: NetBoxUpdate[];
  deletes: string[];
}

export type BulkField = 'vendor' | 'group' | 'auth';

export type ImportAction =
  | { type: 'PARSE_START'; format: ImportSourceValue; path: string }
  | { type: 'PARSE_OK'; rows: PreviewRow[]; identities: ImportIdentityMeta[]; warnings: string[] }
  | { type: 'PARSE_ERR'; message: string }
  | { type: 'GOTO'; step: ImportStep }
  | { type: 'SET_CREDENTIAL'; identityKey: string; profileName: string }
  | { type: 'SEED_AUTH_DEFAULTS' }
  | { type: 'PATCH_ROW'; key: string; patch: Partial<ImportRow> }
  | { type: 'TOGGLE_INCLUDE'; key: string }
  | { type: 'TOGGLE_SELECT'; key: string }
  | { type: 'SELECT_KEYS'; keys: string[] }
  | { type: 'CLEAR_SELECT' }
  | { type: 'BULK_SET'; field: BulkField; value: string }
  | { type: 'BULK_INCLUDE'; include: boolean }
  | { type: 'COMMIT_START' }
  | { type: 'COMMIT_ERR'; message: string }
  | { type: 'NETBOX_OPEN' }
  | { type: 'NETBOX_SET_SESSION'; sessionId: string | null }
  | { type: 'NETBOX_FETCH_START' }
  | { type: 'NETBOX_FETCH_OK'; preview: NetBoxSyncPreview }
  | { type: 'NETBOX_FETCH_ERR'; message: string }
  | { type: 'NETBOX_TOGGLE_CHANGE'; deviceId: string; field: NetBoxField }
  | { type: 'NETBOX_SET_STALE'; deviceId: string; action: StaleAction }
  | { type: 'NETBOX_SEED_AUTH'; profileName: string };

export const initialNetBoxState = (): NetBoxState => ({
  sessionId: null,
  fetching: false,
  fetchError: null,
  preview: null,
  changeAccepts: {},
  staleActions: {},
  defaultAuth: '',
});

export const initialImportState = (): ImportState => ({
  step: 'source',
  format: null,
  sourcePath: null,
  parsing: false,
  parseError: null,
  warnings: [],
  identities: [],
  credentialChoices: {},
  rows: [],
  selected: new Set(),
  committing: false,
  commitError: null,
  netbox: initialNetBoxState(),
});

export function rowsFromNetBox(candidates: NetBoxCandidate[], defaultAuth: string): ImportRow[] {
  return candidates.map((c) => ({
    key: `nb-${c.netbox_id}`,
    include: !c.collides && !c.refused,
    id: c.proposed_device_id,
    host: c.host,
    port: 22,
    vendor: c.vendor_tag,
    group: c.group ?? '',
    auth: defaultAuth,
    identityKey: '',
    username: null,
    jumpHost: null,
    netboxId: c.netbox_id,
    tags: c.tags,
    refused: c.refused ?? null,
  }));
}

const patchNetBox = (s: ImportState, patch: Partial<NetBoxState>): ImportState => ({ ...s, netbox: { ...s.netbox, ...patch } });

export function rowsFromPreview(rows: PreviewRow[]): ImportRow[] {
  return rows.map((r, i) => ({
    key: String(i),
    include: !r.collides && !r.refused,
    id: r.id,
    host: r.host,
    port: r.port,
    vendor: r.vendor,
    group: r.group ?? '',
    auth: '',
    identityKey: r.identity_key,
    username: r.username,
    jumpHost: r.jump_host,
    refused: r.refused ?? null,
  }));
}

const mapRows = (s: ImportState, f: (r: ImportRow) => ImportRow): ImportState => ({ ...s, rows: s.rows.map(f) });

export function importReducer(s: ImportState, a: ImportAction): ImportState {
  switch (a.type) {
    case 'PARSE_START':
      return { ...s, parsing: true, parseError: null, format: a.format, sourcePath: a.path };
    case 'PARSE_OK':
      return {
        ...s,
        rows: rowsFromPreview(a.rows),
        identities: a.identities,
        warnings: a.warnings,
        credentialChoices: {},
        selected: new Set(),
        parsing: false,
        step: 'credentials',
      };
    case 'PARSE_ERR':
      return { ...s, parsing: false, parseError: a.message };
    case 'GOTO':
      return { ...s, step: a.step };
    case 'SET_CREDENTIAL':
      return { ...s, credentialChoices: { ...s.credentialChoices, [a.identityKey]: a.profileName } };
    case 'SEED_AUTH_DEFAULTS':
      return {
        ...mapRows(s, (r) => (!r.auth && s.credentialChoices[r.identityKey] ? { ...r, auth: s.credentialChoices[r.identityKey] } : r)),
        step: 'preview',
      };
    case 'PATCH_ROW':
      return mapRows(s, (r) => (r.key === a.key ? { ...r, ...a.patch, refused: null } : r));
    case 'TOGGLE_INCLUDE':
      return mapRows(s, (r) => (r.key === a.key ? { ...r, include: !r.include } : r));
    case 'TOGGLE_SELECT': {
      const selected = new Set(s.selected);
      if (selected.has(a.key)) selected.delete(a.key);
      else selected.add(a.key);
      return { ...s, selected };
    }
    case 'SELECT_KEYS':
      return { ...s, selected: new Set(a.keys) };
    case 'CLEAR_SELECT':
      return { ...s, selected: new Set() };
    case 'BULK_SET':
      return mapRows(s, (r) => (s.selected.has(r.key) ? { ...r, [a.field]: a.value } : r));
    case 'BULK_INCLUDE':
      return mapRows(s, (r) => (s.selected.has(r.key) ? { ...r, include: a.include } : r));
    case 'COMMIT_START':
      return { ...s, committing: true, commitError: null };
    case 'COMMIT_ERR':
      return { ...s, committing: false, commitError: a.message };
    case 'NETBOX_OPEN':
      return { ...s, step: 'netbox', parseError: null };
    case 'NETBOX_SET_SESSION':
      return patchNetBox(s, { sessionId: a.sessionId });
    case 'NETBOX_FETCH_START':
      return patchNetBox(s, { fetching: true, fetchError: null });
    case 'NETBOX_FETCH_OK': {
      const changeAccepts: NetBoxState['changeAccepts'] = {};
      // A change the inventory would refuse as a whole starts with nothing accepted.
      for (const c of a.preview.changed) changeAccepts[c.device_id] = Object.fromEntries(c.changes.map((f) => [f.field, !c.refused]));
      const staleActions: NetBoxState['staleActions'] = {};
      for (const d of a.preview.stale) staleActions[d.device_id] = 'keep';
      return {
        ...s,
        rows: rowsFromNetBox(a.preview.new, s.netbox.defaultAuth),
        selected: new Set(),
        warnings: a.preview.warnings,
        netbox: { ...s.netbox, fetching: false, preview: a.preview, changeAccepts, staleActions },
      };
    }
    case 'NETBOX_FETCH_ERR':
      return patchNetBox(s, { fetching: false, fetchError: a.message });
    case 'NETBOX_TOGGLE_CHANGE': {
      const current = s.netbox.changeAccepts[a.deviceId] ?? {};
      return patchNetBox(s, {
        changeAccepts: { ...s.netbox.changeAccepts, [a.deviceId]: { ...current, [a.field]: !(current[a.field] ?? false) } },
      });
    }
    case 'NETBOX_SET_STALE':
      return patchNetBox(s, { staleActions: { ...s.netbox.staleActions, [a.deviceId]: a.action } });
    case 'NETBOX_SEED_AUTH': {
      const previous = s.netbox.defaultAuth;
      return {
        ...mapRows(s, (r) => (r.auth === '' || r.auth === previous ? { ...r, auth: a.profileName } : r)),
        netbox: { ...s.netbox, defaultAuth: a.profileName },
      };
    }
  }
}

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

const NAME_RE = /^[A-Za-z0-9_-]+$/;
const VENDOR_RE = /^[a-z0-9_]+$/;

// The errors of each included row, in the order the review shows them.
export function validateImportRows(rows: ImportRow[], existingIds: Iterable<string>): Map<string, string[]> {
  const existing = new Set(existingIds);
  const counts = new Map<string, number>();
  for (const r of rows) if (r.include) counts.set(r.id, (counts.get(r.id) ?? 0) + 1);
  const out = new Map<string, string[]>();
  for (const r of rows) {
    if (!r.include) continue;
    // What the inventory would refuse comes first: no later check can pass it.
    const errors: string[] = r.refused ? [r.refused] : [];
    if (r.id === '') errors.push('Name is required');
    else if (!NAME_RE.test(r.id)) errors.push('Name allows letters, digits, _ and - only');
    else if ((counts.get(r.id) ?? 0) > 1) errors.push('Duplicate name within this import');
    else if (existing.has(r.id)) errors.push('A device with this name already exists');
    if (r.host.trim() === '') errors.push('Host is required');
    if (!Number.isInteger(r.port) || r.port < 1 || r.port > 65535) errors.push('Port must be 1–65535');
    if (r.vendor !== '' && !VENDOR_RE.test(r.vendor)) errors.push('Invalid vendor tag');
    if (!r.auth) errors.push('Pick an auth profile');
    out.set(r.key, errors);
  }
  return out;
}

export const isValidRow = (r: ImportRow, errors: Map<string, string[]>) => r.include && (errors.get(r.key)?.length ?? 0) === 0;

export interface JumpCandidate {
  id: string;
  host: string;
  port: number;
}

// The device a row's jump-host text names, or null. "user@" is dropped; then
// "[host]:port", "[host]" or "host:port" (a host without a colon), else the
// whole text is the host. An id equal to the text or the host part wins when
// the ports agree (or none was given); else the single candidate with that
// host (and that port, when one was given). A row never jumps through itself.
export function resolveJumpHost(text: string, candidates: JumpCandidate[], selfId: string): string | null {
  let t = text.trim();
  const at = t.indexOf('@');
  if (at >= 0) t = t.slice(at + 1).trim();
  if (!t) return null;
  let host = t;
  let port: number | null = null;
  const bracket = /^\[([^\]]*)\](?::(\d+))?$/.exec(t);
  const hostPort = /^([^:]+):(\d+)$/.exec(t);
  if (bracket) {
    host = bracket[1];
    port = bracket[2] !== undefined ? Number(bracket[2]) : null;
  } else if (hostPort) {
    host = hostPort[1];
    port = Number(hostPort[2]);
  }
  const portsAgree = (c: JumpCandidate) => port === null || c.port === port;
  let match: JumpCandidate | null = null;
  const byId = candidates.find((c) => c.id === t || c.id === host);
  if (byId) {
    match = portsAgree(byId) ? byId : null;
  } else {
    const byHost = candidates.filter((c) => c.host === host && portsAgree(c));
    if (byHost.length === 1) match = byHost[0];
  }
  if (!match || match.id === selfId) return null;
  return match.id;
}

// Rows whose chain of jump hosts (the resolved ones, then the existing
// devices' jump_via) revisits a device or takes more than four hops.
export function rowsStartingCycles(resolved: Map<string, string>, existingJumps: Map<string, string | null>): Set<string> {
  const next = (id: string): string | null => resolved.get(id) ?? existingJumps.get(id) ?? null;
  const bad = new Set<string>();
  for (const start of resolved.keys()) {
    const seen = new Set([start]);
    let hops = 0;
    for (let cur = next(start); cur !== null; cur = next(cur)) {
      hops += 1;
      if (seen.has(cur) || hops > 4) {
        bad.add(start);
        break;
      }
      seen.add(cur);
    }
  }
  return bad;
}

export interface CommitPlan {
  devices: DeviceInput[];
  unresolved: number;
}

// The records sent for the valid rows, with their jump hosts resolved.
export function planCommit(rows: ImportRow[], errors: Map<string, string[]>, existing: DeviceMeta[]): CommitPlan {
  const valid = rows.filter((r) => isValidRow(r, errors));
  const candidates: JumpCandidate[] = [
    ...valid.map((r) => ({ id: r.id, host: r.host.trim(), port: r.port })),
    ...existing.map((d) => ({ id: d.id, host: d.host, port: d.port })),
  ];
  const resolved = new Map<string, string>();
  let unresolved = 0;
  for (const r of valid) {
    if (!r.jumpHost || !r.jumpHost.trim()) continue;
    const id = resolveJumpHost(r.jumpHost, candidates, r.id);
    if (id) resolved.set(r.id, id);
    else unresolved += 1;
  }
  const cycles = rowsStartingCycles(resolved, new Map(existing.map((d) => [d.id, d.jump_via])));
  for (const id of cycles) {
    resolved.delete(id);
    unresolved += 1;
  }
  const devices: DeviceInput[] = valid.map((r) => ({
    id: r.id,
    host: r.host.trim(),
    port: r.port,
    vendor: r.vendor,
    group: r.group.trim() || null,
    color: null,
    tags: [],
    auth: r.auth,
    syntax_highlighting: null,
    quick_copy_paste: null,
    font_family: null,
    font_size: null,
    bold_color: null,
    netbox_id: null,
    jump_via: resolved.get(r.id) ?? null,
    forward_agent: null,
  }));
  return { devices, unresolved };
}

// A profile name from a login, free among `taken` (which it is added to).
export function profileNameFor(login: string, taken: Set<string>): string {
  let base = login
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
  if (!base) base = 'key';
  let name = base;
  for (let n = 2; taken.has(name); n += 1) name = `${base}-${n}`;
  taken.add(name);
  return name;
}

export type KeyVerdict =
  | { status: 'unencrypted' }
  | { status: 'encrypted' }
  | { status: 'unparseable'; hint?: string }
  | { status: 'unreadable'; detail?: string };

// An identity is ready for a profile made on its behalf, or waits for its key's passphrase.
export function identityReadiness(
  identity: ImportIdentityMeta,
  chosen: boolean,
  verdict: KeyVerdict | undefined,
  passphrase: string | undefined,
): 'ready' | 'needs-passphrase' | null {
  if (chosen) return null;
  if (identity.suggested_backend === 'ssh_agent') return 'ready';
  if (identity.suggested_backend !== 'ssh_key' || !identity.key_path || !verdict) return null;
  if (verdict.status === 'unencrypted') return 'ready';
  if (verdict.status === 'encrypted') return passphrase && passphrase.trim() ? 'ready' : 'needs-passphrase';
  return null;
}

// The whole record of a device as the inventory lists it, ready to send back.
export function deviceInputOf(d: DeviceMeta): DeviceInput {
  return {
    id: d.id,
    host: d.host,
    port: d.port,
    vendor: d.vendor,
    group: d.group,
    color: d.color,
    tags: d.tags,
    auth: d.auth,
    syntax_highlighting: d.syntax_highlighting,
    quick_copy_paste: d.quick_copy_paste,
    font_family: d.font_family,
    font_size: d.font_size,
    bold_color: d.bold_color,
    allow_weak_crypto: d.allow_weak_crypto,
    netbox_id: d.netbox_id,
    jump_via: d.jump_via,
    forward_agent: d.forward_agent,
  };
}

export interface NetBoxPlan {
  payload: NetBoxApplyPayload;
  count: number;
}

// The apply payload from the review rows and the choices on the Changed and
// Stale tabs; devices no longer in the cached list are left out.
export function buildNetBoxPayload(
  rows: ImportRow[],
  errors: Map<string, string[]>,
  netbox: NetBoxState,
  devices: DeviceMeta[],
): NetBoxPlan {
  const adds: DeviceInput[] = rows
    .filter((r) => isValidRow(r, errors))
    .map((r) => ({
      id: r.id,
      host: r.host.trim(),
      port: r.port,
      vendor: r.vendor,
      group: r.group.trim() || null,
      color: null,
      tags: r.tags ?? [],
      auth: r.auth,
      syntax_highlighting: null,
      quick_copy_paste: null,
      font_family: null,
      font_size: null,
      bold_color: null,
      netbox_id: r.netboxId ?? null,
      jump_via: null,
      forward_agent: null,
    }));
  const byId = new Map(devices.map((d) => [d.id, d]));
  const updates: NetBoxUpdate[] = [];
  for (const c of netbox.preview?.changed ?? []) {
    const device = byId.get(c.device_id);
    const accepts = netbox.changeAccepts[c.device_id] ?? {};
    const accepted = c.changes.filter((f) => accepts[f.field]);
    if (!device || accepted.length === 0) continue;
    const input = deviceInputOf(device);
    for (const f of accepted) {
      if (f.field === 'host') input.host = f.incoming;
      else if (f.field === 'vendor') input.vendor = f.incoming;
      else input.group = f.incoming === '' ? null : f.incoming;
    }
    updates.push({ id: c.device_id, input });
  }
  const deletes: string[] = [];
  for (const d of netbox.preview?.stale ?? []) {
    const action = netbox.staleActions[d.device_id] ?? 'keep';
    if (action === 'delete') deletes.push(d.device_id);
    const device = byId.get(d.device_id);
    if (action === 'unlink' && device) updates.push({ id: d.device_id, input: { ...deviceInputOf(device), netbox_id: null } });
  }
  return { payload: { adds, updates, deletes }, count: adds.length + updates.length + deletes.length };
}
