// Streams a long agent turn into the chat view of the fake-bridge build in
// Chromium and reports the long tasks (main-thread tasks over 50 ms) seen while it
// renders: 20 000 text deltas with 200 tool calls between them, each event its own
// task as the shell delivers them.
//
// The machine this runs on is shared: a task may wait for a core well past its own
// work. So every task's time is read twice: as the renderer's main thread spent it
// (thread time, from Chromium's trace) and as the page saw it (clock time, the
// longtask entries). How busy the machine was is read from the kernel: the time
// the renderer's main thread spent runnable but waiting for a CPU during the
// stream. The run fails when a task of the stream computed for over 50 ms; on a
// quiet machine (the main thread waited for a CPU at most 1% of the stream) also
// when a task took over 50 ms of clock time. On a busy one the clock times are
// printed, with how long the thread waited, but not judged. A baseline of the same
// run: the same events with nobody listening.
//
// Usage: node bench/chat-stream.mjs [--deltas N] [--tools N] [--trace FILE]   (after `vite build --mode fake`)
// --trace writes Chromium's full performance trace of the run to FILE and prints
// what each long task spent its time on.
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from '../e2e/server.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const DELTAS = arg('--deltas', 20_000);
const TOOLS = arg('--tools', 200);
const traceAt = process.argv.indexOf('--trace');
const TRACE = traceAt > 0 ? process.argv[traceAt + 1] : null;
// The share of the stream the main thread may wait for a CPU for the machine to
// count as quiet.
const QUIET_WAIT = 0.01;
const loadStart = loadavg()[0];

const root = fileURLToPath(new URL('../dist-fake', import.meta.url));
const server = await startServer(root, 0);
const url = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-sync',
    // For a collection between the phases, so one phase's garbage is not swept in the next.
    '--js-flags=--expose-gc',
  ],
});

