import { describe, expect, it } from 'vitest';
import { fakeDevice } from '../bridge/fake/fixtures';
import type { DeviceMeta } from '../ipc/types';
import * as T from './tree';

const dev = fakeDevice;

// The tree as indented lines: "Lab/" for a group, the id for a device.
function outline(node: T.GroupNode, depth = 0): string[] {
  return node.children.flatMap((c) =>
    c.kind === 'group'
      ? [`${'  '.repeat(depth)}${c.name}/${c.children.length ? '' : ' (empty)'}`, ...outline(c, depth + 1)]
      : [`${'  '.repeat(depth)}${c.device.id}`],
  );
}

describe('building the tree', () => {
  it.each([
    {
      name: 'nested groups come from the path, stored empty groups appear',
      devices: [dev('core1', { group: 'Lab/Core' })],
      groups: ['Lab/Empty'],
      want: ['Lab/', '  Core/', '    core1', '  Empty/ (empty)'],
    },
    {
      name: 'ids sort in locale order with numbers, groups before devices at every level',
      devices: [dev('r9', { group: 'a' }), dev('r10', { group: 'a' }), dev('z'), dev('sub1', { group: 'a/b' })],
      groups: [],
      want: ['a/', '  b/', '    sub1', '  r9', '  r10', 'z'],
    },
    {
      name: 'blank groups and empty segments are dropped',
      devices: [dev('x', { group: '  ' }), dev('y', { group: '/dc1//core/' })],
      groups: ['', 'dc1/core'],
      want: ['dc1/', '  core/', '    y', 'x'],
    },
  ])('$name', ({ devices, groups, want }) => {
    expect(outline(T.buildTree(devices, groups))).toEqual(want);
  });

  it.each([
    { query: 'LAB', ids: ['a', 'b'] },
    { query: ' 10.1 ', ids: ['c'] },
    { query: 'core', ids: ['b'] },
    { query: '', ids: ['a', 'b', 'c'] },
  ])('search "$query" matches id, host or group', ({ query, ids }) => {
    const all = [dev('a'), dev('b', { group: 'Core' }), dev('c', { host: '10.10.1.1' })];
    expect(all.filter((d) => T.matchesSearch(d, query)).map((d) => d.id)).toEqual(ids);
  });
});

describe('selecting rows', () => {
  // g1: a b, g2: c d, then e at the top level.
  const tree = T.buildTree([
    dev('a', { group: 'g1' }),
    dev('b', { group: 'g1' }),
    dev('c', { group: 'g2' }),
    dev('d', { group: 'g2' }),
    dev('e'),
  ]);
  const all = T.visibleOrder(tree, {});
  const sel = (ids: string[], anchor: string | null): T.DeviceSelection => ({ ids: new Set(ids), anchor });

  it('the visible order skips collapsed groups', () => {
    expect(all).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(T.visibleOrder(tree, { g1: true })).toEqual(['c', 'd', 'e']);
  });

  it('the keyboard rows list groups too, each with the group row above it, and skip collapsed ones', () => {
    const rows = (collapsed: Record<string, true>) => T.treeRows(tree, collapsed).map((r) => `${r.key}<${r.parent ?? ''}`);
    expect(rows({})).toEqual(['g:g1<', 'd:a<g:g1', 'd:b<g:g1', 'g:g2<', 'd:c<g:g2', 'd:d<g:g2', 'd:e<']);
    expect(rows({ g1: true })).toEqual(['g:g1<', 'g:g2<', 'd:c<g:g2', 'd:d<g:g2', 'd:e<']);
    // The drawn rows are the same, each indented by its depth.
    expect(T.treeRows(tree, {}).map((r) => `${r.key}@${r.depth}`)).toEqual(['g:g1@0', 'd:a@1', 'd:b@1', 'g:g2@0', 'd:c@1', 'd:d@1', 'd:e@0']);
  });

  it.each([
    { name: 'plain click selects one and anchors', start: sel(['a', 'c'], 'a'), id: 'd', mods: {}, ids: ['d'], anchor: 'd' },
    { name: 'shift-click selects the range downwards', start: sel(['b'], 'b'), id: 'd', mods: { shift: true }, ids: ['b', 'c', 'd'], anchor: 'b' },
    { name: 'shift-click selects the range upwards', start: sel(['d'], 'd'), id: 'a', mods: { shift: true }, ids: ['a', 'b', 'c', 'd'], anchor: 'd' },
    { name: 'shift-click without anchor is a plain click', start: sel([], null), id: 'c', mods: { shift: true }, ids: ['c'], anchor: 'c' },
    { name: 'ctrl-click adds and anchors', start: sel(['a'], 'a'), id: 'c', mods: { toggle: true }, ids: ['a', 'c'], anchor: 'c' },
    { name: 'ctrl-click removes', start: sel(['a', 'c'], 'a'), id: 'a', mods: { toggle: true }, ids: ['c'], anchor: 'a' },
  ])('$name', ({ start, id, mods, ids, anchor }) => {
    const next = T.clickSelect(start, id, mods, all);
    expect([...next.ids].sort()).toEqual(ids);
    expect(next.anchor).toBe(anchor);
  });

  it('shift-click after the anchor’s group was collapsed selects only the clicked row', () => {
    const visible = T.visibleOrder(tree, { g1: true });
    const next = T.clickSelect(sel(['a'], 'a'), 'd', { shift: true }, visible);
    expect([...next.ids]).toEqual(['d']);
  });

  it('the effective selection drops devices hidden in collapsed groups, in row order', () => {
    const visible = T.visibleOrder(tree, { g1: true });
    expect(T.effectiveSelection(sel(['e', 'a', 'c'], 'a'), visible)).toEqual(['c', 'e']);
  });
});

