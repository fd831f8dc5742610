import { describe, expect, it } from 'vitest';
import type { TabRecord } from '../store/tabs';
import { activeWork, quitText } from './quit';
import { broadcastCandidates } from './BroadcastBar';

const rec = (sessionId: string, deviceId: string, extra: Partial<TabRecord> = {}): TabRecord => ({
  sessionId,
  deviceId,
  ended: false,
  ...extra,
});

describe('what holds back quitting', () => {
  const records = [
    rec('s1', 'core-sw1'),
    rec('s2', 'core-sw1'),
    rec('e1', 'edge-r1', { ended: true }),
    rec('api', 'UniFi', { kind: 'api' }),
    rec('f1', 'edge-r1', { kind: 'files' }),
  ];
  it.each([
    ['the queue cannot tell yet: the file tab counts', { ready: false, inProgressBySession: {} }, ['core-sw1', 'core-sw1 (2)', 'UniFi', 'edge-r1 (2)']],
    ['no transfers: the file tab does not count', { ready: true, inProgressBySession: { f1: 0 } }, ['core-sw1', 'core-sw1 (2)', 'UniFi']],
    ['a transfer runs', { ready: true, inProgressBySession: { f1: 2 } }, ['core-sw1', 'core-sw1 (2)', 'UniFi', 'edge-r1 (2)']],
  ])('%s', (_, transfers, expected) => {
    expect(activeWork(records, transfers)).toEqual(expected);
  });

  it('words one and many', () => {
    expect(quitText(1)).toBe('1 active session is still open. Quitting disconnects it.');
    expect(quitText(2)).toBe('2 active sessions are still open. Quitting disconnects them.');
  });
});

describe('broadcast candidates', () => {
  it('are the live SSH and serial sessions, split panes included, labelled as the tabs are', () => {
    const records = [
      rec('s1', 'core-sw1'),
      rec('p1', 'core-sw1', { splitWith: 's1' }),
      rec('c1', 'console-usb0', { customLabel: 'usb0' }),
      rec('l1', 'bash', { kind: 'local' }),
      rec('e1', 'edge-r1', { ended: true }),
      rec('f1', 'edge-r1', { kind: 'files' }),
    ];
    expect(broadcastCandidates(records)).toEqual([
      { sessionId: 's1', label: 'core-sw1' },
      { sessionId: 'p1', label: 'core-sw1 (2)' },
      { sessionId: 'c1', label: 'usb0' },
    ]);
  });
});
