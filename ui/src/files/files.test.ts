import { describe, expect, it } from 'vitest';
import {
  conflictNames,
  deleteText,
  formatSize,
  joinPath,
  middleCut,
  nameProblem,
  parentOf,
  percentDone,
  rangeSelection,
  shownEntries,
  timeLeft,
} from './format';
import { createTransferStore, MAX_TRANSFERS } from './transferStore';
import type { Sort } from './types';
import type { FileEntry, TransferEvent } from '../ipc/types';

const f = (name: string, size: number | null = 1, kind: FileEntry['kind'] = 'file', mtime: number | null = null): FileEntry => ({
  name,
  kind,
  size,
  mtime,
  perms: null,
});

describe('file list formatting', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [10 * 1024, '10 KiB'],
    [10 * 1024 - 1, '10.0 KiB'],
    [1536 * 1024 ** 2, '1.5 GiB'],
    [null, '—'],
    [-1, '—'],
  ])('size %s reads %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [{ bytes_done: 0, bytes_total: 3665, rate_bps: 1 }, '1:01:05'],
    [{ bytes_done: 41, bytes_total: 100, rate_bps: 1 }, '0:59'],
    [{ bytes_done: 0, bytes_total: 100, rate_bps: 0 }, null],
    [{ bytes_done: 0, bytes_total: null, rate_bps: 10 }, null],
    [{ bytes_done: 0, bytes_total: 100, rate_bps: null }, null],
  ])('time left of %o is %s', (t, text) => {
    expect(timeLeft(t)).toBe(text);
  });

  it.each([
    [512 * 1024 ** 2, 1024 ** 3, 50],
    [0, 0, 0],
    [5, 0, 100],
    [150, 100, 100],
    [10, null, null],
  ])('%s of %s is %s%', (done, total, pct) => {
    expect(percentDone(done, total)).toBe(pct);
  });

  it('cuts a long name in the middle to 34 characters and leaves a short one', () => {
    const long = 'a'.repeat(20) + 'MIDDLE' + 'z'.repeat(20);
    const cut = middleCut(long);
    expect(cut).toBe('a'.repeat(17) + '…' + 'z'.repeat(16));
    expect([...cut]).toHaveLength(34);
    expect(middleCut('x'.repeat(34))).toBe('x'.repeat(34));
  });
});

describe('shown entries', () => {
  const entries = [f('b.txt', 50), f('a.txt', 50), f('big', 900), f('unknown', null), f('zdir', null, 'dir'), f('.hidden', 1), f('adir', 10, 'dir')];
  const names = (sort: Sort, hidden = false) => shownEntries(entries, sort, hidden).map((e) => e.name);

  it.each<[string, Sort, boolean, string[]]>([
    ['name ascending, hidden left out', { key: 'name', asc: true }, false, ['adir', 'zdir', 'a.txt', 'b.txt', 'big', 'unknown']],
    ['size descending: folders first, equal sizes in reverse name order', { key: 'size', asc: false }, false, ['adir', 'zdir', 'big', 'b.txt', 'a.txt', 'unknown']],
    ['size ascending: a missing size counts as -1', { key: 'size', asc: true }, false, ['zdir', 'adir', 'unknown', 'a.txt', 'b.txt', 'big']],
    ['hidden shown when asked', { key: 'name', asc: true }, true, ['adir', 'zdir', '.hidden', 'a.txt', 'b.txt', 'big', 'unknown']],
  ])('%s', (_, sort, hidden, expected) => {
    expect(names(sort, hidden)).toEqual(expected);
  });

  it('sorts names the way people read them', () => {
    expect(shownEntries([f('file10'), f('File2'), f('file1')], { key: 'name', asc: true }, false).map((e) => e.name)).toEqual([
      'file1',
      'File2',
      'file10',
    ]);
  });

  it('a shift range runs between anchor and row in the shown order, either way', () => {
    const shown = ['d', 'b', 'c', 'e', 'a'];
    expect(rangeSelection(shown, 'c', 'a')).toEqual(['c', 'e', 'a']);
    expect(rangeSelection(shown, 'a', 'b')).toEqual(['b', 'c', 'e', 'a']);
    expect(rangeSelection(shown, null, 'e')).toEqual(['e']);
  });
});

describe('paths', () => {
  it.each<[string, string | null]>([
    ['/home/netops', '/home'],
    ['/home/netops/', '/home'],
    ['/etc', '/'],
    ['/', null],
    ['relative', null],
    ['C:\\Users\\eng', 'C:\\Users'],
    ['C:\\Users', 'C:\\'],
    ['C:\\', null],
    ['\\\\server\\share\\dir\\', '\\\\server\\share'],
  ])('parent of %s is %s', (path, parent) => {
    expect(parentOf(path)).toBe(parent);
  });

  it.each([
    ['/home/netops', 'a.cfg', '/home/netops/a.cfg'],
    ['/', 'etc', '/etc'],
    ['C:\\Users', 'eng', 'C:\\Users\\eng'],
    ['C:\\', 'Users', 'C:\\Users'],
    ['', 'bare', 'bare'],
  ])('%s joined with %s is %s', (folder, name, path) => {
    expect(joinPath(folder, name)).toBe(path);
  });

  it.each<[string, string | null]>([
    ['  ', 'Enter a name.'],
    ['.', 'That name is reserved.'],
    [' .. ', 'That name is reserved.'],
    ['a/b', "A name can't contain a path separator."],
    ['a\\b', "A name can't contain a path separator."],
    ['..hidden', null],
    [' backups ', null],
  ])('name %j: %s', (name, problem) => {
    expect(nameProblem(name)).toBe(problem);
  });
});

