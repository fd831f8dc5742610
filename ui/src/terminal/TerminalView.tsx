import { useQuery } from '@tanstack/react-query';
import type { ISearchOptions, SearchAddon } from '@xterm/addon-search';
import type { FitAddon } from '@xterm/addon-fit';
import type { IDisposable, Terminal } from '@xterm/xterm';
import { useCallback, useEffect, useRef, useState } from 'react';
import { emit, subscribe } from '../bridge/core';
import { errorText } from '../bridge/errors';
import { readClipboardText, writeClipboardText } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { devicesQuery } from '../ipc/queries';
import { colorCss } from '../lib/colors';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { ui, useInterface } from '../store';
import { TERMINAL_FONT } from '../store/preferences';
import { narrowedStack } from '../theme/fontStack';
import { themeFor } from '../theme/themes';
import { hasLineBreak } from './bytes';
import { OutputHighlighter, patternsForVendor } from './highlighter';
import { paintOffThread } from './paint';
import { disconnectView, isSerialDevice, reconnectSsh, restartShell, sendBreak } from './lifecycle';
import { PasteConfirmDialog } from './PasteConfirmDialog';
import { TerminalOutput } from './output';
import { afterEvent, afterParsed, countEvent, countHighlight, countWrite, countWritten } from './stats';
import { compactScrollback, loadXterm, renderWithoutFrames, syncScrollBarPerFrame } from './xterm';
import { createTypingQueue } from './typing';
import './fonts.css';
import './terminal.css';

export interface TerminalViewProps {
  sessionId: string;
  deviceId: string;
  ended: boolean;
  active: boolean;
  inSplit: boolean;
  onMoveOut?: () => void;
  isLocal: boolean;
}

const FALLBACK_FONTS = 'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace';
const SCROLLBACK_LINES = 32768;
const RESIZE_MS = 100;

const SEARCH_DECORATIONS: ISearchOptions['decorations'] = {
  matchBackground: '#8a6d00',
  matchOverviewRuler: '#d7a300',
  activeMatchBackground: '#f5c518',
  activeMatchColorOverviewRuler: '#ffdd55',
};

const ignore = () => {};
// Keystrokes of every terminal, one send_input in flight per session.
const typeInto = createTypingQueue(cmd.sendInput);

// Faces load on first use (font-display: block); the emulator measures its cell
// size from the face, so it waits for it.
function fontReady(family: string, size: number): Promise<void> {
  const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
  return fonts ? fonts.load(`${size}px ${family}`).then(ignore, ignore) : Promise.resolve();
}

const isMac = () => /mac/i.test(navigator.platform ?? '');

// The family the user chose stays as chosen; the fallback goes without the
// families this machine lacks, which the engine would otherwise query the font
// configuration about for every size and weight the terminal draws.
export function fontFamilyFor(family: string | null | undefined): string {
  const f = family?.trim();
  const fallback = typeof document === 'undefined' ? FALLBACK_FONTS : narrowedStack(FALLBACK_FONTS);
  return f ? `${f}, ${fallback}` : fallback;
}

export function fontSizeFor(deviceSize: number | null | undefined, preferred: number | null): number {
  if (typeof deviceSize === 'number' && deviceSize >= 8) return Math.min(deviceSize, TERMINAL_FONT.max);
  return preferred ?? TERMINAL_FONT.fallback;
}

interface Emulator {
  term: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  disposables: IDisposable[];
}

