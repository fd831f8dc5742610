// The inventory as the sidebar shows it: a tree of groups, the order rows are
// visible in, selection by pointer, and the jump-host chains the editors exclude.
import type { AuthProfileMeta, DeviceMeta } from '../ipc/types';

export interface GroupNode {
  kind: 'group';
  name: string;
  path: string;
  children: DeviceTreeNode[];
}
export interface DeviceNode {
  kind: 'device';
  device: DeviceMeta;
}
export type DeviceTreeNode = GroupNode | DeviceNode;

const collator = new Intl.Collator(undefined, { numeric: true });
export const compareText = (a: string, b: string) => collator.compare(a, b);

export function splitPath(path: string | null | undefined): string[] {
  return (path ?? '').split('/').filter((s) => s.length > 0);
}

function groupAt(root: GroupNode, segments: string[]): GroupNode {
  let node = root;
  segments.forEach((name, i) => {
    const path = segments.slice(0, i + 1).join('/');
    let next = node.children.find((c): c is GroupNode => c.kind === 'group' && c.path === path);
    if (!next) {
      next = { kind: 'group', name, path, children: [] };
      node.children.push(next);
    }
    node = next;
  });
  return node;
}

function sortChildren(node: GroupNode) {
  node.children.sort((a, b) => {
    if (a.kind !== b.kind) return a.kind === 'group' ? -1 : 1;
    if (a.kind === 'group' && b.kind === 'group') return compareText(a.name, b.name);
    return compareText((a as DeviceNode).device.id, (b as DeviceNode).device.id);
  });
  for (const c of node.children) if (c.kind === 'group') sortChildren(c);
}

// The unnamed root group: ungrouped devices at the top level, every group path
// (from devices and from the stored list) as nested group nodes.
export function buildTree(devices: DeviceMeta[], groups: string[] = []): GroupNode {
  const root: GroupNode = { kind: 'group', name: '', path: '', children: [] };
  for (const d of devices) {
    const segments = d.group && d.group.trim() ? splitPath(d.group) : [];
    groupAt(root, segments).children.push({ kind: 'device', device: d });
  }
  for (const g of groups) if (g.trim()) groupAt(root, splitPath(g));
  sortChildren(root);
  return root;
}

export function matchesSearch(d: DeviceMeta, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [d.id, d.host, d.group ?? ''].some((t) => t.toLowerCase().includes(q));
}

// Devices in the order the rows show, skipping collapsed groups.
export function visibleOrder(node: GroupNode, collapsed: Record<string, true | undefined>): string[] {
  const out: string[] = [];
  const walk = (n: GroupNode) => {
    for (const c of n.children) {
      if (c.kind === 'device') out.push(c.device.id);
      else if (!collapsed[c.path]) walk(c);
    }
  };
  walk(node);
  return out;
}

// The rows the tree shows, top to bottom, as keyboard keys: "g:" + group path or
// "d:" + device id, each with the key of the group row that holds it (null at the top).
export interface TreeRowKey {
  key: string;
  parent: string | null;
}

// A row as the tree draws it: its node and its depth beside its keys.
export interface TreeRow extends TreeRowKey {
  node: DeviceTreeNode;
  depth: number;
}

export function treeRows(node: GroupNode, collapsed: Record<string, true | undefined>): TreeRow[] {
  const out: TreeRow[] = [];
  const walk = (n: GroupNode, parent: string | null, depth: number) => {
    for (const c of n.children) {
      if (c.kind === 'device') {
        out.push({ key: `d:${c.device.id}`, parent, node: c, depth });
      } else {
        const key = `g:${c.path}`;
        out.push({ key, parent, node: c, depth });
        if (!collapsed[c.path]) walk(c, key, depth + 1);
      }
    }
  };
  walk(node, null, 0);
  return out;
}

// Every device below a group, collapsed subgroups included, in tree order.
export function devicesBelow(node: GroupNode): DeviceMeta[] {
  const out: DeviceMeta[] = [];
  for (const c of node.children) {
    if (c.kind === 'device') out.push(c.device);
    else out.push(...devicesBelow(c));
  }
  return out;
}

