// The way from a session's output events to the emulator. Events only append
// their decoded bytes to one buffer; the waiting bytes are decoded as UTF-8,
// highlighted and written in one emulator write on the next animation frame
// (or shortly after, when the engine sends none), or, while the emulator is
// parsing, as soon as it has parsed what it was given. The
// emulator parses writes later, in slices of its own; its write callback tells
// when, and no more than MAX_IN_FLIGHT bytes are ever handed over unparsed, so
// its queue stays short and every frame can draw. An event counts as taken
// once its bytes have gone to the emulator (handedOver()): the core keeps only
// a few events untaken, so a slow emulator holds the session, not a growing
// buffer here.
import type { OutputHighlighter } from './highlighter';
import { Utf8Stream } from './utf8';

// What the output needs of the highlighter. Its text may come later (coloured
// in a worker); writes keep their order whatever comes when.
export interface Highlighter {
  feed(text: string, enabled: boolean): string | Promise<string>;
  flush: OutputHighlighter['flush'];
}

export const FLUSH_MS = 30;
// One emulator write at most; the rest waits for the next.
export const WRITE_CHUNK = 1 << 20;
// Bytes written to the emulator and not yet parsed.
export const MAX_IN_FLIGHT = 2 << 20;
// Written at once rather than on the next frame when this much is waiting, so a
// window that draws no frames (minimised) does not hoard output.
export const PENDING_LIMIT = 4 << 20;
// The buffer a quiet tab keeps; a flood grows it, and it goes back to this once
// output has been quiet, so no tab holds on to its largest burst.
export const RESTING_BUFFER = 64 << 10;

export interface OutputSink {
  // False while there is no emulator to write to yet.
  ready(): boolean;
  write(text: string, parsed: () => void): void;
}

export interface Timing {
  frame(run: () => void): () => void;
  after(ms: number, run: () => void): () => void;
  now(): number;
}

// An animation frame comes when the engine next draws, and an engine may hold
// frames back while nothing on the page is moving (no blinking cursor, focus in
// another field): output must not wait for that.
export const FRAME_FALLBACK_MS = 50;

export const browserTiming: Timing = {
  frame(run) {
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  },
  after(ms, run) {
    const id = setTimeout(run, ms);
    return () => clearTimeout(id);
  },
  now: () => performance.now(),
};

// Runs `run` once, on the next animation frame or after FRAME_FALLBACK_MS,
// whichever comes first; answers the cancel.
export function frameOrTimer(run: () => void, timing: Timing = browserTiming): () => void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancelFrame();
    cancelTimer();
    run();
  };
  const cancelFrame = timing.frame(once);
  const cancelTimer = timing.after(FRAME_FALLBACK_MS, once);
  return () => {
    done = true;
    cancelFrame();
    cancelTimer();
  };
}

export class TerminalOutput {
  private buf = new Uint8Array(RESTING_BUFFER);
  private head = 0;
  private tail = 0;
  private decoder = new Utf8Stream();
  private inFlight = 0;
  private cancelFrame: (() => void) | null = null;
  private cancelFlush: (() => void) | null = null;
  private lastOutputAt = 0;
  // When the emulator last parsed all it had been given.
  private dryAt = -Infinity;
  private closed = false;
  // Bytes ever pushed and ever handed to the emulator, and who waits for them.
  private received = 0;
  private handed = 0;
  private takers: Array<{ upTo: number; settle: () => void }> = [];

  constructor(
    private readonly sink: OutputSink,
    private readonly highlighter: Highlighter,
    private readonly highlightOn: () => boolean,
    // Bytes the emulator has parsed (the throughput counter).
    private readonly onParsed: (bytes: number) => void = () => {},
    private readonly timing: Timing = browserTiming,
  ) {}

  get waiting(): number {
    return this.tail - this.head;
  }

  get unparsed(): number {
    return this.inFlight;
  }

