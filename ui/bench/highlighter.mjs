// The output highlighter alone, in Node: 8 MB of mixed device output and of
// `seq 1 N` output fed in ~200 KiB writes, as the terminal view feeds it, with
// every pattern run over every line and with the per-line pre-filter, in one
// run. The machine is shared, so the runs alternate and the best of each is
// kept, with the load average printed beside the figures.
//
// Usage: node bench/highlighter.mjs [--megabytes 8] [--write-kb 200] [--rounds 5]
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { performance } from 'node:perf_hooks';
import { transformSync } from 'rolldown/experimental';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const MEGABYTES = arg('--megabytes', 8);
const WRITE_KB = arg('--write-kb', 200);
const ROUNDS = arg('--rounds', 5);

// The sources have no imports of their own, so each loads alone.
const load = (file) => {
  const source = readFileSync(new URL(`../src/terminal/${file}`, import.meta.url), 'utf8');
  const js = transformSync(file, source).code;
  return import(`data:text/javascript;base64,${Buffer.from(js).toString('base64')}`);
};
const { OutputHighlighter, patternsForVendor } = await load('highlighter.ts');
const { mixedDeviceOutput, seqOutput } = await load('highlighter.corpus.ts');

const bytes = MEGABYTES * 1024 * 1024;
const writes = (text) => {
  const out = [];
  for (let i = 0; i < text.length; i += WRITE_KB * 1024) out.push(text.slice(i, i + WRITE_KB * 1024));
  return out;
};
const inputs = [
  ['mixed device output', writes(mixedDeviceOutput(bytes))],
  ['seq 1 N', writes(seqOutput(bytes))],
];

// MB/s for one pass over `chunks`, and what it wrote, to check both paths agree.
function run(chunks, patterns, prefilter) {
  const h = new OutputHighlighter(patterns, { prefilter });
  const out = [];
  let size = 0;
  const start = performance.now();
  for (const chunk of chunks) {
    out.push(h.feed(chunk, true));
    size += chunk.length;
  }
  out.push(h.flush());
  const seconds = (performance.now() - start) / 1000;
  return { rate: size / 1024 / 1024 / seconds, text: out.join('') };
}

const fmt = (n) => n.toFixed(1).padStart(7);
console.log(`load average before: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
console.log(`${MEGABYTES} MB per input in ${WRITE_KB} KiB writes, best of ${ROUNDS} alternating rounds`);
console.log('input                 vendor      every line MB/s  pre-filter MB/s   ratio');
let failed = false;
for (const [name, chunks] of inputs) {
  for (const vendor of ['cisco_ios', 'junos', null]) {
    const patterns = patternsForVendor(vendor);
    let old = 0;
    let gated = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const a = run(chunks, patterns, false);
      const b = run(chunks, patterns, true);
      if (a.text !== b.text) {
        console.error(`${name} / ${vendor ?? 'generic'}: the two paths wrote different text`);
        failed = true;
      }
      old = Math.max(old, a.rate);
      gated = Math.max(gated, b.rate);
    }
    console.log(`${name.padEnd(22)}${(vendor ?? 'generic').padEnd(12)}${fmt(old)}          ${fmt(gated)}       ${(gated / old).toFixed(2)}x`);
  }
}
console.log(`load average after:  ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
process.exit(failed ? 1 : 0);
