import { describe, expect, it } from 'vitest';
import type { KeyValueStorage } from '../lib/storage';
import * as P from './preferences';

function memory(initial: Record<string, string> = {}): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const load = (stored: unknown) =>
  P.loadPreferences(memory({ 'corvane.preferences': typeof stored === 'string' ? stored : JSON.stringify(stored) }));

const bar = (id: string, name = id, buttons: unknown[] = []) => ({ id, name, buttons });
const button = (id: string, label: string, extra: Record<string, unknown> = {}) => ({ id, label, value: 'show run\\n', ...extra });

describe('loading repairs each field by its own rule', () => {
  it.each([
    { field: 'terminalFontSize', stored: 40, loaded: 32 },
    { field: 'terminalFontSize', stored: 7.6, loaded: 8 },
    { field: 'terminalFontSize', stored: '14', loaded: null },
    { field: 'chatFontSize', stored: 9, loaded: 10 },
    { field: 'chatFontSize', stored: 30.4, loaded: 24 },
    { field: 'terminalFontFamily', stored: ' '.repeat(200), loaded: null },
    { field: 'terminalFontFamily', stored: `  ${'x'.repeat(159)} Mono`, loaded: 'x'.repeat(159) },
    { field: 'themeId', stored: 'no-such-theme', loaded: 'no-such-theme' },
    { field: 'themeId', stored: 3, loaded: null },
    { field: 'sidebarWidth', stored: 'wide', loaded: null },
    { field: 'chatPanelOpen', stored: 'yes', loaded: null },
    { field: 'showButtonBar', stored: 'true', loaded: false },
    { field: 'warnOnSessionClose', stored: 0, loaded: true },
    { field: 'notifyOnUnfocusedComplete', stored: false, loaded: false },
    { field: 'collapsedGroups', stored: { a: true, b: 1, c: 'true' }, loaded: { a: true } },
  ])('$field: $stored → $loaded', ({ field, stored, loaded }) => {
    expect(load({ [field]: stored })[field as keyof P.Preferences]).toEqual(loaded);
  });

  it('one bad field keeps the others', () => {
    const p = load({ terminalFontSize: 'big', themeId: 'nord', showBroadcastBar: true });
    expect(p).toMatchObject({ terminalFontSize: null, themeId: 'nord', showBroadcastBar: true });
  });

  it.each([
    { name: 'text that is not JSON', text: '{not json' },
    { name: 'a JSON list', text: '[1,2]' },
    { name: 'an empty text', text: '' },
  ])('$name gives the fresh record', ({ text }) => {
    const p = P.loadPreferences(memory({ 'corvane.preferences': text }));
    expect({ ...p, buttonBars: [], activeButtonBarId: '' }).toEqual({
      ...P.freshPreferences(),
      buttonBars: [],
      activeButtonBarId: '',
    });
    expect(p.buttonBars).toHaveLength(1);
    expect(p.buttonBars[0]).toMatchObject({ name: 'Default', buttons: [] });
  });

  it('without local storage the fresh record is used', () => {
    expect(P.loadPreferences(null).warnOnSessionClose).toBe(true);
  });

  it('keeps at most 12 bars and skips bars without an id', () => {
    const bars = [bar(''), ...Array.from({ length: 13 }, (_, i) => bar(`b${i}`))];
    const p = load({ buttonBars: bars });
    expect(p.buttonBars.map((b) => b.id)).toEqual(Array.from({ length: 12 }, (_, i) => `b${i}`));
  });

  it('falls back to the older flat button list when no bar survives', () => {
    const p = load({ buttonBars: [bar('')], buttonBarButtons: [button('1', 'a'), button('2', 'b'), 'junk'] });
    expect(p.buttonBars).toHaveLength(1);
    expect(p.buttonBars[0].name).toBe('Default');
    expect(p.buttonBars[0].buttons.map((b) => b.label)).toEqual(['a', 'b']);
    expect(p.activeButtonBarId).toBe(p.buttonBars[0].id);
  });

  it('cleans buttons: blank labels, colours, targets, lengths', () => {
    const p = load({
      buttonBars: [
        bar('b', '  Ops  ', [
          button('1', '   '),
          button('2', 'up', { color: '#ABCDEF', target: 'agent' }),
          button('3', 'bad', { color: 'pink', target: 'terminal' }),
          button('4', 'L'.repeat(60), { value: 'v'.repeat(2000), color: 'amber' }),
          { id: 5, label: 'x', value: 'y' },
        ]),
      ],
    });
    const [b] = p.buttonBars;
    expect(b.name).toBe('Ops');
    expect(b.buttons).toEqual([
      { id: '2', label: 'up', value: 'show run\\n', color: '#abcdef', target: 'agent' },
      { id: '3', label: 'bad', value: 'show run\\n' },
      { id: '4', label: 'L'.repeat(48), value: 'v'.repeat(1024), color: 'amber' },
    ]);
  });

  it('activeButtonBarId naming no bar falls back to the first', () => {
    const p = load({ buttonBars: [bar('a'), bar('b')], activeButtonBarId: 'zzz' });
    expect(p.activeButtonBarId).toBe('a');
  });

  it('keeps the last 16 chat labels, cleaned', () => {
    const labels = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`c${i}`, ` label ${i} `]));
    const p = load({ chatLabelsById: { ...labels, junk: 4, empty: '   ' } });
    expect(Object.keys(p.chatLabelsById)).toEqual(Array.from({ length: 16 }, (_, i) => `c${i + 4}`));
    expect(p.chatLabelsById.c19).toBe('label 19');
  });
});

