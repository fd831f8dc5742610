// An 8 MiB JSON reply shown pretty-printed in an API tab, in Chromium with the
// fake bridge, against the engine's floor: JSON.parse + JSON.stringify(v, null, 2)
// into a <pre>. Both are timed from the start to the first frame after the text
// is in the page. Target: within 2× of the floor.
//
// Usage: node bench/api-response.mjs [--megabytes 8] [--runs 3]
//        (after `vite build --mode fake`)
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from '../e2e/server.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const MEGABYTES = arg('--megabytes', 8);
const RUNS = arg('--runs', 3);

const root = fileURLToPath(new URL('../dist-fake', import.meta.url));
const server = await startServer(root, 0);
const url = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-sync'],
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on('crash', () => console.error('the page crashed'));
  page.on('pageerror', (e) => console.error(String(e)));
  await page.goto(url);
  await page.getByRole('tablist', { name: 'Sidebar view' }).waitFor();
  // A reply shaped like a controller's device listing, MEGABYTES × 2^20 bytes.
  const size = await page.evaluate((mb) => {
    const target = mb * 1024 * 1024;
    const rows = [];
    let n = 0;
    let bytes = 20;
    while (bytes < target) {
      const row = {
        id: `6a1f${String(n).padStart(8, '0')}`,
        name: `switch-${n}`,
        model: 'USW-Pro-48-PoE',
        ip: `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`,
        state: n % 7 === 0 ? 'OFFLINE' : 'ONLINE',
        uptime: n * 37,
        adopted: true,
        ports: [1, 2, 3, 4],
        note: null,
      };
      rows.push(row);
      bytes += JSON.stringify(row).length + 1;
      n++;
    }
    let body = JSON.stringify({ data: rows, count: n });
    body = body.slice(0, body.length); // exact text the core would pass
    window.__benchBody = body;
    window.__corvaneFake.setReply('api_send_request', { ok: { status: 200, headers: [], body, truncated: false } });
    return body.length;
  }, MEGABYTES);
  await page.evaluate(() => window.__corvaneStore.getState().openApiTab('bench', 'Bench'));
  await page.getByTestId('api-workspace-bench').getByLabel('Request path').fill('devices');

  const ours = [];
  const floor = [];
  for (let i = 0; i < RUNS; i++) {
    ours.push(
      await page.evaluate(async () => {
        const ws = document.querySelector('[data-testid=api-workspace-bench]');
        const old = ws.querySelector('[data-testid=api-response-body]');
        if (old) {
          // back to the empty state so the next reply is a new render
          window.__corvaneFake.setReply('api_send_request', { err: 'reset' });
          [...ws.querySelectorAll('button')].find((b) => b.textContent === 'Send').click();
          while (ws.querySelector('[data-testid=api-response-body]')) await new Promise((r) => setTimeout(r, 5));
          window.__corvaneFake.setReply('api_send_request', {
            ok: { status: 200, headers: [], body: window.__benchBody, truncated: false },
          });
        }
        const t0 = performance.now();
        [...ws.querySelectorAll('button')].find((b) => b.textContent === 'Send').click();
        for (;;) {
          const pre = ws.querySelector('[data-testid=api-response-body]');
          if (pre && pre.firstChild) break;
          await new Promise((r) => setTimeout(r, 0));
        }
        await new Promise((r) => requestAnimationFrame(() => r()));
        return performance.now() - t0;
      }),
    );
    floor.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        const pre = document.createElement('pre');
        pre.style.whiteSpace = 'pre-wrap';
        pre.textContent = JSON.stringify(JSON.parse(window.__benchBody), null, 2);
        document.body.appendChild(pre);
        void pre.offsetHeight;
        await new Promise((r) => requestAnimationFrame(() => r()));
        const ms = performance.now() - t0;
        pre.remove();
        return ms;
      }),
    );
  }
  const o = median(ours);
  const f = median(floor);
  console.log(`reply ${(size / 1048576).toFixed(1)} MiB, ${RUNS} runs (median)`);
  console.log(`API tab:           ${o.toFixed(0)} ms`);
  console.log(`parse+stringify:   ${f.toFixed(0)} ms`);
  console.log(`ratio ${(o / f).toFixed(2)}× (target ≤ 2×)`);
} finally {
  await browser.close();
  server.close();
}