// One terminal session of any kind (SSH, serial console, local shell) in a pane.
export function TerminalView(props: TerminalViewProps) {
  const { sessionId, deviceId, ended, active, inSplit, onMoveOut, isLocal } = props;
  const hostRef = useRef<HTMLDivElement>(null);
  const emuRef = useRef<Emulator | null>(null);
  const [ready, setReady] = useState(false);

  const prefs = useInterface((s) => s.preferences);
  const devices = useQuery(devicesQuery);
  const device = devices.data?.find((d) => d.id === deviceId);
  const highlightOn = device?.syntax_highlighting === true;
  const quickCopyPaste = device?.quick_copy_paste === true;
  const accent = colorCss(device?.color);
  const family = device?.font_family?.trim() ? device.font_family : prefs.terminalFontFamily;
  const size = fontSizeFor(device?.font_size, prefs.terminalFontSize);
  const serial = isSerialDevice(deviceId);

  const [status, setStatus] = useState<string | null>(null);
  const [pendingPaste, setPendingPaste] = useState<string | null>(null);
  const [confirmDisconnect, setConfirmDisconnect] = useState(false);
  const keepOpen = useRef<HTMLButtonElement>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);

  // What the emulator's callbacks read: always the latest props and state.
  const live = useRef({ sessionId, deviceId, ended, highlightOn, quickCopyPaste, isLocal, reconnecting });
  live.current = { sessionId, deviceId, ended, highlightOn, quickCopyPaste, isLocal, reconnecting };

  // Made once: a new one per render would compile every pattern each time.
  const [highlighter] = useState(() => new OutputHighlighter());
  const output = useRef<TerminalOutput | null>(null);

  const pasteIntoEmulator = useCallback((text: string) => {
    emuRef.current?.term.paste(text);
  }, []);

  const routePaste = useCallback(
    (text: string) => {
      if (text === '') return;
      if (hasLineBreak(text)) setPendingPaste(text);
      else pasteIntoEmulator(text);
    },
    [pasteIntoEmulator],
  );

  const pasteFromClipboard = useCallback(() => {
    readClipboardText().then(routePaste, ignore);
  }, [routePaste]);

  const startReconnect = useCallback(() => {
    const l = live.current;
    // Serial consoles come back through the core's own reopening.
    if (l.reconnecting || (!l.isLocal && isSerialDevice(l.deviceId))) return;
    live.current.reconnecting = true;
    setReconnecting(true);
    const op = l.isLocal ? restartShell(l.sessionId) : reconnectSsh(l.sessionId, l.deviceId);
    op.finally(() => {
      live.current.reconnecting = false;
      setReconnecting(false);
    });
  }, []);

  const keyHandler = useRef<(e: KeyboardEvent) => boolean>(() => true);
  keyHandler.current = (e: KeyboardEvent): boolean => {
    const mod = e.metaKey || e.ctrlKey;
    const down = e.type === 'keydown';
    const claim = (action: () => void) => {
      if (down) {
        e.preventDefault();
        action();
      }
      return false;
    };
    // A key the window's shortcut layer took (Ctrl+K opens the palette) never
    // reaches the remote as a control character.
    if (e.defaultPrevented) return false;
    const key = e.key;
    if (mod && !e.altKey && !e.shiftKey && key.toLowerCase() === 'f') return claim(() => setSearchOpen((o) => !o));
    if (mod && !e.altKey && e.shiftKey && key.toLowerCase() === 'k') return claim(() => emit('menu:clear-terminal').catch(ignore));
    const fontStep = (d: number) => () =>
      ui().setTerminalFontSize((ui().preferences.terminalFontSize ?? TERMINAL_FONT.fallback) + d);
    if (mod && !e.altKey && (key === '+' || key === '=')) return claim(fontStep(1));
    if (mod && !e.altKey && (key === '-' || key === '_')) return claim(fontStep(-1));
    if (mod && !e.altKey && !e.shiftKey && key === '0') return claim(() => ui().setTerminalFontSize(null));
    const ctrlShiftOnly = e.ctrlKey && e.shiftKey && !e.metaKey && !e.altKey && !isMac();
    if (ctrlShiftOnly && key.toLowerCase() === 'c') {
      return claim(() => {
        const sel = emuRef.current?.term.getSelection() ?? '';
        if (sel !== '') writeClipboardText(sel).catch(ignore);
      });
    }
    if (ctrlShiftOnly && key.toLowerCase() === 'v') return claim(pasteFromClipboard);
    const plain = !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
    if (plain && key === 'Enter' && live.current.ended) return claim(startReconnect);
    return true;
  };

  // Creation: once per view.
  useEffect(() => {
    let gone = false;
    let observer: ResizeObserver | null = null;
    Promise.all([loadXterm(), fontReady(fontFamilyFor(family), size)]).then(([x]) => {
      const host = hostRef.current;
      if (gone || !host) return;
      const s = ui();
      const term = new x.Terminal({
        theme: themeFor(s.preferences.themeId).terminal,
        fontFamily: fontFamilyFor(family),
        fontSize: size,
        cursorBlink: true,
        scrollback: SCROLLBACK_LINES,
        allowProposedApi: true,
      });
      const fit = new x.FitAddon();
      const search = new x.SearchAddon();
      term.loadAddon(fit);
      term.loadAddon(search);
      term.loadAddon(new x.Unicode11Addon());
      term.unicode.activeVersion = '11';
      term.open(host);
      syncScrollBarPerFrame(term);
      renderWithoutFrames(term);
      try {
        const webgl = new x.WebglAddon();
        webgl.onContextLoss(() => webgl.dispose());
        term.loadAddon(webgl);
      } catch {
        // No WebGL2 here: the default renderer draws instead.
      }
      const disposables: IDisposable[] = [compactScrollback(term)];
      // A remote program never sets the local clipboard (OSC 52).
      disposables.push(term.parser.registerOscHandler(52, () => true));
      term.attachCustomKeyEventHandler((e) => keyHandler.current(e));
      disposables.push(
        term.onData((data) => {
          const l = live.current;
          if (l.ended) return;
          typeInto(l.sessionId, data, (e) => setStatus(`send failed: ${errorText(e)}`));
        }),
      );
      disposables.push(
        term.onSelectionChange(() => {
          if (!live.current.quickCopyPaste) return;
          const sel = term.getSelection();
          if (sel !== '') writeClipboardText(sel).catch(ignore);
        }),
      );
      let resizeTimer: ReturnType<typeof setTimeout> | null = null;
      disposables.push(
        term.onResize(({ cols, rows }) => {
          if (resizeTimer) clearTimeout(resizeTimer);
          resizeTimer = setTimeout(() => {
            resizeTimer = null;
            cmd.resizePty(live.current.sessionId, cols, rows).catch(ignore);
          }, RESIZE_MS);
        }),
        { dispose: () => resizeTimer && clearTimeout(resizeTimer) },
      );
      emuRef.current = { term, fit, search, disposables };
      safeFit(host, fit);
      focusUnlessTyping(term, host);
      observer = new ResizeObserver(() => safeFit(host, fit));
      observer.observe(host);
      setReady(true);
      output.current?.start();
    }, ignore);
    return () => {
      gone = true;
      observer?.disconnect();
      const emu = emuRef.current;
      emuRef.current = null;
      if (emu) {
        emu.disposables.forEach((d) => d.dispose());
        emu.search.dispose();
        // The GPU renderer's glyph atlas is shared by every terminal and draws
        // through a hidden canvas it puts in whichever terminal drew last; left
        // in this one, it would keep the closed tab's elements, emulator and
        // scrollback alive for as long as any other tab is open.
        const canvases = [...(emu.term.element?.querySelectorAll('canvas') ?? [])];
        canvases.forEach((c) => c.remove());
        emu.term.dispose();
        // The renderer's drawing buffers and glyph textures go now, not at the
        // next garbage collection (the atlas's own hidden canvas draws in 2D).
        for (const c of canvases) {
          if (c.style.display !== 'none') c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();
        }
      }
    };
    // The options of the moment seed the emulator; later changes are applied below.
  }, []);

  // Font and theme follow the device and the preferences.
  const fontFamily = fontFamilyFor(family);
  useEffect(() => {
    const emu = emuRef.current;
    if (!emu) return;
    let gone = false;
    let f = 0;
    void fontReady(fontFamily, size).then(() => {
      if (gone) return;
      emu.term.options.fontFamily = fontFamily;
      emu.term.options.fontSize = size;
      f = requestAnimationFrame(() => hostRef.current && safeFit(hostRef.current, emu.fit));
    });
    return () => {
      gone = true;
      cancelAnimationFrame(f);
    };
  }, [ready, fontFamily, size]);

  useEffect(() => {
    if (emuRef.current) emuRef.current.term.options.theme = themeFor(prefs.themeId).terminal;
  }, [ready, prefs.themeId]);

  useEffect(() => {
    highlighter.setPatterns(patternsForVendor(device?.vendor));
  }, [device?.vendor]);

  // Output subscription: a fresh start for every session id.
  useEffect(() => {
    setStatus(null);
    highlighter.reset();
    const emu = emuRef.current;
    if (emu) {
      emu.term.clear();
      emu.term.reset();
      emu.term.options.disableStdin = false;
    }
    const out = new TerminalOutput(
      {
        ready: () => emuRef.current !== null,
        write: (text, parsed) => {
          countWrite();
          emuRef.current?.term.write(text, parsed);
        },
      },
      {
        feed: (text, enabled) => {
          const start = performance.now();
          const [block, after] = highlighter.split(text, enabled);
          const painted = block === '' ? '' : paintOffThread(highlighter, block);
          countHighlight(performance.now() - start);
          return typeof painted === 'string' ? painted + after : painted.then((p) => p + after);
        },
        flush: () => highlighter.flush(),
      },
      () => live.current.highlightOn,
      (bytes) => {
        countWritten(bytes);
        afterParsed(out.unparsed === 0 && out.waiting === 0);
      },
    );
    output.current = out;
    // The bridge hands every output event over as bytes.
    const offOutput = subscribe<{ data?: Uint8Array }>(`pty:${sessionId}:output`, (m) => {
      const data = m.payload?.data;
      countEvent();
      if (data instanceof Uint8Array) out.push(data);
      afterEvent(out.unparsed === 0 && out.waiting > 0);
      // Taken once its bytes are in the emulator: the core sends on meanwhile,
      // up to a few events, so a flood waits in the session, not here.
      return out.handedOver();
    });
    const offClosed = subscribe<{ reason?: string }>(`pty:${sessionId}:closed`, (m) => {
      setStatus(typeof m.payload?.reason === 'string' ? m.payload.reason : '');
      out.close();
      if (emuRef.current) emuRef.current.term.options.disableStdin = true;
      ui().markSessionEnded(sessionId);
    });
    const offClear = subscribe(`ui:clear-terminal:${sessionId}`, () => emuRef.current?.term.clear());
    const offFocus = subscribe(`ui:focus-terminal:${sessionId}`, () => emuRef.current?.term.focus());
    return () => {
      offOutput();
      offClosed();
      offClear();
      offFocus();
      out.dispose();
      if (output.current === out) output.current = null;
    };
  }, [sessionId]);

  // Ended or live again: keyboard input follows, and the size goes to the core. The
  // status line goes only when an ended session comes back: an end held for a view
  // still loading arrives as it mounts, before this render knows of it.
  const wasEnded = useRef(ended);
  useEffect(() => {
    const emu = emuRef.current;
    if (wasEnded.current && !ended) setStatus(null);
    wasEnded.current = ended;
    if (!emu) return;
    emu.term.options.disableStdin = ended;
    cmd.resizePty(sessionId, emu.term.cols, emu.term.rows).catch(ignore);
  }, [ready, sessionId, ended]);

  // A tab coming into view refits and takes the focus.
  useEffect(() => {
    if (!active || !ready) return;
    const f = requestAnimationFrame(() => {
      const emu = emuRef.current;
      if (!emu || !hostRef.current) return;
      safeFit(hostRef.current, emu.fit);
      focusUnlessTyping(emu.term, hostRef.current);
    });
    return () => cancelAnimationFrame(f);
  }, [active, ready]);

  const closePaste = () => setPendingPaste(null);

  const onDisconnectButton = () => {
    if (ended) {
      ui().removeSession(sessionId);
      return;
    }
    if (prefs.warnOnSessionClose) setConfirmDisconnect(true);
    else void disconnectNow();
  };
  const disconnectNow = async () => {
    const failure = await disconnectView(sessionId);
    if (failure !== null) setStatus(`disconnect failed: ${failure}`);
  };

  return (
    <div
      className="terminal-view"
      data-testid={`terminal-${sessionId}`}
      data-session-id={sessionId}
      style={accent ? { borderLeft: `4px solid ${accent}` } : undefined}
      onFocusCapture={() => ui().setActivePane(sessionId)}
      onPointerDownCapture={() => ui().setActivePane(sessionId)}
    >
      <div className="terminal-header">
        <span className="mono terminal-title">
          {ended ? 'ended:' : 'connected:'} {deviceId}
        </span>
        {highlightOn && (
          <span className="terminal-badge" title="Edit the device to disable">
            syntax highlighting
          </span>
        )}
        <span className="terminal-header-buttons">
          {serial && !ended && (
            <button
              type="button"
              className="button button--ghost"
              title="Send a serial BREAK (interrupt boot / reach ROMMON)"
              onClick={() => void sendBreak(sessionId)}
            >
              Break
            </button>
          )}
          {inSplit && onMoveOut && (
            <button type="button" className="button button--ghost" title="Move this pane out into its own tab" onClick={onMoveOut}>
              Own tab
            </button>
          )}
          <button type="button" className="button button--ghost" onClick={onDisconnectButton}>
            {ended ? 'Close' : 'Disconnect'}
          </button>
        </span>
      </div>
      <div className="terminal-body">
        <div
          ref={hostRef}
          className="terminal-screen terminal-host"
          data-terminal-screen
          tabIndex={-1}
          onFocus={(e) => {
            // Focus given to the pane goes on to the emulator's input.
            if (e.target === e.currentTarget) emuRef.current?.term.focus();
          }}
          onPasteCapture={(e) => {
            const text = e.clipboardData?.getData('text/plain') ?? '';
            if (hasLineBreak(text)) {
              e.preventDefault();
              e.stopPropagation();
              setPendingPaste(text);
            }
          }}
          onContextMenu={(e) => {
            if (!quickCopyPaste) return;
            e.preventDefault();
            pasteFromClipboard();
          }}
          onMouseDown={(e) => {
            if (e.button === 1 && quickCopyPaste) {
              e.preventDefault();
              pasteFromClipboard();
            }
          }}
          onDragOver={(e) => e.preventDefault()}
          onDrop={(e) => {
            const text = e.dataTransfer.getData('text/plain');
            if (!text) return;
            e.preventDefault();
            routePaste(text);
          }}
        />
        {searchOpen && emuRef.current && (
          <SearchOverlay
            search={emuRef.current.search}
            terminal={emuRef.current.term}
            onClose={() => {
              setSearchOpen(false);
              emuRef.current?.term.focus();
            }}
          />
        )}
      </div>
      {status !== null && (
        <div className="terminal-status" data-testid="terminal-status">
          {isLocal ? (
            <>
              the shell exited — <strong>{reconnecting ? 'starting a new shell…' : 'press Enter for a new shell'}</strong>
            </>
          ) : (
            <>
              session ended: {status} — <strong>{reconnecting ? 'reconnecting…' : 'press Enter to reconnect'}</strong>
            </>
          )}
        </div>
      )}
      <PasteConfirmDialog
        open={pendingPaste !== null}
        text={pendingPaste ?? ''}
        onClose={closePaste}
        onConfirm={(text) => {
          pasteIntoEmulator(text);
          closePaste();
        }}
        onCloseFocus={() => emuRef.current?.term.focus()}
      />
      <Modal
        open={confirmDisconnect}
        role="alertdialog"
        testId="disconnect-dialog"
        onDismiss={() => setConfirmDisconnect(false)}
        initialFocus={() => keepOpen.current}
      >
        <ModalTitle className="dialog-title">Disconnect session?</ModalTitle>
        <ModalDescription className="dialog-text">
          The connection to <strong>{deviceId}</strong> is still open. Disconnecting ends the SSH session.
        </ModalDescription>
        <div className="dialog-buttons">
          <button ref={keepOpen} type="button" className="button" onClick={() => setConfirmDisconnect(false)}>
            Keep open
          </button>
          <button
            type="button"
            className="button button--destructive"
            onClick={() => {
              setConfirmDisconnect(false);
              void disconnectNow();
            }}
          >
            Disconnect
          </button>
        </div>
      </Modal>
    </div>
  );
}

