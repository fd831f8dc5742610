import { describe, expect, it } from 'vitest';
import type { DeviceMeta } from '../ipc/types';
import type { TabRecord } from '../store/tabs';
import { paletteGroups, rankGroups, type AccountView } from './paletteEntries';
import { matchScore } from './ranking';

const device = (id: string, group: string | null, host = `${id}.lab`, port = 22) =>
  ({ id, host, port, vendor: 'junos', group }) as DeviceMeta;

const rec = (sessionId: string, deviceId: string, extra: Partial<TabRecord> = {}): TabRecord => ({
  sessionId,
  deviceId,
  ended: false,
  ...extra,
});

const signedOut: AccountView = { signinNeeded: true, userId: null };
const unknown: AccountView = { signinNeeded: false, userId: null };

describe('palette entries', () => {
  it('scope "all" lists navigation, devices and sessions, leaving out empty groups', () => {
    expect(paletteGroups('all', [device('r1', null)], [], unknown).map((g) => g.heading)).toEqual([
      'Navigation',
      'Devices',
    ]);
    expect(paletteGroups('sessions', [device('r1', null)], [], unknown)).toEqual([]);
  });

  it('describes a device by host:port and its group when it has one', () => {
    const [, devices] = paletteGroups('all', [device('r1', null, '10.0.0.1', 2222), device('r2', 'dc1/core')], [], unknown);
    expect(devices.entries.map((e) => [e.id, e.label, e.description, e.keywords])).toEqual([
      ['device-connect-r1', 'Connect to r1', '10.0.0.1:2222', ['10.0.0.1', 'junos']],
      ['device-connect-r2', 'Connect to r2', 'r2.lab:22 · dc1/core', ['r2.lab', 'junos', 'dc1/core']],
    ]);
  });

  it.each([
    { account: signedOut, ids: ['nav-signin'] },
    { account: { signinNeeded: false, userId: 'u-42' }, ids: ['nav-signout'] },
    { account: unknown, ids: [] },
  ])('account entries: $ids', ({ account, ids }) => {
    const nav = paletteGroups('all', [], [], account)[0].entries;
    expect(nav.map((e) => e.id).filter((id) => id === 'nav-signin' || id === 'nav-signout')).toEqual(ids);
    expect(nav.slice(0, 10).map((e) => e.id)).toEqual([
      'nav-captures',
      'nav-add-device',
      'nav-import',
      'nav-auth-profiles',
      'nav-settings',
      'nav-toggle-sidebar',
      'nav-toggle-chat',
      'nav-new-chat',
      'nav-toggle-session-info',
      'nav-refresh-inventory',
    ]);
  });

  it('lists panes too, labelled over all records, without a close entry for file transfers', () => {
    const records = [
      rec('s1', 'r1'),
      rec('p1', 'r1', { splitWith: 's1', ended: true }),
      rec('f1', 'r1', { kind: 'files' }),
    ];
    const [sessions] = paletteGroups('sessions', [], records, unknown);
    expect(sessions.entries.map((e) => [e.label, e.description])).toEqual([
      ['Focus r1', 'Switch to this tab'],
      ['Close r1', 'Disconnect and close the tab'],
      ['Focus r1 (2)', 'Session ended (read-only)'],
      ['Close r1 (2)', 'Remove the ended tab'],
      ['Focus r1 (3)', 'Switch to this tab'],
    ]);
    expect(sessions.entries[1].keywords).toEqual(['r1', 's1', 'disconnect']);
  });
});

describe('palette ranking', () => {
  // A realistic list: the whole navigation group, devices, sessions and, while
  // searching, the themes.
  const devices = [device('kb-r1', 'lab'), device('core-sw1', 'dc1/core'), device('edge-r1', null)];
  const records = [rec('s1', 'kb-r1'), rec('s2', 'core-sw1')];
  const ranked = (search: string) =>
    rankGroups(
      paletteGroups('all', devices, records, { signinNeeded: false, userId: 'u1' }, { searching: true, currentThemeId: '' }),
      search,
    ).flatMap((g) => g.entries.map((e) => e.id));

  it.each([
    // word-prefix matches beat letters scattered through a long description
    { search: 'focus kb', first: 'session-focus-s1' },
    { search: 'close core', first: 'session-close-s2' },
    { search: 'connect edge', first: 'device-connect-edge-r1' },
    { search: 'imp', first: 'nav-import' },
    // initials of the label's words
    { search: 'tsi', first: 'nav-toggle-session-info' },
    { search: 'nord', first: 'theme-nord' },
    { search: 'local shell', first: 'nav-local-shell' },
    { search: 'settings', first: 'nav-settings' },
  ])('"$search" ranks $first first', ({ search, first }) => {
    expect(ranked(search)[0]).toBe(first);
  });

  it('keeps scattered matches, but below every word match', () => {
    const ids = ranked('focus kb');
    // "Import connections..." holds f, o, c, u, s and k, b in order, nothing more
    expect(ids).toContain('nav-import');
    expect(ids.indexOf('nav-import')).toBeGreaterThan(ids.indexOf('session-focus-s1'));
    expect(matchScore('Import connections...', 'bulk securecrt', 'focus')).toBeLessThan(
      matchScore('Toggle sidebar', 'focus on the devices', 'focus'),
    );
  });

  it('every typed word must match; an empty search keeps the order', () => {
    expect(ranked('focus zzz')).toEqual([]);
    const all = paletteGroups('all', devices, records, { signinNeeded: false, userId: null });
    expect(rankGroups(all, '  ')).toBe(all);
  });

  it('lists themes only while searching', () => {
    const idle = paletteGroups('all', devices, records, { signinNeeded: false, userId: null });
    expect(idle.map((g) => g.heading)).toEqual(['Navigation', 'Devices', 'Sessions']);
  });
});
