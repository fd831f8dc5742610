import { describe, expect, it } from 'vitest';
import * as T from './tabs';
import type { PaneNode, TabRecord, TabsState } from './tabs';

const leaf = (sessionId: string): PaneNode => ({ type: 'leaf', sessionId });
const split = (dir: 'row' | 'col', ...children: PaneNode[]): PaneNode => ({ type: 'split', dir, children });

function tabs(...ids: string[]): TabsState {
  return ids.reduce((s, id) => T.addSession(s, id, `dev-${id}`), T.emptyTabs);
}

// One host "h" split into h | p1, plus the top-level tab "x".
function hostWithPane(): TabsState {
  let s = tabs('h', 'x');
  s = T.splitPaneWith(s, 'p1', 'dev-p1', 'h', 'row');
  return s;
}

const ids = (s: TabsState) => s.sessions.map((r) => r.sessionId);
const layoutOf = (s: TabsState, id: string) => T.find(s, id)?.layout;

describe('removing tabs', () => {
  it.each([
    { name: 'the active middle tab activates its right neighbour', active: 'b', remove: 'b', next: 'c' },
    { name: 'the active last tab activates the one to its left', active: 'c', remove: 'c', next: 'b' },
    { name: 'an inactive tab leaves the active one', active: 'a', remove: 'b', next: 'a' },
  ])('$name', ({ active, remove, next }) => {
    const s = T.removeSession(T.setActiveTab(tabs('a', 'b', 'c'), active), remove);
    expect(s.activeTabId).toBe(next);
    expect(ids(s)).not.toContain(remove);
  });

  // Whatever closes, nothing keyed by its id stays behind.
  it.each([
    { name: 'a plain tab', build: () => tabs('a', 'b'), remove: 'a', gone: ['a'] },
    { name: 'a host with its pane', build: () => T.setActivePane(hostWithPane(), 'p1'), remove: 'h', gone: ['h', 'p1'] },
    { name: 'a pane of a split', build: () => T.setActivePane(hostWithPane(), 'p1'), remove: 'p1', gone: ['p1'] },
    {
      name: 'an API tab whose queued request never showed',
      build: () => T.launchApiRequest(tabs('a'), 'ctl', 'ctl', { path: '/x' }),
      remove: null,
      gone: [],
    },
  ])('closing $name leaves no entry keyed by it', ({ build, remove, gone }) => {
    const before = build();
    const id = remove ?? before.activeTabId!;
    const s = T.removeSession(before, id);
    const keys = [...Object.keys(s.lastPaneByTab), ...Object.values(s.lastPaneByTab), ...Object.keys(s.pendingApiLoad)];
    for (const g of [id, ...gone]) {
      expect(ids(s)).not.toContain(g);
      expect(keys).not.toContain(g);
      expect([s.activeTabId, s.activePaneId]).not.toContain(g);
    }
  });

  it('removing the only tab leaves no active tab', () => {
    const s = T.removeSession(tabs('a'), 'a');
    expect(s).toMatchObject({ sessions: [], activeTabId: null, activePaneId: null });
  });

  it('removing the host tab removes its panes too', () => {
    const s = T.removeSession(hostWithPane(), 'h');
    expect(ids(s)).toEqual(['x']);
    expect(s.lastPaneByTab).not.toHaveProperty('h');
  });

  it('closing one of two panes leaves the host with a one-child split', () => {
    const s = T.removeSession(hostWithPane(), 'p1');
    expect(layoutOf(s, 'h')).toEqual(split('row', leaf('h')));
    // The removed pane had the focus: it moves to its neighbour.
    expect(T.focusedPaneId(s)).toBe('h');
    expect(s.lastPaneByTab.h).toBe('h');
    expect(s.activeTabId).toBe('h');
  });

  it('an unknown id changes nothing', () => {
    const s = tabs('a');
    expect(T.removeSession(s, 'nope')).toBe(s);
  });
});

