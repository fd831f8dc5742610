import { describe, expect, it } from 'vitest';
import type { TabRecord } from '../store/tabs';
import { closeAllDialog, closeDecision, runsText, type TransferView } from './closing';

const rec = (sessionId: string, extra: Partial<TabRecord> = {}): TabRecord => ({
  sessionId,
  deviceId: 'core-sw1',
  ended: false,
  ...extra,
});

const transfers = (ready: boolean, counts: Record<string, number> = {}): TransferView => ({
  ready,
  inProgress: (id) => counts[id] ?? 0,
});
const idle = transfers(true);

describe('closing one tab', () => {
  it.each([
    { name: 'an API tab goes at once, even when warning', tab: rec('a', { kind: 'api' }), panes: [], action: 'remove' },
    { name: 'a capture tab closes its capture', tab: rec('c', { kind: 'pcap' }), panes: [], action: 'close-capture' },
    { name: 'an ended terminal never asks', tab: rec('t', { ended: true }), panes: [], action: 'disconnect' },
    {
      name: 'a split tab whose panes all ended does not ask',
      tab: rec('t', { ended: true }),
      panes: [rec('p', { splitWith: 't', ended: true })],
      action: 'disconnect',
    },
    { name: 'an idle file tab does not ask', tab: rec('f', { kind: 'files' }), panes: [], action: 'disconnect' },
  ])('$name', ({ tab, panes, action }) => {
    expect(closeDecision(tab, panes, true, idle).action).toBe(action);
  });

  it('a live terminal asks only while warnOnSessionClose is on', () => {
    expect(closeDecision(rec('t'), [], false, idle).action).toBe('disconnect');
    const d = closeDecision(rec('t'), [], true, idle);
    expect(d.action === 'confirm' && [d.dialog.title, runsText(d.dialog.body)]).toEqual([
      'Close session?',
      'The connection to core-sw1 is still open. Closing this tab disconnects its session.',
    ]);
  });

  it('a split tab whose host ended but a pane is live asks with the split text', () => {
    const d = closeDecision(rec('t', { ended: true }), [rec('p', { splitWith: 't' })], true, idle);
    expect(d.action).toBe('confirm');
    if (d.action !== 'confirm') return;
    expect(runsText(d.dialog.body)).toBe('Closing this tab disconnects all panes for core-sw1.');
    expect(d.dialog.body.filter((r) => r.bold).map((r) => r.text)).toEqual(['all']);
  });

  it.each([
    {
      view: transfers(true, { f: 1 }),
      text: '1 transfer is still in progress to core-sw1. Closing this tab cancels it; partly copied files are cleaned up.',
    },
    {
      view: transfers(true, { f: 3 }),
      text: '3 transfers are still in progress to core-sw1. Closing this tab cancels them; partly copied files are cleaned up.',
    },
    {
      view: transfers(false),
      text: 'Transfers to core-sw1 may still be in progress. Closing this tab cancels any that are; partly copied files are cleaned up.',
    },
  ])('a busy file tab asks: $text', ({ view, text }) => {
    const d = closeDecision(rec('f', { kind: 'files' }), [], true, view);
    expect(d.action === 'confirm' && [d.dialog.title, runsText(d.dialog.body)]).toEqual(['Cancel transfers and close?', text]);
  });

  it('names an unknown device "(unknown)"', () => {
    const d = closeDecision(rec('t', { deviceId: '' }), [], true, idle);
    expect(d.action === 'confirm' && runsText(d.dialog.body)).toContain('The connection to (unknown) is still open.');
  });
});

describe('closing all tabs', () => {
  it('closes at once with only ended terminals and API tabs', () => {
    expect(closeAllDialog([rec('a', { ended: true }), rec('b', { kind: 'api' })], idle)).toBeNull();
  });

  it.each([
    {
      records: [rec('a'), rec('b', { ended: true }), rec('c', { kind: 'api' })],
      view: idle,
      text: '1 of 3 sessions is still connected. Closing disconnects every open session and removes all tabs.',
      bold: ['1', '3'],
    },
    {
      records: [rec('a')],
      view: idle,
      text: '1 of 1 session is still connected. Closing disconnects every open session and removes all tabs.',
      bold: ['1', '1'],
    },
    {
      records: [rec('a'), rec('f', { kind: 'files' }), rec('g', { kind: 'files' })],
      view: transfers(true, { f: 1, g: 1 }),
      text: '3 of 3 sessions are still connected. Closing disconnects every open session and removes all tabs. Closing also cancels 2 file transfers in progress.',
      bold: ['3', '3', '2'],
    },
  ])('$text', ({ records, view, text, bold }) => {
    const d = closeAllDialog(records, view)!;
    expect(d.title).toBe('Close all sessions?');
    expect(d.confirm).toBe('Close all');
    expect(runsText(d.body)).toBe(text);
    expect(d.body.filter((r) => r.bold).map((r) => r.text)).toEqual(bold);
  });
});
