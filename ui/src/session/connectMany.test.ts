// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as cmd from '../ipc/commands';
import { notifyError, notifyInfo, notifySuccess } from '../notify/toast';
import { ui } from '../store';
import { connectMany } from './ops';

vi.mock('../notify/toast', () => ({ notifyError: vi.fn(), notifyInfo: vi.fn(), notifySuccess: vi.fn(), notifyFailure: vi.fn() }));
vi.mock('../ipc/commands', async (original) => ({ ...(await original<typeof cmd>()), connectDevice: vi.fn() }));

const connect = vi.mocked(cmd.connectDevice);

// Devices whose id starts with "bad" fail with a fixed text.
beforeEach(() => {
  vi.clearAllMocks();
  ui().clearAllSessions();
  let n = 0;
  connect.mockImplementation(async (id) => {
    if (id.startsWith('bad')) throw `auth failed for ${id}`;
    return `session-${++n}`;
  });
});

describe('connecting several devices', () => {
  it('opens one tab per success and lists four failures, then how many more', async () => {
    const progress: number[] = [];
    await connectMany(['ok', 'bad1', 'bad2', 'bad3', 'bad4', 'bad5'], (done) => progress.push(done), () => false);
    expect(progress).toEqual([1, 2, 3, 4, 5, 6]);
    expect(ui().sessions.map((s) => s.deviceId)).toEqual(['ok']);
    expect(notifyError).toHaveBeenCalledWith('Opened 1 of 6 sessions', {
      description:
        'bad1: auth failed for bad1 · bad2: auth failed for bad2 · bad3: auth failed for bad3 · bad4: auth failed for bad4 · …and 1 more',
    });
  });

  it('stops before the next device once told to, letting the current one finish', async () => {
    let stop = false;
    await connectMany(['a', 'b', 'c', 'd', 'e'], (done) => (stop = done === 2), () => stop);
    expect(connect).toHaveBeenCalledTimes(2);
    expect(notifyInfo).toHaveBeenCalledWith('Stopped — opened 2 of 5 sessions');
  });

  it.each([
    { ids: ['a'], title: 'Opened 1 session' },
    { ids: ['a', 'b'], title: 'Opened 2 sessions' },
  ])('all opened: $title', async ({ ids, title }) => {
    await connectMany(ids, () => {}, () => false);
    expect(notifySuccess).toHaveBeenCalledWith(title);
  });
});