describe('jump hosts', () => {
  // c → b → a; loop1 ↔ loop2 is a loop the file should never hold but might.
  const devices = [
    dev('a'),
    dev('b', { jump_via: 'a' }),
    dev('c', { jump_via: 'b' }),
    dev('d'),
    dev('loop1', { jump_via: 'loop2' }),
    dev('loop2', { jump_via: 'loop1' }),
  ];
  const byId = new Map(devices.map((d) => [d.id, d]));
  const ids = (list: DeviceMeta[]) => list.map((d) => d.id);

  it.each([
    { id: 'c', chain: ['c', 'b', 'a'] },
    { id: 'loop1', chain: ['loop1', 'loop2'] },
    { id: 'gone', chain: ['gone'] },
  ])('the chain of $id', ({ id, chain }) => {
    expect(T.jumpChain(id, byId)).toEqual(chain);
  });

  it('a long chain stops after eight entries', () => {
    const line = Array.from({ length: 12 }, (_, i) => dev(`n${i}`, { jump_via: i < 11 ? `n${i + 1}` : null }));
    expect(T.jumpChain('n0', new Map(line.map((d) => [d.id, d])))).toHaveLength(8);
  });

  it.each([
    { name: 'a device editing itself excludes itself and what jumps through it', form: 'a', want: ['d', 'loop1', 'loop2'] },
    { name: 'the middle of a chain excludes the devices behind it only', form: 'b', want: ['a', 'd', 'loop1', 'loop2'] },
    { name: 'a loop excludes both of its members', form: 'loop1', want: ['a', 'b', 'c', 'd'] },
    { name: 'a new id excludes nothing', form: 'new', want: ['a', 'b', 'c', 'd', 'loop1', 'loop2'] },
  ])('$name', ({ form, want }) => {
    expect(ids(T.jumpHostOptions(devices, form))).toEqual(want);
  });

  it('a bulk edit offers no selected device nor one that jumps through the selection', () => {
    expect(ids(T.bulkJumpHostOptions(devices, ['a', 'd']))).toEqual(['loop1', 'loop2']);
    expect(ids(T.bulkJumpHostOptions(devices, ['b', 'loop2']))).toEqual(['a', 'd']);
  });
});

describe('launching', () => {
  const profiles = [
    { name: 'lab', username: 'u', backend: 'keyring', key_path: null },
    { name: 'mfa', username: 'u', backend: 'prompt', key_path: null },
  ];

  it('devices on a prompt profile are skipped; without profiles all launch', () => {
    const list = [dev('a'), dev('b', { auth: 'mfa' }), dev('c'), dev('d', { auth: 'mfa' })];
    const split = T.splitLaunchable(list, profiles);
    expect(split.launchable.map((d) => d.id)).toEqual(['a', 'c']);
    expect(split.interactive.map((d) => d.id)).toEqual(['b', 'd']);
    expect(T.splitLaunchable(list, undefined).launchable).toHaveLength(4);
  });

  it.each([
    { ids: ['x'], text: 'x needs interactive sign-in — open it on its own.' },
    { ids: ['x', 'y'], text: '2 devices need interactive sign-in (x, y) — open them individually.' },
    {
      ids: ['a', 'b', 'c', 'd', 'e'],
      text: '5 devices need interactive sign-in (a, b, c and 2 more) — open them individually.',
    },
  ])('skipped toast for $ids.length', ({ ids, text }) => {
    expect(T.skippedDescription(ids)).toBe(text);
  });
});

it.each([
  { host: 'h', port: 22, label: 'h' },
  { host: 'h', port: 2222, label: 'h:2222' },
])('host label on port $port', ({ host, port, label }) => {
  expect(T.hostLabel({ host, port })).toBe(label);
});

it('group prefixes list every level of every device group once, sorted', () => {
  expect(T.groupPrefixes([dev('a', { group: 'Lab/Core' }), dev('b', { group: 'Lab' }), dev('c', { group: 'DC//x' })])).toEqual([
    'DC',
    'DC/x',
    'Lab',
    'Lab/Core',
  ]);
});