describe('splitting', () => {
  it('a row split beside a pane in a row split adds a third child', () => {
    let s = hostWithPane();
    s = T.splitPaneWith(s, 'p2', 'd', 'p1', 'row');
    expect(layoutOf(s, 'h')).toEqual(split('row', leaf('h'), leaf('p1'), leaf('p2')));
    expect(T.find(s, 'p2')?.splitWith).toBe('h');
    expect(s).toMatchObject({ activeTabId: 'h', activePaneId: 'p2' });
    expect(s.lastPaneByTab.h).toBe('p2');
  });

  it('a col split there nests a new col split in the pane’s place', () => {
    const s = T.splitPaneWith(hostWithPane(), 'p2', 'd', 'p1', 'col');
    expect(layoutOf(s, 'h')).toEqual(split('row', leaf('h'), split('col', leaf('p1'), leaf('p2'))));
  });

  it.each([
    { kind: 'api' as const },
    { kind: 'pcap' as const },
    { kind: 'files' as const },
  ])('beside a pane of a $kind tab opens a tab of its own', ({ kind }) => {
    let s = T.emptyTabs;
    if (kind === 'api') s = T.openApiTab(s, 'unifi', 'UniFi', 't');
    if (kind === 'pcap') s = T.openPcapTab(s, 't', 'capture');
    if (kind === 'files') s = T.openFilesTab(s, 't', 'r1');
    s = T.splitPaneWith(s, 'n', 'r2', 't', 'row');
    expect(T.find(s, 'n')?.splitWith).toBeUndefined();
    expect(layoutOf(s, 't')).toBeUndefined();
    expect(s.activeTabId).toBe('n');
  });

  it('keeps agentDeviceId only when it differs', () => {
    let s = T.addSession(T.emptyTabs, 'a', 'r1', 'r1');
    s = T.addSession(s, 'b', 'console-usb0', 'usb0');
    expect(T.find(s, 'a')).not.toHaveProperty('agentDeviceId');
    expect(T.find(s, 'b')?.agentDeviceId).toBe('usb0');
  });
});

describe('moving tabs into and out of panes', () => {
  it('dropping on the left zone of a pane in a col split wraps it in a row with the dragged tab first', () => {
    let s = tabs('h', 'd');
    s = T.splitPaneWith(s, 'p', 'dev', 'h', 'col');
    s = T.movePaneInto(s, 'd', 'p', 'row', true);
    expect(layoutOf(s, 'h')).toEqual(split('col', leaf('h'), split('row', leaf('d'), leaf('p'))));
    expect(T.find(s, 'd')?.splitWith).toBe('h');
  });

  it('moves a split tab with all its panes and keeps the focus on the dragged tab', () => {
    let s = tabs('h', 'd');
    s = T.splitPaneWith(s, 'dp', 'dev', 'd', 'row'); // d is active, split with dp
    s = T.setActiveTab(s, 'd');
    s = T.movePaneInto(s, 'd', 'h', 'col', false);
    expect(layoutOf(s, 'h')).toEqual(split('col', leaf('h'), split('row', leaf('d'), leaf('dp'))));
    expect(T.find(s, 'dp')?.splitWith).toBe('h');
    expect(T.find(s, 'd')?.layout).toBeUndefined();
    expect(s).toMatchObject({ activeTabId: 'h', activePaneId: 'd' });
    expect(T.topLevel(s.sessions).map((r) => r.sessionId)).toEqual(['h']);
  });

  it.each([
    { name: 'onto itself', drag: 'h', target: 'h' },
    { name: 'onto a pane of its own tab', drag: 'h', target: 'p1' },
    { name: 'a pane instead of a tab', drag: 'p1', target: 'x' },
    { name: 'onto a missing pane', drag: 'x', target: 'nope' },
  ])('does nothing when dragging $name', ({ drag, target }) => {
    const s = hostWithPane();
    expect(T.movePaneInto(s, drag, target, 'row', false)).toBe(s);
  });

  it('moving a focused pane out makes it an active tab of its own and refocuses the host', () => {
    const s = T.movePaneOut(hostWithPane(), 'p1');
    expect(T.find(s, 'p1')?.splitWith).toBeUndefined();
    expect(layoutOf(s, 'h')).toEqual(split('row', leaf('h')));
    expect(s).toMatchObject({ activeTabId: 'p1', activePaneId: 'p1' });
    expect(s.lastPaneByTab.h).toBe('h');
    expect(ids(s)).toEqual(['h', 'x', 'p1']);
  });
});