// The terminal takes the focus unless the user is typing in a field elsewhere
// (renaming a tab, say), which would lose its text.
function focusUnlessTyping(term: Terminal, host: HTMLElement) {
  const el = document.activeElement as HTMLElement | null;
  // Another terminal's input is no field being typed in.
  const typing =
    el && (el.matches('input, textarea, select') || el.isContentEditable) && !host.contains(el) && !el.closest('.xterm');
  if (!typing) term.focus();
}

function safeFit(host: HTMLElement, fit: FitAddon) {
  if (host.clientWidth === 0 || host.clientHeight === 0) return;
  try {
    fit.fit();
  } catch {
    // A fit during teardown or before the first paint changes nothing worth keeping.
  }
}

// Searching 32768 lines and decorating every match takes long enough that a
// search per keystroke falls behind typing: the field's text waits this long.
export const SEARCH_DEBOUNCE_MS = 120;

function SearchOverlay({ search, terminal, onClose }: { search: SearchAddon; terminal: Terminal; onClose(): void }) {
  const [term, setTerm] = useState('');
  const [result, setResult] = useState<{ index: number; count: number } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const opts: ISearchOptions = { decorations: SEARCH_DECORATIONS };

  const cancelPending = () => {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
  };

  useEffect(() => {
    field.current?.focus();
    field.current?.select();
    const sub = search.onDidChangeResults((r) => setResult({ index: r.resultIndex, count: r.resultCount }));
    // However the overlay goes (Escape, its button, Mod+F again), no match stays
    // marked, and a search still waiting never runs.
    return () => {
      sub.dispose();
      cancelPending();
      search.clearDecorations();
      // The active match is also the emulator's selection.
      terminal.clearSelection();
    };
  }, [search, terminal]);

  // Enter and the arrows search at once, for the text as it is now.
  const now = (t: string) => {
    cancelPending();
    return t;
  };
  const next = () => term && search.findNext(now(term), opts);
  const prev = () => term && search.findPrevious(now(term), opts);
  const counter =
    term === '' || result === null
      ? ''
      : result.count === 0
        ? '0/0'
        : `${result.index + 1}/${result.index < 0 ? '…' : result.count}`;

  return (
    <div className="terminal-search" data-testid="terminal-search">
      <input
        ref={field}
        className="input"
        placeholder="Search scrollback…"
        value={term}
        onChange={(e) => {
          const t = e.target.value;
          setTerm(t);
          cancelPending();
          if (t === '') {
            search.clearDecorations();
            setResult(null);
          } else {
            pending.current = setTimeout(() => {
              pending.current = null;
              search.findNext(t, { ...opts, incremental: true });
            }, SEARCH_DEBOUNCE_MS);
          }
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            if (e.shiftKey) prev();
            else next();
          } else if (e.key === 'ArrowDown') {
            e.preventDefault();
            next();
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            prev();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <span className="terminal-search-count">{counter}</span>
      <button type="button" className="button button--ghost" title="Find previous (Shift+Enter / ↑)" onClick={prev}>
        ↑
      </button>
      <button type="button" className="button button--ghost" title="Find next (Enter / ↓)" onClick={next}>
        ↓
      </button>
      <button type="button" className="button button--ghost" title="Close (Esc)" onClick={onClose}>
        ✕
      </button>
    </div>
  );
}
