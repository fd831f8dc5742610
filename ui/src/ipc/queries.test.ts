// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../test/fake';
import { accountDataQuery, devicesQuery, queryKeys, terminalEnabledQuery } from './queries';
import { createQueryClient } from './queryClient';

const core = fakeCore();
beforeEach(() => core.reset());

describe('the query cache', () => {
  it('serves a second read of the devices from the cache and reads again once marked stale', async () => {
    const client = createQueryClient();
    await client.fetchQuery(devicesQuery);
    await client.fetchQuery(devicesQuery);
    expect(core.callsOf('list_devices')).toHaveLength(1);
    await client.invalidateQueries({ queryKey: queryKeys.devices });
    await client.fetchQuery(devicesQuery);
    expect(core.callsOf('list_devices')).toHaveLength(2);
  });

  it('never retries the account data, so a signed-out state shows at once', async () => {
    const client = createQueryClient();
    const e = await client.fetchQuery(accountDataQuery).catch((x) => x);
    expect(e).toBe('Not signed in — complete the sign-in flow first');
    expect(core.callsOf('cloud_me')).toHaveLength(1);
  });

  it('reads a feature switch once and keeps it', async () => {
    const client = createQueryClient();
    core.setOk('terminal_enabled', false);
    await client.fetchQuery(terminalEnabledQuery);
    await client.fetchQuery(terminalEnabledQuery);
    expect(client.getQueryData(queryKeys.terminalEnabled)).toBe(false);
    expect(core.callsOf('terminal_enabled')).toHaveLength(1);
  });
});
