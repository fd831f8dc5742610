// A page-level throughput counter the output benchmark reads through
// window.__corvaneTerminalStats: output bytes the emulators have taken in, and
// when the first and the last of them were; and how many output events and
// emulator writes carried them (the sizes that set how often the screen is drawn).
export interface TerminalStats {
  bytes: number;
  events: number;
  writes: number;
  firstAt: number | null;
  lastAt: number | null;
  reset(): void;
  megabytesPerSecond(): number;
}

export const terminalStats: TerminalStats = {
  bytes: 0,
  events: 0,
  writes: 0,
  firstAt: null,
  lastAt: null,
  reset() {
    this.bytes = 0;
    this.events = 0;
    this.writes = 0;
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

export function countEvent(): void {
  terminalStats.events++;
}

export function countWrite(): void {
  terminalStats.writes++;
}

declare global {
  interface Window {
    __corvaneTerminalStats?: TerminalStats;
  }
}
if (typeof window !== 'undefined') window.__corvaneTerminalStats = terminalStats;