try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.__corvaneFakeConfig = {
      replies: {
        cloud_me: { ok: { user_id: 'u1', usage: { percent_of_budget: 10 } } },
        chat_list: { ok: [{ chat_id: 'bench', model: 'claude-sonnet-5' }] },
        chat_messages: { ok: [] },
        chat_send_message: { ok: null },
        get_local_models_settings: { ok: { enabled: false } },
        get_agent_chat_settings: { ok: { save_to_file: false } },
      },
    };
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  // The scheduler's account of every renderer process's main thread, at the
  // stream's start and end: nanoseconds on a CPU and waiting for one.
  const sched = {};
  await page.exposeFunction('__benchSched', (label) => {
    sched[label] = rendererSchedStats();
  });
  await page.goto(url);
  await page.getByTestId('chat-view-bench').waitFor();
  await page.getByRole('textbox', { name: 'Message' }).fill('walk every uplink');
  await page.getByRole('textbox', { name: 'Message' }).press('Enter');
  // Let start-up work settle before measuring.
  await page.waitForTimeout(1000);
  const traceFile = TRACE ?? join(tmpdir(), `chat-stream-${process.pid}.json`);
  await browser.startTracing(page, {
    path: traceFile,
    categories: TRACE
      ? [
          'toplevel',
          'blink.user_timing',
          'devtools.timeline',
          'disabled-by-default-devtools.timeline',
          'v8',
          'v8.execute',
          'disabled-by-default-v8.cpu_profiler',
          'disabled-by-default-v8.gc',
          ...(process.env.BENCH_TRACE_MORE ? ['blink', 'cc', 'accessibility', 'renderer.scheduler', 'blink_gc', 'disabled-by-default-blink_gc'] : []),
        ]
      : ['toplevel', 'blink.user_timing'],
  });

  const result = await page.evaluate(
    async ([deltas, tools]) => {
      const fake = window.__corvaneFake;
      // Markdown-rich text: headings, lists, code and tables arrive in small pieces.
      const sample =
        '## Uplink check\n\nThe **core** switch shows `Te1/1` up; see the table:\n\n| port | state |\n|---|---|\n| Te1/1 | up |\n\n- item one\n- item two\n\n```bash\nshow interfaces status\n```\n\n';
      const events = [];
      const perTool = Math.floor(deltas / tools);
      let d = 0;
      for (let t = 0; t < tools; t++) {
        const n = t === tools - 1 ? deltas - d : perTool;
        for (let i = 0; i < n; i++, d++) {
          const at = (d * 5) % (sample.length - 5);
          events.push(['chat:bench:text-delta', { delta: sample.slice(at, at + 5) }]);
        }
        const call = { tool: 'propose_command', session_id: 's1', command: `show interfaces Te1/${t}` };
        events.push(['chat:bench:tool-use-begin', { id: `t${t}`, call }]);
        events.push(['chat:bench:tool-use-end', { id: `t${t}`, output: `Te1/${t} is up\n`.repeat(20), is_error: t % 17 === 0 }]);
        events.push(['chat:bench:iteration', { iteration: t + 1, cumulative_usage: { input_uncached: t * 100, input_cache_write: 0, input_cache_read: 0, output: t } }]);
      }
      events.push(['chat:bench:completed', { usage: { input_uncached: 1, input_cache_write: 0, input_cache_read: 0, output: 1 }, stop_reason: 'end_turn', rounds: 0 }]);

      // One task per event, without the 4 ms clamp of nested timers.
      const deliver = (list, run = (name, payload) => fake.emit(name, payload)) =>
        new Promise((done) => {
          const channel = new MessageChannel();
          let i = 0;
          channel.port1.onmessage = () => {
            const [name, payload] = list[i++];
            run(name, payload);
            if (i < list.length) channel.port2.postMessage(null);
            else done();
          };
          channel.port2.postMessage(null);
        });
      // A short turn first, through every kind of block of the sample, so
      // first-use compilation of the rendering code is not counted against the
      // long one.
      const warm = [];
      for (let t = 0, d = 0; t < 3; t++) {
        for (let i = 0; i < 100; i++, d++) {
          const at = (d * 5) % (sample.length - 5);
          warm.push(['chat:bench:text-delta', { delta: sample.slice(at, at + 5) }]);
        }
        warm.push(['chat:bench:tool-use-begin', { id: `w${t}`, call: { tool: 'read_scrollback', session_id: 's1' } }]);
        warm.push(['chat:bench:tool-use-end', { id: `w${t}`, output: 'warm', is_error: false }]);
      }
      await deliver(warm);
      await new Promise((r) => setTimeout(r, 500));
      // The same number of events nobody listens to: what the machine itself adds.
      const c0 = performance.now();
      await deliver(events.map(([, p]) => ['bench:unheard', p]));
      const control = window.__longTasks.filter((e) => e.start >= c0).length;
      // Collect what the warm-up and the control left, and let the sweeping finish.
      performance.mark('bench:collect');
      window.gc?.();
      await new Promise((r) => setTimeout(r, 2000));
      await window.__benchSched('start');
      performance.mark('bench:stream');
      const t0 = performance.now();
      await deliver(events);
      performance.mark('bench:delivered');
      // Until the last render is on screen (at most 10 s more).
      const view = document.querySelector('[data-testid="chat-view-bench"]');
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const settled = () =>
        view.querySelectorAll('[data-testid="tool-bubble"]').length === tools + 3 &&
        view.querySelectorAll('[data-testid="chat-live"]').length === 0;
      const limit = performance.now() + 10_000;
      while (!settled() && performance.now() < limit) await frame();
      await frame();
      const t1 = performance.now();
      performance.mark('bench:settled');
      await window.__benchSched('end');
      return {
        events: events.length,
        control,
        ms: Math.round(t1 - t0),
        bubbles: view.querySelectorAll('[data-testid="tool-bubble"]').length - 3,
        live: view.querySelectorAll('[data-testid="chat-live"]').length,
        longTasks: window.__longTasks.filter((e) => e.start >= t0).map((e) => ({ ...e, start: e.start - t0 })),
      };
    },
    [DELTAS, TOOLS],
  );

  await browser.stopTracing();
  const threads = threadTimes(traceFile);
  if (TRACE) for (const line of traceReport(TRACE)) console.log(line);
  else rmSync(traceFile, { force: true });
  // How long the renderer's main thread waited for a CPU while the stream ran.
  const before = sched.start?.get(threads.pid);
  const after = sched.end?.get(threads.pid);
  const waited = before && after ? (after.wait - before.wait) / 1e6 : null;
  const share = waited === null ? null : waited / Math.max(result.ms, 1);
  const quiet = share === null || share <= QUIET_WAIT;
  const pct = (x) => `${(x * 100).toFixed(1)}%`;
  console.log(
    `chat stream: ${DELTAS} text deltas + ${TOOLS} tool bubbles (${result.events} events) rendered in ${result.ms} ms; ` +
      `bubbles on screen ${result.bubbles}\n` +
      `  thread time (what the page computed): ${threads.count} main-thread tasks, the longest ${threads.longest} ms; ` +
      `over 50 ms: ${threads.over}  [judged: none may be over 50 ms]` +
      (threads.ahead ? `; ${threads.ahead} task(s) whose thread clock ran ahead of the wall clock counted at their wall time` : '') +
      '\n' +
      `  clock time (what the page saw): ${threads.long} task(s) over 50 ms` +
      (threads.long ? `, the worst ${threads.worstWall} ms (of it ${threads.worstWallThread} ms on the thread)` : '') +
      `; the page's own long-task count ${result.longTasks.length}\n` +
      `  the machine: ` +
      (waited === null
        ? 'the main thread\'s wait for a CPU could not be read, so it counts as quiet'
        : `the main thread waited ${Math.round(waited)} ms for a CPU, ${pct(share)} of the stream`) +
      ` — ${quiet ? `quiet (at most ${pct(QUIET_WAIT)}): clock time judged too` : 'busy: clock time shown, not judged'}\n` +
      `  baseline of this run: the same events with nobody listening, ${result.control} long task(s)`,
  );
  // The figures for bench/RESULTS.md, handed to bench/results.py by bench/chat_stream.sh.
  if (process.env.BENCH_RESULT_JSON) {
    const rows = [
      { measure: 'the longest main-thread task, thread time', values: [threads.longest], unit: 'ms', target: 'at most 50 ms' },
      { measure: 'tasks over 50 ms of thread time', values: [threads.over], unit: '', target: '0' },
      { measure: 'tasks over 50 ms of clock time', values: [threads.long], unit: '', target: quiet ? '0 (a quiet run)' : 'not judged (a busy run)' },
      { measure: `${DELTAS} deltas and ${TOOLS} tool calls rendered`, values: [result.ms], unit: 'ms' },
    ];
    const notes = waited === null ? [] : [`The main thread waited ${Math.round(waited)} ms for a CPU, ${pct(share)} of the stream.`];
    writeFileSync(
      process.env.BENCH_RESULT_JSON,
      JSON.stringify({ name: 'chat_stream', command: 'bench/chat_stream.sh', title: 'a long streamed agent turn in the chat view (Chromium)', load_start: loadStart, rows, notes }),
    );
  }
  if (process.env.BENCH_VERBOSE) console.log(JSON.stringify(result.longTasks.map((e) => [Math.round(e.start), Math.round(e.duration)])));
  const problems = [];
  if (errors.length) problems.push(`page errors: ${errors.join('; ')}`);
  if (result.bubbles !== TOOLS) problems.push(`expected ${TOOLS} tool bubbles, found ${result.bubbles}`);
  if (result.live !== 0) problems.push('the live answer is still shown after the turn completed');
  if (threads.count === 0) problems.push('no main-thread tasks in the trace');
  if (threads.over) problems.push(`${threads.over} task(s) computed for over 50 ms, the longest ${threads.longest} ms`);
  if (quiet && threads.long)
    problems.push(`${threads.long} task(s) over 50 ms of clock time on a quiet machine, the worst ${threads.worstWall} ms`);
  if (problems.length) {
    console.error(`chat stream: FAILED — ${problems.join('; ')}`);
    process.exitCode = 1;
  }
} finally {
  await browser.close();
  await new Promise((ok) => server.close(ok));
}

