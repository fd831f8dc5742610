// The emulator and its add-ons load with the first terminal, not with the page.
import type { Terminal } from '@xterm/xterm';
import type { FitAddon } from '@xterm/addon-fit';
import type { SearchAddon } from '@xterm/addon-search';
import type { Unicode11Addon } from '@xterm/addon-unicode11';
import type { WebglAddon } from '@xterm/addon-webgl';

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

interface ViewportInternals {
  _core?: { _viewport?: { _sync?: (ydisp?: number) => void } };
}

// The emulator brings its scroll bar up to date synchronously on every line
// that scrolls (sizes, position and a hide timer), which under a flood of output
// costs more than parsing the line. Once per animation frame shows the same.
// Internal to the emulator, so only where it has exactly this shape.
export function syncScrollBarPerFrame(term: Terminal): void {
  const viewport = (term as unknown as ViewportInternals)._core?._viewport;
  const sync = viewport?._sync;
  if (!viewport || typeof sync !== 'function') return;
  let queued = false;
  let ydisp: number | undefined;
  viewport._sync = (y?: number) => {
    ydisp = y;
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      try {
        sync.call(viewport, ydisp);
      } catch {
        // The emulator went in the meantime.
      }
    });
  };
}
