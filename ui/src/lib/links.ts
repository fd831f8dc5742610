// Pages opened in the system browser. They lie on the cloud service's web origin,
// which the core reports (`cloud_web_base_url`) and the shell's URL allow-list
// holds; a build that names no service has none, and then they are not offered.
import { useQuery } from '@tanstack/react-query';
import { webOriginQuery } from '../ipc/queries';

function hostOf(origin: string): string {
  try {
    return new URL(origin).hostname;
  } catch {
    return origin;
  }
}

export function webLinks(origin: string) {
  return {
    quickStart: `${origin}/docs/quick-start`,
    inventoryFormat: `${origin}/docs/inventory-format`,
    terms: `${origin}/terms`,
    privacy: `${origin}/privacy`,
    releases: `${origin}/releases`,
    // The maker's support mailbox, on the web origin's domain.
    support: `mailto:support@${hostOf(origin)}`,
  } as const;
}

export type WebLinks = ReturnType<typeof webLinks>;

export function useWebLinks(): WebLinks | null {
  const q = useQuery(webOriginQuery);
  return typeof q.data === 'string' && q.data !== '' ? webLinks(q.data) : null;
}