// The long tasks of the renderer's main thread between the two bench marks, each
// with its thread time (what it computed; the rest of the wall time the machine
// gave to others), the events it spent its own time in, and the JavaScript
// functions its profile samples fell into.
function traceReport(file) {
  const events = JSON.parse(readFileSync(file, 'utf8')).traceEvents ?? [];
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) return ['trace: no renderer main thread'];
  const on = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
  const mark = (n) => on.find((e) => e.name === n && e.cat?.includes('user_timing'))?.ts;
  const from = mark('bench:stream') ?? 0;
  const to = mark('bench:settled') ?? Infinity;
  const spans = on.filter((e) => e.ph === 'X' && typeof e.dur === 'number').sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = spans.filter((e) => e.name === 'RunTask' && e.dur > 50_000 && e.ts >= from && e.ts <= to);

  // Profile samples: the CPU profile chunks of the main thread's isolate.
  const nodes = new Map();
  const samples = [];
  for (const e of events) {
    if (e.pid !== main.pid || (e.name !== 'ProfileChunk' && e.name !== 'Profile')) continue;
    const d = e.args?.data ?? {};
    for (const n of d.cpuProfile?.nodes ?? []) nodes.set(`${e.id}:${n.id}`, n);
    if (d.startTime !== undefined) samples.push({ id: e.id, t: d.startTime, ids: [], deltas: [] });
    const chunk = samples.findLast((s) => s.id === e.id);
    if (chunk && d.cpuProfile?.samples) {
      chunk.ids.push(...d.cpuProfile.samples);
      chunk.deltas.push(...(d.timeDeltas ?? []));
    }
  }
  const sampled = [];
  for (const c of samples) {
    let t = c.t;
    c.ids.forEach((id, i) => {
      t += c.deltas[i] ?? 0;
      const n = nodes.get(`${c.id}:${id}`);
      if (n) sampled.push({ t, fn: n.callFrame?.functionName || '(anonymous)', url: n.callFrame?.url ?? '' });
    });
  }

  const lines = [`trace: ${tasks.length} long task(s) on the main thread`];
  for (const task of tasks) {
    const end = task.ts + task.dur;
    const inner = spans.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= end);
    // Self time per event name: each span minus its direct children.
    const self = new Map();
    const stack = [];
    for (const e of inner) {
      while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
      const parent = stack.at(-1);
      if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - e.dur);
      self.set(e.name, (self.get(e.name) ?? 0) + e.dur);
      stack.push(e);
    }
    const top = [...self].filter(([, d]) => d > 2000).sort((a, b) => b[1] - a[1]);
    const fns = new Map();
    for (const s of sampled) if (s.t >= task.ts && s.t <= end) fns.set(s.fn, (fns.get(s.fn) ?? 0) + 1);
    const hot = [...fns].sort((a, b) => b[1] - a[1]).slice(0, 8);
    lines.push(
      `  at ${Math.round((task.ts - from) / 1000)} ms: ${Math.round(task.dur / 1000)} ms wall, ` +
        `${Math.round((task.tdur ?? 0) / 1000)} ms thread; ` +
        top.map(([n, d]) => `${n} ${Math.round(d / 1000)}`).join(', ') +
        (hot.length ? `; samples: ${hot.map(([n, c]) => `${n}×${c}`).join(' ')}` : ''),
    );
  }
  return lines;
}

