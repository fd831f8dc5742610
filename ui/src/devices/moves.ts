import * as cmd from '../ipc/commands';
import { devicesQuery } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { DeviceMeta } from '../ipc/types';
import { notifyFailedWith } from '../notify/toast';

// Moves a device at once in the cached list, then asks the core; a refusal puts
// the list back.
export async function moveDevice(device: DeviceMeta, path: string): Promise<void> {
  if ((device.group ?? '') === path) return;
  const key = devicesQuery.queryKey;
  const before = queryClient.getQueryData(key);
  queryClient.setQueryData(key, (list) => list?.map((d) => (d.id === device.id ? { ...d, group: path || null } : d)));
  try {
    await cmd.setDeviceGroup(device.id, path || null);
  } catch (e) {
    queryClient.setQueryData(key, before);
    notifyFailedWith('Failed to move device', e);
  } finally {
    void queryClient.invalidateQueries({ queryKey: key });
  }
}