  get capacity(): number {
    return this.buf.length;
  }

  // One output event's bytes.
  push(bytes: Uint8Array) {
    if (this.closed) return;
    this.reserve(bytes.length);
    this.buf.set(bytes, this.tail);
    this.tail += bytes.length;
    this.took(bytes.length);
  }

  private took(size: number) {
    this.received += size;
    this.lastOutputAt = this.timing.now();
    this.cancelFlush ??= this.timing.after(FLUSH_MS, () => this.flushHeld());
    if (this.waiting >= PENDING_LIMIT) this.pump();
    // A full write waits for nothing more: it goes now, behind the one the
    // emulator parses if there is room, so its bytes count as taken and the
    // core sends on meanwhile.
    else if (this.waiting >= WRITE_CHUNK) this.pump(true);
    // While the emulator parses, its write callback takes what waits, all in
    // one write: fewer, larger writes are fewer screen updates per megabyte.
    // An emulator that ran dry moments ago is in the middle of a flood that
    // outran the sender: waiting for a frame would leave it idle longer.
    else if (this.inFlight === 0) {
      if (this.timing.now() - this.dryAt < FRAME_FALLBACK_MS) this.pump();
      else this.schedule();
    }
  }

  // Settles once every byte pushed so far has gone to the emulator (or the
  // output was disposed); undefined when none waits.
  handedOver(): Promise<void> | undefined {
    if (this.handed >= this.received) return undefined;
    return new Promise((settle) => this.takers.push({ upTo: this.received, settle }));
  }

  // Writes what waits, as far as the emulator has room; with `fullOnly` only
  // whole WRITE_CHUNKs, and only while one fits.
  pump(fullOnly = false): void {
    if (fullOnly && (this.waiting < WRITE_CHUNK || this.inFlight + WRITE_CHUNK > MAX_IN_FLIGHT)) return;
    this.cancelFrame?.();
    this.cancelFrame = null;
    if (!this.sink.ready()) return;
    while (this.waiting > 0 && this.inFlight < MAX_IN_FLIGHT) {
      if (fullOnly && (this.waiting < WRITE_CHUNK || this.inFlight + WRITE_CHUNK > MAX_IN_FLIGHT)) break;
      const n = Math.min(this.waiting, WRITE_CHUNK);
      const text = this.decoder.decode(this.buf.subarray(this.head, this.head + n));
      this.head += n;
      if (this.head === this.tail) this.head = this.tail = 0;
      this.write(this.highlighter.feed(text, this.highlightOn()), n);
      this.cancelFlush ??= this.timing.after(FLUSH_MS, () => this.flushHeld());
      this.handed += n;
    }
    this.settleTakers();
  }

  private settleTakers(): void {
    let done = 0;
    while (done < this.takers.length && this.takers[done].upTo <= this.handed) this.takers[done++].settle();
    if (done > 0) this.takers.splice(0, done);
  }

  // The session's end: everything that waits goes out now, an incomplete
  // UTF-8 sequence at the very end as U+FFFD, then the held partial line. A
  // restarted local shell goes on under the same id, from a fresh decoder.
  close(): void {
    if (this.closed) return;
    this.cancelFrame?.();
    this.cancelFrame = null;
    this.cancelFlush?.();
    this.cancelFlush = null;
    const n = this.waiting;
    const text = this.decoder.finish(this.buf.subarray(this.head, this.tail));
    this.decoder = new Utf8Stream();
    this.drained();
    this.handed = this.received;
    const fed = this.highlighter.feed(text, this.highlightOn());
    const held = this.highlighter.flush();
    const out = typeof fed === 'string' ? fed + held : fed.then((t) => t + held);
    if (this.sink.ready()) this.write(out, n);
    else this.pendingText.push(out);
    this.settleTakers();
  }

  // Text of a closed session that came before there was an emulator.
  private pendingText: Array<string | Promise<string>> = [];

