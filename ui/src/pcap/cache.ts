// A closed capture's answers are never asked for again: its cached queries go.
import type { QueryClient } from '@tanstack/react-query';
import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';

const PER_CAPTURE = ['pcapRows', 'pcapDetail', 'pcapBytes', 'pcapOverview', 'pcapFindings', 'pcapFlows', 'pcapProtos'];

export function dropCaptureQueries(captureId: string, client: QueryClient = queryClient) {
  for (const name of PER_CAPTURE) client.removeQueries({ queryKey: [name, captureId] });
}

// The open list changed: asked again at once.
export function refetchOpenCaptures(client: QueryClient = queryClient) {
  return client.invalidateQueries({ queryKey: queryKeys.pcapOpenCaptures });
}
