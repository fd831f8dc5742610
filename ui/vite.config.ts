import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// `vite build` makes the shipped interface (ui/dist, talking to the WebKit bridge);
// `vite build --mode fake` makes ui/dist-fake, whose bridge answers from fixtures
// for the browser tests. The transport is swapped by alias so the shipped bundle
// carries no fake code.
export default defineConfig(({ mode }) => {
  const fake = mode === 'fake';
  const transport = fake ? './src/bridge/fake/transport.fake.ts' : './src/bridge/transport.webkit.ts';
  return {
    plugins: [react()],
    resolve: {
      alias: { '@transport': fileURLToPath(new URL(transport, import.meta.url)) },
    },
    define: { __CORVANE_FAKE__: JSON.stringify(fake) },
    server: { port: 1420, strictPort: true },
    build: {
      outDir: fake ? 'dist-fake' : 'dist',
      emptyOutDir: true,
      // One script module and one stylesheet: nothing inlined into the index
      // document, so the shell's `script-src 'self'` policy holds.
      modulePreload: false,
      cssCodeSplit: false,
      assetsInlineLimit: 0,
      sourcemap: false,
      chunkSizeWarningLimit: 4096,
    },
  };
});
