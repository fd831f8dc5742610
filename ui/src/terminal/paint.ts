// Large blocks of output are coloured in a worker, so that the page's thread
// parses and draws one block while the next is coloured: on the page's thread
// the colouring costs about as much as the emulator's own parsing. Small blocks
// (typing, prompts, a short listing) are coloured at once, where a round trip
// would only add latency. Wherever there is no worker, or it fails, blocks are
// coloured here.
import type { OutputHighlighter, Pattern } from './highlighter';

export const OFF_THREAD_MIN = 32 << 10;

type Painter = Pick<OutputHighlighter, 'paint' | 'patterns'>;

// Undefined until first needed; null where it cannot run.
let worker: Worker | null | undefined;
// The pattern lists the worker has, by their key.
const sent = new Set<string>();
const keys = new WeakMap<readonly Pattern[], string>();
const waiting = new Map<number, { settle(text: string): void; here(): string }>();
let nextId = 1;

function keyOf(patterns: readonly Pattern[]): string {
  let key = keys.get(patterns);
  if (key === undefined) {
    key = patterns.map((p) => `${p.name} ${p.color} ${p.regex.flags} ${p.regex.source}`).join('\n');
    keys.set(patterns, key);
  }
  return key;
}

// Everything waiting is coloured here, and so is everything after.
function fail(): void {
  worker?.terminate();
  worker = null;
  for (const w of waiting.values()) w.settle(w.here());
  waiting.clear();
}

function start(): Worker | null {
  if (worker !== undefined) return worker;
  if (typeof Worker === 'undefined') return (worker = null);
  try {
    worker = new Worker(new URL('./paint.worker.ts', import.meta.url), { type: 'module', name: 'output colours' });
  } catch {
    return (worker = null);
  }
  worker.onmessage = ({ data }: MessageEvent<{ id: number; text: string | null }>) => {
    const w = waiting.get(data.id);
    if (!w) return;
    waiting.delete(data.id);
    w.settle(data.text ?? w.here());
  };
  worker.onerror = fail;
  worker.onmessageerror = fail;
  return worker;
}

// `block` coloured with the painter's patterns: at once, or later from the worker.
export function paintOffThread(painter: Painter, block: string): string | Promise<string> {
  if (block.length < OFF_THREAD_MIN) return painter.paint(block);
  const w = start();
  if (!w) return painter.paint(block);
  const patterns = painter.patterns;
  const key = keyOf(patterns);
  const id = nextId++;
  try {
    w.postMessage({ id, key, patterns: sent.has(key) ? undefined : patterns, block });
  } catch {
    fail();
    return painter.paint(block);
  }
  sent.add(key);
  return new Promise((settle) => waiting.set(id, { settle, here: () => painter.paint(block) }));
}