describe('reconnecting', () => {
  it('a pane keeps its place in the tree and the focus under its new id', () => {
    let s = T.splitPaneWith(hostWithPane(), 'p2', 'd', 'p1', 'col');
    s = T.markSessionEnded(s, 'p1');
    s = T.setActivePane(s, 'p1');
    const r = T.reconnectSession(s, 'p1', 'p1b');
    expect(layoutOf(r, 'h')).toEqual(split('row', leaf('h'), split('col', leaf('p1b'), leaf('p2'))));
    expect(T.find(r, 'p1b')).toMatchObject({ ended: false, splitWith: 'h' });
    expect(T.focusedPaneId(r)).toBe('p1b');
    expect(r.lastPaneByTab.h).toBe('p1b');
  });

  it('a host renames its panes’ links', () => {
    const r = T.reconnectSession(hostWithPane(), 'h', 'h2');
    expect(T.find(r, 'p1')?.splitWith).toBe('h2');
    expect(layoutOf(r, 'h2')).toEqual(split('row', leaf('h2'), leaf('p1')));
    expect(r.activeTabId).toBe('h2');
    expect(r.lastPaneByTab).toEqual({ h2: 'p1' });
  });
});

describe('opening tabs', () => {
  it('openApiTab twice for one API session yields one tab', () => {
    let s = T.openApiTab(T.emptyTabs, 'unifi', 'UniFi');
    s = T.addSession(s, 'a', 'r1');
    s = T.openApiTab(s, 'unifi', 'UniFi');
    expect(s.sessions.filter((r) => r.kind === 'api')).toHaveLength(1);
    expect(s.activeTabId).toMatch(/^api:unifi:[0-9a-f-]{36}$/);
  });

  it('openFilesTab twice for one device yields two tabs', () => {
    let s = T.openFilesTab(T.emptyTabs, 'f1', 'r1');
    s = T.openFilesTab(s, 'f2', 'r1');
    expect(s.sessions.filter((r) => r.kind === 'files').map((r) => r.sessionId)).toEqual(['f1', 'f2']);
  });

  it('launchApiRequest records the request under the tab until consumed', () => {
    let s = T.launchApiRequest(T.emptyTabs, 'nb', 'NetBox', { path: '/api/' });
    const tab = s.activeTabId!;
    expect(s.pendingApiLoad).toEqual({ [tab]: { path: '/api/' } });
    s = T.consumeApiLoad(s, tab);
    expect(s.pendingApiLoad).toEqual({});
  });
});

describe('labels and order', () => {
  const rec = (sessionId: string, deviceId: string, customLabel?: string | null): TabRecord => ({
    sessionId,
    deviceId,
    ended: false,
    customLabel,
  });

  it('numbers repeated devices from the second on, custom labels win', () => {
    const labels = T.tabLabels([rec('1', 'r1'), rec('2', 'r2'), rec('3', 'r1'), rec('4', 'r1', 'core'), rec('5', 'r1', '')]);
    expect([...labels.values()]).toEqual(['r1', 'r2', 'r1 (2)', 'core', 'r1 (4)']);
  });

  it('a tab keeps its label for its life: closing one of four renumbers none of the others', () => {
    let s = T.emptyTabs;
    for (const id of ['a', 'b', 'c', 'd']) s = T.addSession(s, id, 'core-sw1');
    s = T.splitPaneWith(s, 'p', 'core-sw1', 'a', 'row');
    const before = T.tabLabels(s.sessions);
    expect([...before.values()]).toEqual(['core-sw1', 'core-sw1 (2)', 'core-sw1 (3)', 'core-sw1 (4)', 'core-sw1 (5)']);

    s = T.removeSession(s, 'b');
    const after = T.tabLabels(s.sessions);
    for (const id of ['a', 'c', 'd', 'p']) expect(after.get(id)).toBe(before.get(id));
    // The tab strip, over the top-level tabs only, and the approval dialog say the same.
    expect(T.tabLabels(T.topLevel(s.sessions)).get('d')).toBe('core-sw1 (4)');
    expect(T.labelOfSession(s.sessions, 'd')).toEqual({ label: 'core-sw1 (4)', resolved: true });
    // A reconnect keeps the label; a new session takes the lowest number free.
    s = T.reconnectSession(s, 'c', 'c2');
    expect(T.tabLabels(s.sessions).get('c2')).toBe('core-sw1 (3)');
    s = T.addSession(s, 'e', 'core-sw1');
    expect(T.tabLabels(s.sessions).get('e')).toBe('core-sw1 (2)');
    // Renamed onto a device with tabs of its own: numbers stay distinct.
    s = T.addSession(s, 'x', 'edge');
    s = T.renameDevice(s, 'edge', 'core-sw1');
    const renamed = T.tabLabels(s.sessions);
    expect(new Set(renamed.values()).size).toBe(renamed.size);
    expect(renamed.get('x')).toBe('core-sw1 (6)');
  });

  it('sorts by label with numbers by value, ignoring case and accents, stable for equal labels', () => {
    let s = T.emptyTabs;
    for (const [id, dev] of [['a', 'r10'], ['b', 'R2'], ['c', 'édge'], ['d', 'edge'], ['e', 'r2']]) {
      s = T.addSession(s, id, dev);
    }
    const sorted = T.sortSessionsByLabel(s);
    expect(sorted.sessions.map((r) => r.deviceId)).toEqual(['édge', 'edge', 'R2', 'r2', 'r10']);
  });

  it('moveSession puts the record where the target was', () => {
    expect(ids(T.moveSession(tabs('a', 'b', 'c'), 'a', 'c'))).toEqual(['b', 'c', 'a']);
    expect(ids(T.moveSession(tabs('a', 'b', 'c'), 'c', 'a'))).toEqual(['c', 'a', 'b']);
  });

  it('labelOfSession marks unknown ids as not resolved', () => {
    expect(T.labelOfSession([rec('1', 'r1')], 'zzz')).toEqual({ label: 'zzz', resolved: false });
  });

  it('setSessionLabel treats an empty label as the default', () => {
    const s = T.setSessionLabel(tabs('a'), 'a', '');
    expect(T.find(s, 'a')?.customLabel).toBeNull();
  });
});

