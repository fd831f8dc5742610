// The output highlighter alone, in Node: 8 MB of mixed device output and of
// `seq 1 N` output fed in ~200 KiB writes, as the terminal view feeds it, in one
// run three ways: the highlighter as it was before it judged lines first (read
// from git, --baseline REV to choose another), every pattern run over every line
// (prefilter off), and with the per-line pre-filter. The machine is shared, so
// the runs alternate and the best of each is kept, with the load average
// printed beside the figures. All three must write the same text.
//
// Usage: node bench/highlighter.mjs [--megabytes 8] [--write-kb 200] [--rounds 5] [--baseline REV]
import { execFileSync } from 'node:child_process';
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
const loadSource = (file, source) => import(`data:text/javascript;base64,${Buffer.from(transformSync(file, source).code).toString('base64')}`);
const load = (file) => loadSource(file, readFileSync(new URL(`../src/terminal/${file}`, import.meta.url), 'utf8'));
const { OutputHighlighter, patternsForVendor } = await load('highlighter.ts');
const { mixedDeviceOutput, seqOutput } = await load('highlighter.corpus.ts');

const git = (...args) => execFileSync('git', args, { cwd: new URL('..', import.meta.url), encoding: 'utf8' }).trim();
const baselineAt = process.argv.indexOf('--baseline');
const BASELINE =
  baselineAt > 0 ? process.argv[baselineAt + 1] : `${git('log', '-S', 'HighlighterOptions', '--format=%H', '--', 'src/terminal/highlighter.ts').split('\n').at(-1)}^`;
const before = await loadSource('highlighter.ts', git('show', `${BASELINE}:ui/src/terminal/highlighter.ts`));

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

// MB/s for one pass over `chunks`, and what it wrote, to check the ways agree.
function run(chunks, make) {
  const h = make();
  const out = [];
  let size = 0;
  const start = performance.now();
  for (const chunk of chunks) {
    const written = h.feed(chunk, true);
    // The emulator reads every character of what it is given; a search makes
    // V8 flatten text joined piece by piece, as that reading would.
    written.indexOf('\0');
    out.push(written);
    size += chunk.length;
  }
  out.push(h.flush());
  const seconds = (performance.now() - start) / 1000;
  return { rate: size / 1024 / 1024 / seconds, text: out.join('') };
}

const fmt = (n) => n.toFixed(1).padStart(9);
console.log(`load average before: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
console.log(`${MEGABYTES} MB per input in ${WRITE_KB} KiB writes, best of ${ROUNDS} alternating rounds, MB/s; before = ${git('rev-parse', '--short', BASELINE)}`);
console.log('input                 vendor         before  every line  pre-filter  pre-filter/before');
let failed = false;
for (const [name, chunks] of inputs) {
  for (const vendor of ['cisco_ios', 'junos', null]) {
    const ways = [
      () => new before.OutputHighlighter(before.patternsForVendor(vendor)),
      () => new OutputHighlighter(patternsForVendor(vendor), { prefilter: false }),
      () => new OutputHighlighter(patternsForVendor(vendor)),
    ];
    const best = ways.map(() => 0);
    for (let round = 0; round < ROUNDS; round++) {
      const texts = ways.map((make, i) => {
        const { rate, text } = run(chunks, make);
        best[i] = Math.max(best[i], rate);
        return text;
      });
      if (texts.some((t) => t !== texts[0])) {
        console.error(`${name} / ${vendor ?? 'generic'}: the ways wrote different text`);
        failed = true;
      }
    }
    console.log(`${name.padEnd(22)}${(vendor ?? 'generic').padEnd(11)}${best.map(fmt).join('   ')}   ${(best[2] / best[0]).toFixed(2).padStart(8)}x`);
  }
}
console.log(`load average after:  ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
process.exit(failed ? 1 : 0);
