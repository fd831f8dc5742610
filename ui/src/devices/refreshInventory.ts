import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';

// Refresh: the core re-reads corvane.toml, then every inventory listing is
// fetched again. A failure shows in the listings themselves.
export async function refreshInventory(): Promise<void> {
  await cmd.reloadInventory().catch(() => {});
  await Promise.all(
    [queryKeys.devices, queryKeys.groups, queryKeys.authProfiles].map((queryKey) =>
      queryClient.invalidateQueries({ queryKey }),
    ),
  );
}
