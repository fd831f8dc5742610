// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { devicesQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { fakeCore } from '../test/fake';
import { refreshInventory } from './refreshInventory';

const core = fakeCore();
beforeEach(() => core.reset());

describe('Refresh', () => {
  it('has the core re-read the file before the listings are read again', async () => {
    await queryClient.fetchQuery(devicesQuery);
    await refreshInventory();
    expect(core.calls.map((c) => c.cmd)).toEqual(['list_devices', 'reload_inventory']);
    expect(queryClient.getQueryState(queryKeys.devices)?.isInvalidated).toBe(true);
  });

  it('still marks the listings stale when the re-read fails, so they show its error', async () => {
    core.setErr('reload_inventory', 'bridge gone');
    await queryClient.fetchQuery(devicesQuery);
    await refreshInventory();
    expect(queryClient.getQueryState(queryKeys.devices)?.isInvalidated).toBe(true);
  });
});
