// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fixtureDevices } from '../bridge/fake/fixtures';
import { devicesQuery } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { DeviceMeta } from '../ipc/types';
import { toast } from 'sonner';
import { fakeCore } from '../test/fake';
import { moveDevice } from './moves';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

const core = fakeCore();
const bastion = fixtureDevices[2] as DeviceMeta;
const groupOf = (id: string) => queryClient.getQueryData(devicesQuery.queryKey)?.find((d) => d.id === id)?.group;

beforeEach(() => {
  core.reset();
  vi.mocked(toast.error).mockClear();
  queryClient.setQueryData(devicesQuery.queryKey, structuredClone(fixtureDevices) as DeviceMeta[]);
});

describe('moving a device between groups', () => {
  it('shows the new group before the core answers', async () => {
    // The refetch afterwards gets the moved record, as the core would send it.
    core.setOk('list_devices', fixtureDevices.map((d) => (d.id === 'bastion' ? { ...d, group: null } : d)));
    const moving = moveDevice(bastion, '');
    expect(groupOf('bastion')).toBeNull();
    await moving;
    expect(core.callsOf('set_device_group').map((c) => c.args)).toEqual([{ id: 'bastion', group: null }]);
  });

  it('puts the list back and says why when the core refuses', async () => {
    core.setErr('set_device_group', 'inventory file is in error state — fix manually before editing in-app: bad');
    core.setReply('list_devices', { err: 'unreachable' });
    await moveDevice(bastion, 'dc1');
    expect(groupOf('bastion')).toBe('infra');
    // The core's message is part of the title, not a description below it.
    expect(toast.error).toHaveBeenCalledWith(
      'Failed to move device: inventory file is in error state — fix manually before editing in-app: bad',
      expect.objectContaining({ duration: Infinity }),
    );
  });

  it.each([
    { name: 'its own group', device: bastion, path: 'infra' },
    { name: 'the root for an ungrouped device', device: fixtureDevices[1] as DeviceMeta, path: '' },
  ])('a drop on $name sends nothing', async ({ device, path }) => {
    await moveDevice(device, path);
    expect(core.callsOf('set_device_group')).toEqual([]);
  });
});
