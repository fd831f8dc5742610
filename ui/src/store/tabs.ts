// Tabs and split panes: pure functions over the tab keys of the interface store.
// Each returns a new state, or the very same state when its precondition fails.
import { newUuid } from '../lib/uuid';

export type SplitDir = 'row' | 'col';

export type PaneNode = { type: 'leaf'; sessionId: string } | { type: 'split'; dir: SplitDir; children: PaneNode[] };

export type TabKind = 'local' | 'api' | 'pcap' | 'files';

export interface TabRecord {
  sessionId: string;
  deviceId: string;
  ended: boolean;
  kind?: TabKind;
  agentDeviceId?: string;
  apiSessionId?: string;
  customLabel?: string | null;
  // The record's number among those of its device, fixed when it was added.
  ordinal?: number;
  splitWith?: string;
  layout?: PaneNode;
}

export interface TabsState {
  sessions: TabRecord[];
  activeTabId: string | null;
  activePaneId: string | null;
  lastPaneByTab: Record<string, string>;
  pendingApiLoad: Record<string, unknown>;
}

export const emptyTabs: TabsState = {
  sessions: [],
  activeTabId: null,
  activePaneId: null,
  lastPaneByTab: {},
  pendingApiLoad: {},
};

// ---- helpers ----

export const isTerminal = (r: TabRecord | undefined): boolean =>
  r !== undefined && (r.kind === undefined || r.kind === 'local');
export const isFiles = (r: TabRecord | undefined) => r?.kind === 'files';
export const isPcap = (r: TabRecord | undefined) => r?.kind === 'pcap';

const leaf = (sessionId: string): PaneNode => ({ type: 'leaf', sessionId });

export function find(s: TabsState, id: string | null | undefined): TabRecord | undefined {
  return id == null ? undefined : s.sessions.find((r) => r.sessionId === id);
}

export function topLevel(sessions: TabRecord[]): TabRecord[] {
  return sessions.filter((r) => r.splitWith === undefined);
}

export function paneOrder(node: PaneNode | undefined): string[] {
  if (!node) return [];
  if (node.type === 'leaf') return [node.sessionId];
  return node.children.flatMap(paneOrder);
}

export function treeOf(host: TabRecord): PaneNode {
  return host.layout ?? leaf(host.sessionId);
}

// The panes of a tab: the tab itself and the records that live inside it.
export function panesOf(s: TabsState, tabId: string): string[] {
  return [tabId, ...s.sessions.filter((r) => r.splitWith === tabId).map((r) => r.sessionId)];
}