  // Called once the emulator exists.
  start(): void {
    if (this.pendingText.length > 0 && this.sink.ready()) {
      for (const text of this.pendingText.splice(0)) this.write(text, 0);
    }
    this.pump();
  }

  dispose(): void {
    this.closed = true;
    this.cancelFrame?.();
    this.cancelFrame = null;
    this.cancelFlush?.();
    this.cancelFlush = null;
    this.buf = new Uint8Array(0);
    this.head = this.tail = 0;
    this.pendingText = [];
    this.queue = [];
    // Nothing more will be shown; the sender must not wait for it.
    this.handed = this.received;
    this.settleTakers();
  }

  // Writes still to go to the emulator in order, behind one whose text is being
  // coloured elsewhere; their bytes count as handed to the emulator.
  private queue: Array<{ text: string | null; bytes: number }> = [];

  private write(text: string | Promise<string>, bytes: number): void {
    if (typeof text === 'string' && this.queue.length === 0) {
      this.inFlight += bytes;
      this.writeNow(text, bytes);
      return;
    }
    const entry = { text: typeof text === 'string' ? text : null, bytes };
    this.queue.push(entry);
    this.inFlight += bytes;
    if (typeof text !== 'string') {
      void text.then((t) => {
        entry.text = t;
        this.writeQueued();
      });
    }
  }

  private writeQueued(): void {
    if (this.closed) return;
    while (this.queue.length > 0 && this.queue[0].text !== null) {
      const { text, bytes } = this.queue.shift()!;
      this.writeNow(text as string, bytes);
    }
    // Text that was all held leaves nothing to parse, and so no callback to go on from.
    if (this.inFlight === 0 && this.waiting > 0) this.pump();
  }

  // `bytes` are already counted in flight.
  private writeNow(text: string, bytes: number): void {
    if (text === '') {
      this.inFlight -= bytes;
      this.onParsed(bytes);
      return;
    }
    this.sink.write(text, () => {
      this.inFlight -= bytes;
      this.onParsed(bytes);
      // What came in while the emulator parsed goes on once it has parsed all
      // it was given, at once: waiting for the next frame would leave it idle.
      // A full write goes on as soon as there is room for it, so the emulator
      // never runs dry while the core waits for its events to be taken.
      if (this.inFlight === 0) {
        if (this.waiting > 0) this.pump();
        else this.dryAt = this.timing.now();
      } else this.pump(true);
    });
  }

  private schedule(): void {
    this.cancelFrame ??= frameOrTimer(() => {
      this.cancelFrame = null;
      this.pump();
    }, this.timing);
  }

  // A partial line the highlighter holds shows once output has been quiet for
  // FLUSH_MS.
  private flushHeld(): void {
    this.cancelFlush = null;
    const quiet = this.timing.now() - this.lastOutputAt;
    if (quiet < FLUSH_MS || this.waiting > 0 || !this.sink.ready()) {
      this.cancelFlush = this.timing.after(Math.max(1, FLUSH_MS - quiet), () => this.flushHeld());
      return;
    }
    this.drained();
    const held = this.highlighter.flush();
    if (held !== '') this.write(held, 0);
  }

  private drained(): void {
    this.head = this.tail = 0;
    if (this.buf.length > RESTING_BUFFER) this.buf = new Uint8Array(RESTING_BUFFER);
  }

  private reserve(size: number): void {
    if (this.tail + size <= this.buf.length) return;
    const waiting = this.waiting;
    if (waiting + size <= this.buf.length && this.head > 0) {
      this.buf.copyWithin(0, this.head, this.tail);
    } else {
      let cap = Math.max(this.buf.length * 2, RESTING_BUFFER);
      while (cap < waiting + size) cap *= 2;
      const next = new Uint8Array(cap);
      next.set(this.buf.subarray(this.head, this.tail));
      this.buf = next;
    }
    this.head = 0;
    this.tail = waiting;
  }
}