describe('focus', () => {
  it('returning to a split tab focuses the pane that had the focus last', () => {
    let s = hostWithPane(); // focus on p1
    s = T.setActiveTab(s, 'x');
    expect(T.focusedPaneId(s)).toBe('x');
    s = T.setActiveTab(s, 'h');
    expect(s.activePaneId).toBe('p1');
  });

  it('setActivePane ignores panes of other tabs', () => {
    const s = T.setActiveTab(hostWithPane(), 'x');
    expect(T.setActivePane(s, 'p1')).toBe(s);
  });

  it('activating a pane record shows its host with that pane focused', () => {
    let s = T.setActiveTab(hostWithPane(), 'x');
    s = T.setActivePane(T.setActiveTab(s, 'h'), 'h');
    s = T.setActiveTab(T.setActiveTab(s, 'x'), 'p1');
    expect(s).toMatchObject({ activeTabId: 'h', activePaneId: 'p1' });
  });

  it('with no active tab there is no focused pane', () => {
    expect(T.focusedPaneId(T.emptyTabs)).toBeNull();
  });
});

describe('renaming a device', () => {
  it('renames its terminal, pane and file-transfer records and agent targets, not shells or captures', () => {
    let s = T.addSession(T.emptyTabs, 'a', 'edge', 'core');
    s = T.addSession(s, 'b', 'core', 'edge');
    s = T.splitPaneWith(s, 'p', 'edge', 'a', 'row');
    s = T.openFilesTab(s, 'f', 'edge');
    s = T.openShellTab(s, 'sh', 'edge');
    s = T.openPcapTab(s, 'cap', 'edge');
    const renamed = T.renameDevice(s, 'edge', 'edge2');
    expect(renamed.sessions.map((r) => [r.sessionId, r.deviceId, r.agentDeviceId])).toEqual([
      ['a', 'edge2', 'core'],
      ['b', 'core', 'edge2'],
      ['p', 'edge2', undefined],
      ['f', 'edge2', undefined],
      ['sh', 'edge', undefined],
      ['cap', 'edge', undefined],
    ]);
    // The agent target equal to the device is not kept twice.
    expect(T.renameDevice(T.addSession(T.emptyTabs, 'a', 'x', 'y'), 'y', 'x').sessions[0]).toEqual({ sessionId: 'a', deviceId: 'x', ended: false, ordinal: 1 });
  });

  it('leaves the state as it is when no record names the device', () => {
    const s = T.addSession(T.emptyTabs, 'a', 'edge');
    expect(T.renameDevice(s, 'core', 'core2')).toBe(s);
    expect(T.renameDevice(s, 'edge', 'edge')).toBe(s);
  });
});