export function focusedPaneId(s: TabsState): string | null {
  if (s.activeTabId === null) return null;
  const panes = panesOf(s, s.activeTabId);
  if (s.activePaneId !== null && panes.includes(s.activePaneId)) return s.activePaneId;
  const last = s.lastPaneByTab[s.activeTabId];
  if (last !== undefined && panes.includes(last)) return last;
  return s.activeTabId;
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

function terminalRecord(sessionId: string, deviceId: string, agentDeviceId?: string): TabRecord {
  const r: TabRecord = { sessionId, deviceId, ended: false };
  if (agentDeviceId !== undefined && agentDeviceId !== deviceId) r.agentDeviceId = agentDeviceId;
  return r;
}

// Each record's number among those of its device: the one it was given, or
// for a record that has none its place among them.
function ordinalsOf(records: TabRecord[]): Map<string, number> {
  const seen = new Map<string, number>();
  const out = new Map<string, number>();
  for (const r of records) {
    const n = (seen.get(r.deviceId) ?? 0) + 1;
    seen.set(r.deviceId, n);
    out.set(r.sessionId, r.ordinal ?? n);
  }
  return out;
}

// A new record takes the lowest number no record of its device holds, and
// keeps it for its life: closing one of four tabs of a device leaves the
// others' labels as they were (the approval dialog names sessions by them).
function numbered(records: TabRecord[], r: TabRecord): TabRecord {
  const ordinals = ordinalsOf(records);
  const taken = new Set(records.filter((o) => o.deviceId === r.deviceId).map((o) => ordinals.get(o.sessionId)));
  let ordinal = 1;
  while (taken.has(ordinal)) ordinal++;
  return { ...r, ordinal };
}

function appendAndActivate(s: TabsState, r: TabRecord): TabsState {
  const rec = numbered(s.sessions, r);
  return { ...s, sessions: [...s.sessions, rec], activeTabId: rec.sessionId, activePaneId: rec.sessionId };
}

function replaceRecords(s: TabsState, f: (r: TabRecord) => TabRecord): TabRecord[] {
  return s.sessions.map(f);
}

// ---- tree edits ----

// Puts `node` after the target leaf: into a split of the same direction that has the
// target as a direct leaf child, else in place of the target as a new split.
function insertAfter(tree: PaneNode, targetId: string, node: PaneNode, dir: SplitDir): PaneNode | null {
  if (tree.type === 'leaf') {
    return tree.sessionId === targetId ? { type: 'split', dir, children: [tree, node] } : null;
  }
  const i = tree.children.findIndex((c) => c.type === 'leaf' && c.sessionId === targetId);
  if (i >= 0 && tree.dir === dir) {
    const children = [...tree.children];
    children.splice(i + 1, 0, node);
    return { ...tree, children };
  }
  for (let k = 0; k < tree.children.length; k++) {
    const r = insertAfter(tree.children[k], targetId, node, dir);
    if (r) {
      const children = [...tree.children];
      children[k] = r;
      return { ...tree, children };
    }
  }
  return null;
}

function insertBeside(tree: PaneNode, targetId: string, node: PaneNode, dir: SplitDir, before: boolean): PaneNode | null {
  if (tree.type === 'leaf') {
    if (tree.sessionId !== targetId) return null;
    return { type: 'split', dir, children: before ? [node, tree] : [tree, node] };
  }
  const i = tree.children.findIndex((c) => c.type === 'leaf' && c.sessionId === targetId);
  if (i >= 0 && tree.dir === dir) {
    const children = [...tree.children];
    children.splice(before ? i : i + 1, 0, node);
    return { ...tree, children };
  }
  for (let k = 0; k < tree.children.length; k++) {
    const r = insertBeside(tree.children[k], targetId, node, dir, before);
    if (r) {
      const children = [...tree.children];
      children[k] = r;
      return { ...tree, children };
    }
  }
  return null;
}

// Drops the leaf; a split whose children all go goes too, one left with a single
// child stays a split.
export function removeFromTree(tree: PaneNode, id: string): PaneNode | null {
  if (tree.type === 'leaf') return tree.sessionId === id ? null : tree;
  const children = tree.children.map((c) => removeFromTree(c, id)).filter((c): c is PaneNode => c !== null);
  if (children.length === 0) return null;
  return { ...tree, children };
}

function renameInTree(tree: PaneNode, from: string, to: string): PaneNode {
  if (tree.type === 'leaf') return tree.sessionId === from ? leaf(to) : tree;
  return { ...tree, children: tree.children.map((c) => renameInTree(c, from, to)) };
}

// The pane just before the removed one if it is still there, else the first pane left.
function neighbourPane(orderBefore: string[], removed: string, tree: PaneNode | null): string | null {
  const remaining = paneOrder(tree ?? undefined);
  const i = orderBefore.indexOf(removed);
  const before = i > 0 ? orderBefore[i - 1] : undefined;
  if (before !== undefined && remaining.includes(before)) return before;
  return remaining[0] ?? null;
}

function setLayout(r: TabRecord, tree: PaneNode | null): TabRecord {
  const next = { ...r };
  if (tree) next.layout = tree;
  else delete next.layout;
  return next;
}

// ---- actions ----

export function addSession(s: TabsState, sessionId: string, deviceId: string, agentDeviceId?: string): TabsState {
  if (find(s, sessionId)) return setActiveTab(s, sessionId);
  return appendAndActivate(s, terminalRecord(sessionId, deviceId, agentDeviceId));
}

export function splitPaneWith(
  s: TabsState,
  sessionId: string,
  deviceId: string,
  targetPaneId: string,
  dir: SplitDir,
  agentDeviceId?: string,
): TabsState {
  if (find(s, sessionId)) return s;
  const rec = terminalRecord(sessionId, deviceId, agentDeviceId);
  const target = find(s, targetPaneId);
  const host = target && (target.splitWith !== undefined ? find(s, target.splitWith) : target);
  if (!target || !isTerminal(target) || !host || !isTerminal(host)) return appendAndActivate(s, rec);
  const tree = insertAfter(treeOf(host), targetPaneId, leaf(sessionId), dir);
  if (!tree) return appendAndActivate(s, rec);
  const sessions = s.sessions.map((r) => (r.sessionId === host.sessionId ? { ...r, layout: tree } : r));
  sessions.push(numbered(s.sessions, { ...rec, splitWith: host.sessionId }));
  return {
    ...s,
    sessions,
    activeTabId: host.sessionId,
    activePaneId: sessionId,
    lastPaneByTab: { ...s.lastPaneByTab, [host.sessionId]: sessionId },
  };
}

export function openApiTab(s: TabsState, apiSessionId: string, name: string, tabId?: string): TabsState {
  const existing = s.sessions.find((r) => r.kind === 'api' && r.apiSessionId === apiSessionId);
  if (existing) return setActiveTab(s, existing.sessionId);
  return appendAndActivate(s, {
    sessionId: tabId ?? `api:${apiSessionId}:${newUuid()}`,
    deviceId: name,
    ended: false,
    kind: 'api',
    apiSessionId,
  });
}

export function launchApiRequest(s: TabsState, apiSessionId: string, name: string, request: unknown): TabsState {
  const next = openApiTab(s, apiSessionId, name);
  const tabId = next.activeTabId!;
  return { ...next, pendingApiLoad: { ...next.pendingApiLoad, [tabId]: request } };
}

export function consumeApiLoad(s: TabsState, tabId: string): TabsState {
  const pendingApiLoad = withoutKey(s.pendingApiLoad, tabId);
  return pendingApiLoad === s.pendingApiLoad ? s : { ...s, pendingApiLoad };
}

export function openShellTab(s: TabsState, sessionId: string, label: string): TabsState {
  if (find(s, sessionId)) return setActiveTab(s, sessionId);
  return appendAndActivate(s, { sessionId, deviceId: label, ended: false, kind: 'local' });
}

export function openPcapTab(s: TabsState, captureId: string, name: string): TabsState {
  const existing = s.sessions.find((r) => r.kind === 'pcap' && r.sessionId === captureId);
  if (existing) return setActiveTab(s, captureId);
  if (find(s, captureId)) return s;
  return appendAndActivate(s, { sessionId: captureId, deviceId: name, ended: false, kind: 'pcap' });
}

// A device renamed in the inventory: its terminal and file-transfer records (and
// agent targets) take the new id, so labels and reconnects follow the rename.
// Local shells and captures carry a name, not a device id, and keep it.
export function renameDevice(s: TabsState, oldId: string, newId: string): TabsState {
  if (oldId === newId) return s;
  let changed = false;
  const sessions = s.sessions.map((r) => {
    if (r.kind !== undefined && r.kind !== 'files') return r;
    const deviceHit = r.deviceId === oldId;
    const agentHit = r.agentDeviceId === oldId;
    if (!deviceHit && !agentHit) return r;
    changed = true;
    const next = { ...r };
    if (deviceHit) next.deviceId = newId;
    if (agentHit) next.agentDeviceId = newId;
    if (next.agentDeviceId === next.deviceId) delete next.agentDeviceId;
    return next;
  });
  if (!changed) return s;
  // Renamed onto a device that has tabs already: a number of its own there
  // where the one it had is taken.
  const ordinals = ordinalsOf(s.sessions);
  const taken = new Set(s.sessions.filter((r) => r.deviceId === newId).map((r) => ordinals.get(r.sessionId)));
  const renumbered = sessions.map((r, i) => {
    if (s.sessions[i].deviceId !== oldId || r.deviceId !== newId) return r;
    const own = ordinals.get(r.sessionId)!;
    if (!taken.has(own)) {
      taken.add(own);
      return r;
    }
    let ordinal = 1;
    while (taken.has(ordinal)) ordinal++;
    taken.add(ordinal);
    return { ...r, ordinal };
  });
  return { ...s, sessions: renumbered };
}

export function openFilesTab(s: TabsState, sessionId: string, deviceId: string): TabsState {
  if (find(s, sessionId)) return setActiveTab(s, sessionId);
  return appendAndActivate(s, { sessionId, deviceId, ended: false, kind: 'files' });
}

export function removeSession(s: TabsState, id: string): TabsState {
  const rec = find(s, id);
  if (!rec) return s;

  if (rec.splitWith !== undefined) {
    const host = find(s, rec.splitWith);
    const focused = focusedPaneId(s);
    const oldTree = host ? treeOf(host) : null;
    const newTree = oldTree ? removeFromTree(oldTree, id) : null;
    let sessions = s.sessions.filter((r) => r.sessionId !== id);
    if (host) sessions = sessions.map((r) => (r.sessionId === host.sessionId ? setLayout(r, newTree) : r));
    let activePaneId = s.activePaneId;
    let moved: string | null = null;
    if (focused === id && host && newTree) {
      moved = neighbourPane(paneOrder(oldTree!), id, newTree);
      activePaneId = moved;
    } else if (activePaneId === id) {
      activePaneId = null;
    }
    let lastPaneByTab = s.lastPaneByTab;
    if (host && lastPaneByTab[host.sessionId] === id) {
      lastPaneByTab = { ...lastPaneByTab, [host.sessionId]: moved ?? host.sessionId };
    }
    return { ...s, sessions, activePaneId, lastPaneByTab };
  }

  const tops = topLevel(s.sessions);
  const index = tops.findIndex((r) => r.sessionId === id);
  const sessions = s.sessions.filter((r) => r.sessionId !== id && r.splitWith !== id);
  let { activeTabId, activePaneId } = s;
  if (activeTabId === id) {
    const rest = topLevel(sessions);
    activeTabId = (rest[index] ?? rest[index - 1])?.sessionId ?? null;
    activePaneId = null;
  }
  return {
    ...s,
    sessions,
    activeTabId,
    activePaneId,
    lastPaneByTab: withoutKey(s.lastPaneByTab, id),
    // A request queued for a tab closed before it showed would stay for good.
    pendingApiLoad: withoutKey(s.pendingApiLoad, id),
  };
}

export function moveSession(s: TabsState, fromId: string, toId: string): TabsState {
  if (fromId === toId) return s;
  const from = s.sessions.findIndex((r) => r.sessionId === fromId);
  const to = s.sessions.findIndex((r) => r.sessionId === toId);
  if (from < 0 || to < 0) return s;
  const sessions = [...s.sessions];
  const [moved] = sessions.splice(from, 1);
  sessions.splice(to, 0, moved);
  return { ...s, sessions };
}

export function movePaneInto(s: TabsState, tabId: string, targetPaneId: string, dir: SplitDir, before: boolean): TabsState {
  const dragged = find(s, tabId);
  const target = find(s, targetPaneId);
  if (!dragged || dragged.splitWith !== undefined || !target) return s;
  const host = target.splitWith !== undefined ? find(s, target.splitWith) : target;
  if (!host || host.sessionId === dragged.sessionId) return s;
  if (!isTerminal(dragged) || !isTerminal(host) || !isTerminal(target)) return s;
  const hostTree = treeOf(host);
  if (!paneOrder(hostTree).includes(targetPaneId)) return s;
  const draggedTree = treeOf(dragged);
  const tree = insertBeside(hostTree, targetPaneId, draggedTree, dir, before);
  if (!tree) return s;
  const moving = new Set(paneOrder(draggedTree));
  moving.add(dragged.sessionId);
  const sessions = s.sessions.map((r) => {
    if (r.sessionId === host.sessionId) return { ...r, layout: tree };
    if (moving.has(r.sessionId)) {
      const next = setLayout({ ...r, splitWith: host.sessionId }, null);
      return next;
    }
    return r;
  });
  let lastPaneByTab = withoutKey(s.lastPaneByTab, dragged.sessionId);
  let { activeTabId, activePaneId } = s;
  if (s.activeTabId === dragged.sessionId) {
    activeTabId = host.sessionId;
    activePaneId = dragged.sessionId;
    lastPaneByTab = { ...lastPaneByTab, [host.sessionId]: dragged.sessionId };
  }
  return { ...s, sessions, activeTabId, activePaneId, lastPaneByTab };
}

export function movePaneOut(s: TabsState, paneId: string): TabsState {
  const pane = find(s, paneId);
  if (!pane || pane.splitWith === undefined) return s;
  const host = find(s, pane.splitWith);
  if (!host) return s;
  const oldTree = treeOf(host);
  const newTree = removeFromTree(oldTree, paneId);
  const focused = focusedPaneId(s);
  const hostPanes = panesOf(s, host.sessionId);
  const sessions = s.sessions.map((r) => {
    if (r.sessionId === host.sessionId) return setLayout(r, newTree);
    if (r.sessionId === paneId) {
      const next = { ...r };
      delete next.splitWith;
      return next;
    }
    return r;
  });
  let lastPaneByTab = s.lastPaneByTab;
  if (lastPaneByTab[host.sessionId] === paneId) {
    let next: string | null;
    if (focused === paneId) next = neighbourPane(paneOrder(oldTree), paneId, newTree);
    else next = focused !== null && focused !== paneId && hostPanes.includes(focused) ? focused : null;
    lastPaneByTab = { ...lastPaneByTab, [host.sessionId]: next ?? host.sessionId };
  }
  return { ...s, sessions, activeTabId: paneId, activePaneId: paneId, lastPaneByTab };
}

export function clearAllSessions(s: TabsState): TabsState {
  return { ...s, sessions: [], activeTabId: null, activePaneId: null, lastPaneByTab: {}, pendingApiLoad: {} };
}

// Labels: the custom label, else the device id with the record's number from 2 on.
export function tabLabels(records: TabRecord[]): Map<string, string> {
  const ordinals = ordinalsOf(records);
  const out = new Map<string, string>();
  for (const r of records) {
    const n = ordinals.get(r.sessionId)!;
    const custom = typeof r.customLabel === 'string' && r.customLabel !== '' ? r.customLabel : null;
    out.set(r.sessionId, custom ?? (n === 1 ? r.deviceId : `${r.deviceId} (${n})`));
  }
  return out;
}

export function labelOfSession(records: TabRecord[], sessionId: string): { label: string; resolved: boolean } {
  const label = tabLabels(records).get(sessionId);
  return label === undefined ? { label: sessionId, resolved: false } : { label, resolved: true };
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function sortSessionsByLabel(s: TabsState): TabsState {
  const labels = tabLabels(s.sessions);
  const sessions = [...s.sessions].sort((a, b) => collator.compare(labels.get(a.sessionId)!, labels.get(b.sessionId)!));
  return { ...s, sessions };
}

export function setActiveTab(s: TabsState, id: string): TabsState {
  const rec = find(s, id);
  if (!rec) return s;
  // A pane named as a tab (the palette lists panes too): show its host, focus it.
  if (rec.splitWith !== undefined && find(s, rec.splitWith)) {
    return setActivePane(setActiveTab(s, rec.splitWith), id);
  }
  const last = s.lastPaneByTab[id];
  const activePaneId = last !== undefined && panesOf(s, id).includes(last) ? last : id;
  if (s.activeTabId === id && s.activePaneId === activePaneId) return s;
  return { ...s, activeTabId: id, activePaneId };
}

export function setActivePane(s: TabsState, paneId: string): TabsState {
  if (s.activeTabId === null || s.activePaneId === paneId) return s;
  if (!panesOf(s, s.activeTabId).includes(paneId)) return s;
  return { ...s, activePaneId: paneId, lastPaneByTab: { ...s.lastPaneByTab, [s.activeTabId]: paneId } };
}

function setEnded(s: TabsState, id: string, ended: boolean): TabsState {
  const rec = find(s, id);
  if (!rec || rec.ended === ended) return s;
  return { ...s, sessions: replaceRecords(s, (r) => (r.sessionId === id ? { ...r, ended } : r)) };
}

export const markSessionEnded = (s: TabsState, id: string) => setEnded(s, id, true);
export const markSessionReconnected = (s: TabsState, id: string) => setEnded(s, id, false);

export function setSessionLabel(s: TabsState, id: string, label: string | null): TabsState {
  if (!find(s, id)) return s;
  const customLabel = typeof label === 'string' && label !== '' ? label : null;
  return { ...s, sessions: replaceRecords(s, (r) => (r.sessionId === id ? { ...r, customLabel } : r)) };
}

export function reconnectSession(s: TabsState, oldId: string, newId: string): TabsState {
  if (!find(s, oldId)) return s;
  const swap = (v: string | null) => (v === oldId ? newId : v);
  const sessions = s.sessions.map((r) => {
    let next = r;
    if (r.sessionId === oldId) next = { ...next, sessionId: newId, ended: false };
    if (r.splitWith === oldId) next = { ...next, splitWith: newId };
    if (r.layout) next = { ...next, layout: renameInTree(r.layout, oldId, newId) };
    return next;
  });
  const lastPaneByTab: Record<string, string> = {};
  for (const [k, v] of Object.entries(s.lastPaneByTab)) lastPaneByTab[swap(k)!] = swap(v)!;
  return { ...s, sessions, activeTabId: swap(s.activeTabId), activePaneId: swap(s.activePaneId), lastPaneByTab };
}
