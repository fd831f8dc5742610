// The terminal page's own output ceiling in Chromium with the fake bridge: output
// events as the shell delivers them (one task each, the JSON text the shell
// passes to window.__corvaneEvent), router-configuration text, until the
// emulator has taken in every byte. The desktop program's figure, end to end in
// WebKitGTK, is bench/terminal_throughput.py; this one is for quick iterations.
//
// Usage: node bench/terminal-output.mjs [--megabytes 64] [--chunk-kb 32] [--highlight]
//        (after `vite build --mode fake`)
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from '../e2e/server.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const MEGABYTES = arg('--megabytes', 64);
const CHUNK_KB = arg('--chunk-kb', 32);
const HIGHLIGHT = process.argv.includes('--highlight');
// The emulator's DOM renderer instead of WebGL.
const DOM = process.argv.includes('--dom');
// Prints the functions that took the most time (self time, from a CPU profile).
const PROFILE = process.argv.includes('--profile');

const root = fileURLToPath(new URL('../dist-fake', import.meta.url));
const server = await startServer(root, 0);
const url = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-sync'],
});

try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (DOM) {
    await page.addInitScript(() => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind.startsWith('webgl') ? null : original.call(this, kind, ...rest);
      };
    });
  }
  await page.addInitScript((highlight) => {
    window.__corvaneFakeConfig = {
      replies: {
        send_input: { ok: null },
        resize_pty: { ok: null },
        list_devices: { ok: [{ id: 'bench', host: '127.0.0.1', port: 22, vendor: 'cisco_ios', group: null, color: null, tags: [], auth: null, syntax_highlighting: highlight }] },
      },
    };
  }, HIGHLIGHT);
  await page.goto(url);
  await page.getByRole('tablist', { name: 'Sidebar view' }).waitFor().catch(async (e) => {
    await page.screenshot({ path: '/tmp/ui22_bench.png' });
    console.error(errors);
    throw e;
  });
  await page.evaluate(() => window.__corvaneStore.getState().openShellTab('bench-session', 'bench'));
  await page.locator('[data-testid="terminal-bench-session"] .xterm').waitFor();
  await page.waitForTimeout(1000);
  const renderer = await page.evaluate(() => (document.querySelector('.xterm canvas') ? 'WebGL' : 'DOM'));

  const cdp = PROFILE ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const result = await page.evaluate(
    async ([megabytes, chunkKb]) => {
      const block = [];
      for (let i = 1; i <= 400; i++) {
        block.push(
          `interface GigabitEthernet1/0/${i}\r\n description uplink to access switch ${String(i).padStart(4, '0')}\r\n` +
            ` switchport mode trunk\r\n switchport trunk allowed vlan 10,20,30,${i % 4000}\r\n!\r\n`,
        );
      }
      const text = block.join('');
      const chunk = chunkKb * 1024;
      // A few distinct event texts, cycled: what the shell's script literal becomes.
      const messages = [];
      for (let k = 0; k < 8; k++) {
        let raw = '';
        while (raw.length < chunk) raw += text;
        raw = raw.slice((k * 977) % text.length, ((k * 977) % text.length) + chunk);
        const b64 = btoa(raw).replace(/=+$/, '');
        messages.push(JSON.stringify({ event: 'pty:bench-session:output', payload: { session_id: 'bench-session', data_b64: b64 } }));
      }
      const total = Math.ceil((megabytes * 1e6) / chunk) * chunk;
      const stats = window.__corvaneTerminalStats;
      stats.reset();
      const t0 = performance.now();
      await new Promise((done) => {
        const channel = new MessageChannel();
        let sent = 0;
        channel.port1.onmessage = () => {
          window.__corvaneEvent(messages[(sent / chunk) % messages.length]);
          sent += chunk;
          if (sent < total) channel.port2.postMessage(null);
          else done();
        };
        channel.port2.postMessage(null);
      });
      const delivered = performance.now();
      const limit = delivered + 120_000;
      while (stats.bytes < total && performance.now() < limit) await new Promise((r) => setTimeout(r, 5));
      const t1 = performance.now();
      return { total, got: stats.bytes, ms: t1 - t0, deliverMs: delivered - t0, pageRate: stats.megabytesPerSecond() };
    },
    [MEGABYTES, CHUNK_KB],
  );
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
    });
    const all = [...self.values()].reduce((a, b) => a + b, 0);
    for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
      console.log(`${((100 * v) / all).toFixed(1).padStart(5)}%  ${k}`);
    }
  }
  const wall = result.total / 1e6 / (result.ms / 1000);
  console.log(
    `terminal output (Chromium, fake bridge, ${renderer}, ${CHUNK_KB} KiB events${HIGHLIGHT ? ', highlighting' : ''}): ` +
      `${(result.total / 1e6).toFixed(0)} MB in ${Math.round(result.ms)} ms = ${wall.toFixed(1)} MB/s ` +
      `(page counter ${result.pageRate.toFixed(1)} MB/s; events delivered in ${Math.round(result.deliverMs)} ms)`,
  );
  if (result.got < result.total) console.error(`terminal output: only ${result.got} of ${result.total} bytes arrived`);
  if (errors.length) console.error(`page errors: ${errors.join('; ')}`);
  process.exitCode = result.got < result.total || errors.length ? 1 : 0;
} finally {
  await browser.close();
  server.close();
}
