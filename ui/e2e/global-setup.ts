import { fileURLToPath } from 'node:url';
import type { Server } from 'node:http';
import { startServer } from './server.mjs';

// Serves ui/dist-fake on a free loopback port for the whole run.
export default async function globalSetup() {
  const root = fileURLToPath(new URL('../dist-fake', import.meta.url));
  const server: Server = await startServer(root, 0);
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no server address');
  process.env.E2E_BASE_URL = `http://127.0.0.1:${address.port}`;
  return async () => {
    await new Promise<void>((ok) => server.close(() => ok()));
  };
}