export interface DeviceSelection {
  ids: Set<string>;
  anchor: string | null;
}

export const emptySelection = (): DeviceSelection => ({ ids: new Set(), anchor: null });

export type ClickModifiers = { shift?: boolean; toggle?: boolean };

export function clickSelect(
  sel: DeviceSelection,
  id: string,
  mods: ClickModifiers,
  visible: string[],
): DeviceSelection {
  if (mods.shift && sel.anchor) {
    const a = visible.indexOf(sel.anchor);
    const b = visible.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [from, to] = a < b ? [a, b] : [b, a];
      return { ids: new Set(visible.slice(from, to + 1)), anchor: sel.anchor };
    }
    // The anchor is hidden (its group collapsed): the click counts as plain.
  }
  if (mods.toggle) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  return { ids: new Set([id]), anchor: id };
}

export function effectiveSelection(sel: DeviceSelection, visible: string[]): string[] {
  return visible.filter((id) => sel.ids.has(id));
}

export const MAX_JUMP_CHAIN = 8;

// The device itself, then its jump host, that one's jump host and so on: at most
// eight entries, stopping at the first repeated id so a loop in the file cannot
// hang the interface.
export function jumpChain(id: string, byId: Map<string, DeviceMeta>): string[] {
  const chain: string[] = [];
  let cur: string | null | undefined = id;
  while (cur && chain.length < MAX_JUMP_CHAIN && !chain.includes(cur)) {
    chain.push(cur);
    cur = byId.get(cur)?.jump_via;
  }
  return chain;
}

const indexById = (devices: DeviceMeta[]) => new Map(devices.map((d) => [d.id, d]));

// Jump hosts one device may use: neither itself nor any device that already
// tunnels through it.
export function jumpHostOptions(devices: DeviceMeta[], formId: string): DeviceMeta[] {
  const byId = indexById(devices);
  return devices.filter((d) => d.id !== formId && !jumpChain(d.id, byId).includes(formId));
}

// Jump hosts for a bulk edit: outside the selection, and not tunnelling through it.
export function bulkJumpHostOptions(devices: DeviceMeta[], selected: string[]): DeviceMeta[] {
  const byId = indexById(devices);
  const sel = new Set(selected);
  return devices.filter((d) => !sel.has(d.id) && !jumpChain(d.id, byId).some((x) => sel.has(x)));
}

export function isInteractive(d: DeviceMeta, profiles: AuthProfileMeta[] | undefined): boolean {
  return Boolean(profiles?.some((p) => p.name === d.auth && p.backend === 'prompt'));
}

export function splitLaunchable(devices: DeviceMeta[], profiles: AuthProfileMeta[] | undefined) {
  const interactive = devices.filter((d) => isInteractive(d, profiles));
  const launchable = devices.filter((d) => !isInteractive(d, profiles));
  return { launchable, interactive };
}

export function skippedDescription(ids: string[]): string {
  if (ids.length === 1) return `${ids[0]} needs interactive sign-in — open it on its own.`;
  const more = ids.length > 3 ? ` and ${ids.length - 3} more` : '';
  return `${ids.length} devices need interactive sign-in (${ids.slice(0, 3).join(', ')}${more}) — open them individually.`;
}

export const devicesWord = (n: number) => (n === 1 ? 'device' : 'devices');

export function hostLabel(d: Pick<DeviceMeta, 'host' | 'port'>): string {
  return d.port === 22 ? d.host : `${d.host}:${d.port}`;
}

// Every prefix of every device's group path, sorted: the group picker's list.
export function groupPrefixes(devices: DeviceMeta[]): string[] {
  const out = new Set<string>();
  for (const d of devices) {
    const segs = splitPath(d.group);
    for (let i = 1; i <= segs.length; i++) out.add(segs.slice(0, i).join('/'));
  }
  return [...out].sort(compareText);
}

export function parentPath(path: string): string | null {
  const i = path.lastIndexOf('/');
  return i < 0 ? null : path.slice(0, i);
}