describe('changes', () => {
  const three = () => load({ buttonBars: [bar('a'), bar('b'), bar('c')], activeButtonBarId: 'a' });

  it('removeBar on the only bar changes nothing', () => {
    const p = load({ buttonBars: [bar('a')] });
    expect(P.removeBar(p, 'a')).toBe(p);
  });

  it('removing the active last bar activates the one before it', () => {
    const p = P.removeBar(P.setActiveBar(three(), 'c'), 'c');
    expect(p.activeButtonBarId).toBe('b');
  });

  it('removing the active middle bar activates the one now at its place', () => {
    const p = P.removeBar(P.setActiveBar(three(), 'b'), 'b');
    expect(p.activeButtonBarId).toBe('c');
  });

  it.each([
    { from: 'a', step: -1, to: 'c' },
    { from: 'c', step: 1, to: 'a' },
    { from: 'a', step: 4, to: 'b' },
  ])('cycleBar($step) from $from activates $to', ({ from, step, to }) => {
    expect(P.cycleBar(P.setActiveBar(three(), from), step).activeButtonBarId).toBe(to);
  });

  it('addBar refuses a thirteenth bar and names empty bars "Default"', () => {
    let p = load({ buttonBars: Array.from({ length: 11 }, (_, i) => bar(`b${i}`)) });
    p = P.addBar(p, '   ', 'new');
    expect(p.buttonBars.at(-1)).toEqual({ id: 'new', name: 'Default', buttons: [] });
    expect(p.activeButtonBarId).toBe('new');
    expect(P.addBar(p, 'more')).toBe(p);
  });

  it('renameBar keeps the name when the new one is empty', () => {
    const p = three();
    expect(P.renameBar(p, 'a', '   ')).toBe(p);
    expect(P.renameBar(p, 'a', ' Core ').buttonBars[0].name).toBe('Core');
  });

  it('addButton refuses at 50 buttons and cleans what it adds', () => {
    let p = three();
    for (let i = 0; i < 50; i++) p = P.addButton(p, { label: `b${i}`, value: 'x' });
    expect(P.addButton(p, { label: 'one more', value: 'x' })).toBe(p);
    const q = P.addButton(three(), { label: 'ping', value: 'ping 1.1.1.1\\n', color: '#FF0000', target: 'terminal' }, 'id1');
    expect(q.buttonBars[0].buttons).toEqual([{ id: 'id1', label: 'ping', value: 'ping 1.1.1.1\\n', color: '#ff0000' }]);
  });

  it('updateButton sets or removes colour and target', () => {
    let p = P.addButton(three(), { label: 'a', value: 'x', color: 'red', target: 'agent' }, 'id1');
    p = P.updateButton(p, 'id1', { label: 'b', value: 'y' });
    expect(p.buttonBars[0].buttons[0]).toEqual({ id: 'id1', label: 'b', value: 'y' });
  });

  it('expanding a group three levels deep expands its collapsed ancestors', () => {
    let p = load({ collapsedGroups: { dc1: true, 'dc1/row2/rack7': true, other: true } });
    p = P.expandGroups(p, ['dc1/row2/rack7']);
    expect(p.collapsedGroups).toEqual({ other: true });
  });

  it('expanding groups that are all open returns the same record', () => {
    const p = load({ collapsedGroups: { other: true } });
    expect(P.expandGroups(p, ['dc1//core'])).toBe(p);
  });

  it.each([
    { set: 40, got: 32 },
    { set: Number.NaN, got: 13 },
    { set: null, got: null },
  ])('setTerminalFontSize($set) gives $got', ({ set, got }) => {
    expect(P.setTerminalFontSize(P.freshPreferences(), set).terminalFontSize).toBe(got);
  });

  it('withChatLabel puts the newest label last, so the cut keeps it', () => {
    const labels = Object.fromEntries(Array.from({ length: 16 }, (_, i) => [`c${i}`, `l${i}`]));
    const next = P.withChatLabel(labels, 'c0', 'renamed');
    expect(Object.keys(next)).toHaveLength(16);
    expect(Object.keys(next).at(-1)).toBe('c0');
    expect(P.withChatLabel(next, 'c0', '  ')).not.toHaveProperty('c0');
  });
});