// The renderer main thread's tasks between the two bench marks, by thread time.
function threadTimes(file) {
  const events = JSON.parse(readFileSync(file, 'utf8')).traceEvents ?? [];
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) return { pid: null, count: 0, ahead: 0, longest: 0, over: 0, long: 0, worstWall: 0, worstWallThread: 0 };
  const on = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
  const mark = (n) => on.find((e) => e.name === n && e.cat?.includes('user_timing'))?.ts;
  const from = mark('bench:stream') ?? 0;
  const to = mark('bench:settled') ?? Infinity;
  const tasks = on
    .filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && e.ts >= from && e.ts <= to)
    .sort((a, b) => a.ts - b.ts);
  // Only the outermost: a nested run loop's tasks are part of their caller's.
  const outer = [];
  for (const t of tasks) if (!outer.length || t.ts >= outer.at(-1).ts + outer.at(-1).dur) outer.push(t);
  const ms = (us) => Math.round((us ?? 0) / 1000);
  // A task cannot have run for longer than it lasted: on a virtual machine the
  // thread clock now and then runs ahead of the wall clock, and then the wall
  // time is the true bound of its work.
  const work = (t) => Math.min(t.tdur ?? 0, t.dur);
  const long = outer.filter((t) => t.dur > 50_000);
  const worst = long.reduce((m, t) => (!m || t.dur > m.dur ? t : m), null);
  return {
    pid: main.pid,
    count: outer.length,
    ahead: outer.filter((t) => (t.tdur ?? 0) > t.dur + 1000).length,
    longest: outer.reduce((m, t) => Math.max(m, ms(work(t))), 0),
    over: outer.filter((t) => work(t) > 50_000).length,
    long: long.length,
    worstWall: ms(worst?.dur),
    worstWallThread: ms(worst?.tdur),
  };
}

// Per renderer process (pid), its main thread's time on a CPU and time waiting
// for one, in nanoseconds, from the kernel's scheduler statistics.
function rendererSchedStats() {
  const out = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const [run, wait] = readFileSync(`/proc/${name}/schedstat`, 'utf8').trim().split(/\s+/).map(Number);
      out.set(Number(name), { run, wait });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return out;
}
