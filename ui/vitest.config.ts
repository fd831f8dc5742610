import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  resolve: {
    alias: { '@transport': fileURLToPath(new URL('./src/bridge/fake/transport.fake.ts', import.meta.url)) },
  },
  define: { __CORVANE_FAKE__: 'true' },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