describe('prompts', () => {
  it.each<[FileEntry[], boolean, string]>([
    [[f('cfg', 1, 'dir')], true, 'Permanently deletes the folder "cfg" and all its contents on the device. This cannot be undone.'],
    [[f('a.txt')], false, 'Permanently deletes "a.txt" on this computer. This cannot be undone.'],
    [
      [f('x', 1, 'dir'), f('y', 1, 'dir'), f('z')],
      true,
      'Permanently deletes 3 items on the device. 2 of them are folders and will be deleted with all their contents. This cannot be undone.',
    ],
    [[f('x', 1, 'dir'), f('z')], true, 'Permanently deletes 2 items on the device. 1 of them is a folder and will be deleted with all their contents. This cannot be undone.'],
    [[f('y'), f('z')], false, 'Permanently deletes 2 items on this computer. This cannot be undone.'],
  ])('delete text %#', (entries, remote, text) => {
    expect(deleteText(entries, remote)).toBe(text);
  });

  it('lists eight conflicting names and counts the rest', () => {
    const paths = Array.from({ length: 12 }, (_, i) => `/home/netops/f${i}`);
    const { shown, rest } = conflictNames(paths);
    expect(shown.map((s) => s.name)).toEqual(['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7']);
    expect(shown[0].path).toBe('/home/netops/f0');
    expect(rest).toBe(4);
  });
});

describe('TransferStore', () => {
  const ev = (id: string, state: TransferEvent['state'], session = 's1'): TransferEvent => ({
    session_id: session,
    id,
    direction: 'upload',
    state,
    name: id,
    bytes_done: 0,
    bytes_total: null,
    files_done: 0,
    files_total: 1,
    rate_bps: null,
    skipped: 0,
    warnings: [],
    error: null,
  });

  it('the 201st transfer evicts the oldest finished one, never a queued or running one', () => {
    const store = createTransferStore();
    const s = () => store.getState();
    s().applyTransferUpdate(ev('running-0', 'running'));
    s().applyTransferUpdate(ev('queued-1', 'queued'));
    s().applyTransferUpdate(ev('done-2', 'done'));
    s().applyTransferUpdate(ev('error-3', 'error'));
    for (let i = 4; i < MAX_TRANSFERS; i++) s().applyTransferUpdate(ev(`t-${i}`, 'running'));
    s().recordTransferTargets(['done-2'], { side: 'remote', sessionId: 's1', destKey: '/tmp', deviceLabel: 'r1' });
    expect(s().transfers.size).toBe(MAX_TRANSFERS);

    s().applyTransferUpdate(ev('new-200', 'queued'));
    expect(s().transfers.size).toBe(MAX_TRANSFERS);
    expect([...s().transfers.keys()].slice(0, 3)).toEqual(['running-0', 'queued-1', 'error-3']);
    expect(s().transferTargets['done-2']).toBeUndefined();

    // With nothing finished left but the update itself, nothing is evicted.
    s().applyTransferUpdate(ev('error-3', 'running'));
    s().applyTransferUpdate(ev('new-201', 'done'));
    expect(s().transfers.size).toBe(MAX_TRANSFERS + 1);
    expect(s().transfers.has('new-201')).toBe(true);
  });

  it('an update replaces its transfer in place and counts active ones per session', () => {
    const store = createTransferStore();
    const s = () => store.getState();
    s().applyTransferUpdates([ev('a', 'queued'), ev('b', 'running', 's2'), ev('c', 'running')]);
    s().applyTransferUpdate({ ...ev('a', 'done'), bytes_done: 5 });
    expect([...s().transfers.keys()]).toEqual(['a', 'b', 'c']);
    expect(s().transfers.get('a')?.bytes_done).toBe(5);
    expect(s().activeTransferCount('s1')).toBe(1);
    expect(s().activeTransferCount()).toBe(2);
    s().clearFinishedTransfers();
    expect([...s().transfers.keys()]).toEqual(['b', 'c']);
  });

  it('pane state: a new pane, sorts, a null remote folder meaning home', () => {
    const store = createTransferStore();
    const s = () => store.getState();
    s().ensurePane('p', '.');
    s().ensurePane('p', '/ignored');
    expect(s().panes.p).toMatchObject({ remoteCwd: '.', remoteHome: '.', localCwd: null, remoteSort: { key: 'name', asc: true } });
    s().setRemoteHome('p', '/home/netops');
    s().setCwd('p', 'remote', '/etc');
    expect(s().panes.p.remoteCwd).toBe('/etc');
    s().setCwd('p', 'remote', null);
    expect(s().panes.p.remoteCwd).toBe('/home/netops');
    s().toggleSort('p', 'local', 'size');
    expect(s().panes.p.localSort).toEqual({ key: 'size', asc: true });
    s().toggleSort('p', 'local', 'size');
    expect(s().panes.p.localSort).toEqual({ key: 'size', asc: false });
    s().toggleSort('p', 'local', 'name');
    expect(s().panes.p.localSort).toEqual({ key: 'name', asc: true });
    s().clearPane('p');
    expect(s().panes.p).toBeUndefined();
  });
});
