// The emulator and its add-ons load with the first terminal, not with the page.
import type { Terminal } from '@xterm/xterm';
import type { FitAddon } from '@xterm/addon-fit';
import type { SearchAddon } from '@xterm/addon-search';
import type { Unicode11Addon } from '@xterm/addon-unicode11';
import type { WebglAddon } from '@xterm/addon-webgl';
import { frameOrTimer } from './output';

export interface XtermModules {
  Terminal: typeof Terminal;
  FitAddon: typeof FitAddon;
  SearchAddon: typeof SearchAddon;
  Unicode11Addon: typeof Unicode11Addon;
  WebglAddon: typeof WebglAddon;
}

let loading: Promise<XtermModules> | null = null;

export function loadXterm(): Promise<XtermModules> {
  loading ??= Promise.all([
    import('@xterm/xterm'),
    import('@xterm/addon-fit'),
    import('@xterm/addon-search'),
    import('@xterm/addon-unicode11'),
    import('@xterm/addon-webgl'),
    import('@xterm/xterm/css/xterm.css'),
  ]).then(([xterm, fit, search, unicode, webgl]) => ({
    Terminal: xterm.Terminal,
    FitAddon: fit.FitAddon,
    SearchAddon: search.SearchAddon,
    Unicode11Addon: unicode.Unicode11Addon,
    WebglAddon: webgl.WebglAddon,
  }));
  return loading;
}

interface RenderDebouncerInternals {
  _animationFrame?: number;
  _innerRefresh?: () => void;
  refresh?: (start: number | undefined, end: number | undefined, count: number) => void;
  addRefreshCallback?: (callback: FrameRequestCallback) => number;
}

interface CoreInternals {
  _core?: {
    _viewport?: { _sync?: (ydisp?: number) => void };
    _renderService?: { _renderDebouncer?: RenderDebouncerInternals };
  };
}

// The emulator draws changed rows on the next animation frame only. An engine
// that draws nothing else holds its frames back (the window stays as it was
// until a blinking cursor or a tab switch makes it draw), so output sat unseen
// in the emulator for seconds. A timer draws them when the frame is late.
// Internal to the emulator, so only where it has exactly this shape.
export function renderWithoutFrames(term: Terminal): void {
  const debouncer = (term as unknown as CoreInternals)._core?._renderService?._renderDebouncer;
  const refresh = debouncer?.refresh;
  const addCallback = debouncer?.addRefreshCallback;
  const inner = debouncer?._innerRefresh;
  if (!debouncer || typeof refresh !== 'function' || typeof addCallback !== 'function' || typeof inner !== 'function') {
    return;
  }
  let cancelLate: (() => void) | null = null;
  const watch = () => {
    if (cancelLate || debouncer._animationFrame === undefined) return;
    cancelLate = frameOrTimer(() => {
      cancelLate = null;
      // The emulator's own frame has run by now when the engine sends frames.
      if (debouncer._animationFrame === undefined) return;
      cancelAnimationFrame(debouncer._animationFrame);
      try {
        inner.call(debouncer);
      } catch {
        // The emulator went in the meantime.
      }
    });
  };
  debouncer.refresh = (start, end, count) => {
    refresh.call(debouncer, start, end, count);
    watch();
  };
  debouncer.addRefreshCallback = (callback) => {
    const id = addCallback.call(debouncer, callback);
    watch();
    return id;
  };
}

// The emulator brings its scroll bar up to date synchronously on every line
// that scrolls (sizes, position and a hide timer), which under a flood of output
// costs more than parsing the line. Once per animation frame shows the same.
// Internal to the emulator, so only where it has exactly this shape.
export function syncScrollBarPerFrame(term: Terminal): void {
  const viewport = (term as unknown as CoreInternals)._core?._viewport;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== 'function') return;
  let queued = false;
  let ydisp: number | undefined;
  viewport._sync = (y?: number) => {
    ydisp = y;
    if (queued) return;
    queued = true;
    frameOrTimer(() => {
      queued = false;
      try {
        sync.call(viewport, ydisp);
      } catch {
        // The emulator went in the meantime.
      }
    });
  };
}

interface LineInternals {
  length: number;
  isWrapped: boolean;
  getNoBgTrimmedLength(): number;
  resize(cols: number, fill: unknown): boolean;
  cleanupMemory(): number;
}

interface BufferInternals {
  ybase: number;
  lines: { length: number; get(i: number): LineInternals | undefined };
  getNullCell(): unknown;
}

interface BuffersInternals {
  _core?: { buffers?: { normal?: BufferInternals } };
}

// How long output must have been quiet before lines are compacted.
export const COMPACT_AFTER_MS = 500;

// The emulator keeps every line of its scrollback at the full width of the
// terminal, twelve bytes a cell, whatever the line holds: 32768 lines of a
// 130-column terminal are 50 MB, most of it blank cells. Once output is quiet,
// the lines that scrolled into the scrollback since the last pass keep only
// their cells up to the last one with content or a colour; blank cells past
// it read and copy as before. Lines on the screen are written to and stay
// whole (those a taller window brings back from the scrollback are made whole
// again); lines of a wrapped run keep their width for reflow. Internal to the
// emulator, so only where it has exactly this shape.
export function compactScrollback(term: Terminal): { dispose(): void } {
  // Looked up each time: a reset gives the emulator new buffers.
  const normal = () => (term as unknown as BuffersInternals)._core?.buffers?.normal;
  const probe = normal()?.lines.get(0);
  const shaped = (b: BufferInternals | undefined): b is BufferInternals =>
    !!b && typeof b.ybase === 'number' && typeof b.getNullCell === 'function';
  if (
    !shaped(normal()) ||
    !probe ||
    typeof probe.getNoBgTrimmedLength !== 'function' ||
    typeof probe.resize !== 'function' ||
    typeof probe.cleanupMemory !== 'function'
  ) {
    return { dispose: () => {} };
  }
  // Lines fed since the last pass: at most that many entered the scrollback.
  let fed = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const pass = () => {
    timer = null;
    const buffer = normal();
    if (!shaped(buffer)) return;
    const cols = term.cols;
    const end = buffer.ybase;
    const start = Math.max(0, end - fed - term.rows);
    fed = 0;
    const fill = buffer.getNullCell();
    for (let y = start; y < end; y++) {
      const line = buffer.lines.get(y);
      if (!line || line.length !== cols || line.isWrapped || buffer.lines.get(y + 1)?.isWrapped) continue;
      const used = Math.max(1, line.getNoBgTrimmedLength());
      if (used * 2 >= cols) continue;
      line.resize(used, fill);
      line.cleanupMemory();
    }
  };
  const feed = term.onLineFeed(() => {
    fed++;
  });
  const parsed = term.onWriteParsed(() => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(pass, COMPACT_AFTER_MS);
  });
  // A taller screen shows lines that were in the scrollback: whole again.
  const resized = term.onResize(({ cols, rows }) => {
    const buffer = normal();
    if (!shaped(buffer)) return;
    const fill = buffer.getNullCell();
    for (let y = buffer.ybase; y < buffer.ybase + rows; y++) {
      const line = buffer.lines.get(y);
      if (line && line.length < cols) line.resize(cols, fill);
    }
  });
  return {
    dispose() {
      if (timer) clearTimeout(timer);
      feed.dispose();
      parsed.dispose();
      resized.dispose();
    },
  };
}
