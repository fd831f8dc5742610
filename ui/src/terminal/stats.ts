// A page-level throughput counter the output benchmark reads through
// window.__corvaneTerminalStats: output bytes the emulators have taken in, and
// when the first and the last of them were; and how many output events and
// emulator writes carried them (the sizes that set how often the screen is drawn);
// and how long the emulator sat idle: with output waiting for the next frame
// (held), and with nothing to parse until the next event came (starved); and
// the time the output highlighter took.
export interface TerminalStats {
  bytes: number;
  events: number;
  writes: number;
  heldMs: number;
  starvedMs: number;
  highlightMs: number;
  firstAt: number | null;
  lastAt: number | null;
  reset(): void;
  megabytesPerSecond(): number;
}

export const terminalStats: TerminalStats = {
  bytes: 0,
  events: 0,
  writes: 0,
  heldMs: 0,
  starvedMs: 0,
  highlightMs: 0,
  firstAt: null,
  lastAt: null,
  reset() {
    this.bytes = 0;
    this.events = 0;
    this.writes = 0;
    this.heldMs = 0;
    this.starvedMs = 0;
    this.highlightMs = 0;
    heldSince = starvedSince = null;
    this.firstAt = null;
    this.lastAt = null;
  },
  megabytesPerSecond() {
    if (this.firstAt === null || this.lastAt === null || this.lastAt <= this.firstAt) return 0;
    return this.bytes / 1e6 / ((this.lastAt - this.firstAt) / 1000);
  },
};

export function countWritten(bytes: number): void {
  const now = performance.now();
  terminalStats.firstAt ??= now;
  terminalStats.lastAt = now;
  terminalStats.bytes += bytes;
}

export function countHighlight(ms: number): void {
  terminalStats.highlightMs += ms;
}

let heldSince: number | null = null;
let starvedSince: number | null = null;

export function countEvent(): void {
  terminalStats.events++;
  if (starvedSince !== null) {
    terminalStats.starvedMs += performance.now() - starvedSince;
    starvedSince = null;
  }
}

// After an event: `held` when its bytes wait for a frame with the emulator idle.
export function afterEvent(held: boolean): void {
  if (held) heldSince ??= performance.now();
}

export function countWrite(): void {
  terminalStats.writes++;
  if (heldSince !== null) {
    terminalStats.heldMs += performance.now() - heldSince;
    heldSince = null;
  }
}

// After a write was parsed: `idle` when the emulator has nothing more to parse.
export function afterParsed(idle: boolean): void {
  if (idle) starvedSince = performance.now();
}

declare global {
  interface Window {
    __corvaneTerminalStats?: TerminalStats;
  }
}
if (typeof window !== 'undefined') window.__corvaneTerminalStats = terminalStats;
