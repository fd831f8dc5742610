// Pages opened in the system browser. They lie on the cloud service's web origin,
// which the core reports (`cloud_web_base_url`) and the shell's URL allow-list
// holds; a build that names no service has none, and then they are not offered.
import { useQuery } from '@tanstack/react-query';
import { webOriginQuery } from '../ipc/queries';

export function webLinks(origin: string) {
  return {
    quickStart: `${origin}/docs/quick-start`,
    inventoryFormat: `${origin}/docs/inventory-format`,
    terms: `${origin}/terms`,
    privacy: `${origin}/privacy`,
  } as const;
}

export type WebLinks = ReturnType<typeof webLinks>;

export function useWebLinks(): WebLinks | null {
  const q = useQuery(webOriginQuery);
  return typeof q.data === 'string' && q.data !== '' ? webLinks(q.data) : null;
}
