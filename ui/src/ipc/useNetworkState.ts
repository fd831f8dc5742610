import { useQuery, useQueryClient } from '@tanstack/react-query';
import { networkStateQuery } from './queries';
import { useEvent } from './useEvent';

// Connected until the core says otherwise, also when it cannot say.
export function useNetworkState(): string {
  const client = useQueryClient();
  const state = useQuery(networkStateQuery);
  useEvent<{ state?: string }>('network:state-changed', (p) => {
    if (typeof p?.state === 'string') client.setQueryData(networkStateQuery.queryKey, p.state);
  });
  return state.data ?? 'connected';
}
