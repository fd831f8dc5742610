import * as ContextMenu from '@radix-ui/react-context-menu';
import * as Dialog from '@radix-ui/react-dialog';
import * as Popover from '@radix-ui/react-popover';
import { ChevronLeft, ChevronRight, Sparkles } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { emit } from '../bridge/core';
import { readClipboardText } from '../bridge/plugins';
import { AccentColorPicker } from '../devices/pickers';
import { colorCss } from '../lib/colors';
import { ui, useInterface } from '../store';
import type { BarButton } from '../store/preferences';
import { find, focusedPaneId, isTerminal } from '../store/tabs';
import { hasLineBreak } from './bytes';
import { sendButtonString } from './buttonString';
import { PasteConfirmDialog } from './PasteConfirmDialog';
import './terminal.css';

const ignore = () => {};

type PasteAsk = { text: string; resolve(text: string | null): void };

// Runs a button: agent buttons fill the chat box; the others type into the
// focused terminal pane, when it is a live terminal.
export function pressButton(button: BarButton, guardPaste: (text: string) => Promise<string | null>): void {
  const s = ui();
  if (button.target === 'agent') {
    s.setAgentPrompt(button.value);
    if (!s.chatPanelOpen) s.toggleChatPanel();
    return;
  }
  const rec = find(s, focusedPaneId(s));
  if (!rec || rec.ended || !isTerminal(rec)) return;
  void sendButtonString(rec.sessionId, button.value, { readClipboard: readClipboardText, guardPaste });
  emit(`ui:focus-terminal:${rec.sessionId}`).catch(ignore);
}

// Back to the focused pane's terminal, as after a button without a dialog.
function focusTerminal(): void {
  const s = ui();
  const rec = find(s, focusedPaneId(s));
  if (rec && isTerminal(rec)) emit(`ui:focus-terminal:${rec.sessionId}`).catch(ignore);
}

function tint(color: string | undefined) {
  const c = colorCss(color);
  return c
    ? { background: `color-mix(in srgb, ${c} 22%, transparent)`, borderColor: `color-mix(in srgb, ${c} 50%, transparent)` }
    : undefined;
}

export function ButtonBarView() {
  const show = useInterface((s) => s.preferences.showButtonBar);
  const bars = useInterface((s) => s.preferences.buttonBars);
  const activeId = useInterface((s) => s.preferences.activeButtonBarId);
  const bar = bars.find((b) => b.id === activeId) ?? bars[0];
  const [mapOpen, setMapOpen] = useState<{ button: BarButton | null } | null>(null);
  const [nameOpen, setNameOpen] = useState<'new' | 'rename' | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const [ask, setAsk] = useState<PasteAsk | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ left: false, right: false });

  const measure = () => {
    const el = strip.current;
    if (!el) return;
    setScroll({ left: el.scrollLeft > 0, right: el.scrollLeft + el.clientWidth < el.scrollWidth - 1 });
  };
  useLayoutEffect(measure, [bar, show]);
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const obs = new ResizeObserver(measure);
    obs.observe(el);
    return () => obs.disconnect();
  }, [show]);

  // The clipboard step of a button passes the same multi-line guard as a paste.
  const guardPaste = (text: string) =>
    hasLineBreak(text) ? new Promise<string | null>((resolve) => setAsk({ text, resolve })) : Promise.resolve(text);

  if (!show || !bar) return null;
  const scrollBy = (dir: 1 | -1) => {
    const el = strip.current;
    if (el) el.scrollBy({ left: dir * Math.max(120, el.clientWidth * 0.6), behavior: 'smooth' });
  };
  const overflow = scroll.left || scroll.right;

  return (
    <>
      <ContextMenu.Root>
        <ContextMenu.Trigger asChild>
          <div className="bottom-bar button-bar" data-testid="button-bar">
            {bars.length > 1 && (
              <>
                <button type="button" className="button button--ghost" aria-label="Previous button bar" onClick={() => ui().cycleBar(-1)}>
                  <ChevronLeft size={14} aria-hidden />
                </button>
                <button type="button" className="button button--ghost" aria-label="Next button bar" onClick={() => ui().cycleBar(1)}>
                  <ChevronRight size={14} aria-hidden />
                </button>
                <Popover.Root open={listOpen} onOpenChange={setListOpen}>
                  <Popover.Trigger className="button button--ghost" title="Jump to a button bar">
                    {bar.name}
                  </Popover.Trigger>
                  <Popover.Portal>
                    <Popover.Content className="bar-menu" side="top" align="start">
                      {bars.map((b) => (
                        <button
                          key={b.id}
                          type="button"
                          style={b.id === bar.id ? { fontWeight: 700 } : undefined}
                          onClick={() => {
                            ui().setActiveBar(b.id);
                            setListOpen(false);
                          }}
                        >
                          {b.name} <span className="text-muted">{b.buttons.length}</span>
                        </button>
                      ))}
                      <button
                        type="button"
                        onClick={() => {
                          setListOpen(false);
                          setNameOpen('new');
                        }}
                      >
                        New bar…
                      </button>
                    </Popover.Content>
                  </Popover.Portal>
                </Popover.Root>
              </>
            )}
            {overflow && (
              <button type="button" className="button button--ghost" aria-label="Scroll buttons left" disabled={!scroll.left} onClick={() => scrollBy(-1)}>
                <ChevronLeft size={14} aria-hidden />
              </button>
            )}
            <div className="bar-strip" ref={strip} onScroll={measure}>
              {bar.buttons.length === 0 && (
                <button type="button" className="button button--ghost" onClick={() => setMapOpen({ button: null })}>
                  New button…
                </button>
              )}
              {bar.buttons.map((b) => (
                <ContextMenu.Root key={b.id}>
                  <ContextMenu.Trigger asChild>
                    <button
                      type="button"
                      className="button bar-button"
                      style={tint(b.color)}
                      title={b.target === 'agent' ? `Ask the AI: ${b.value}` : b.value}
                      onClick={() => pressButton(b, guardPaste)}
                    >
                      {b.target === 'agent' && <Sparkles size={12} aria-hidden />}
                      {b.label}
                    </button>
                  </ContextMenu.Trigger>
                  <ContextMenu.Portal>
                    <ContextMenu.Content className="bar-menu" onClick={(e) => e.stopPropagation()}>
                      <ContextMenu.Item onSelect={() => setMapOpen({ button: b })}>Edit…</ContextMenu.Item>
                      <ContextMenu.Item onSelect={() => ui().removeButton(b.id)}>Delete</ContextMenu.Item>
                    </ContextMenu.Content>
                  </ContextMenu.Portal>
                </ContextMenu.Root>
              ))}
            </div>
            {overflow && (
              <button type="button" className="button button--ghost" aria-label="Scroll buttons right" disabled={!scroll.right} onClick={() => scrollBy(1)}>
                <ChevronRight size={14} aria-hidden />
              </button>
            )}
          </div>
        </ContextMenu.Trigger>
        <ContextMenu.Portal>
          <ContextMenu.Content className="bar-menu">
            <ContextMenu.Item onSelect={() => setMapOpen({ button: null })}>New button…</ContextMenu.Item>
            <ContextMenu.Item onSelect={() => setNameOpen('new')}>New bar…</ContextMenu.Item>
            <ContextMenu.Item onSelect={() => setNameOpen('rename')}>Rename bar…</ContextMenu.Item>
            <ContextMenu.Item disabled={bars.length <= 1} onSelect={() => ui().removeBar(bar.id)}>
              Delete bar
            </ContextMenu.Item>
            <ContextMenu.Item onSelect={() => ui().setShowButtonBar(false)}>Hide button bar</ContextMenu.Item>
          </ContextMenu.Content>
        </ContextMenu.Portal>
      </ContextMenu.Root>
      <MapButtonDialog state={mapOpen} onClose={() => setMapOpen(null)} />
      <BarNameDialog mode={nameOpen} current={bar.name} barId={bar.id} onClose={() => setNameOpen(null)} />
      <PasteConfirmDialog
        open={ask !== null}
        text={ask?.text ?? ''}
        onClose={() => {
          ask?.resolve(null);
          setAsk(null);
        }}
        onConfirm={(text) => {
          ask?.resolve(text);
          setAsk(null);
        }}
        onCloseFocus={focusTerminal}
      />
    </>
  );
}

function MapButtonDialog({ state, onClose }: { state: { button: BarButton | null } | null; onClose(): void }) {
  const [label, setLabel] = useState('');
  const [value, setValue] = useState('');
  const [target, setTarget] = useState<'session' | 'agent'>('session');
  const [color, setColor] = useState('');
  useEffect(() => {
    if (!state) return;
    const b = state.button;
    setLabel(b?.label ?? '');
    setValue(b?.value ?? '');
    setTarget(b?.target === 'agent' ? 'agent' : 'session');
    setColor(b?.color ?? '');
  }, [state]);
  const ok = label.trim() !== '' && value !== '';
  const save = () => {
    if (!ok || !state) return;
    const input = { label: label.trim(), value, color: color || null, target: target === 'agent' ? 'agent' : null };
    if (state.button) ui().updateButton(state.button.id, input);
    else ui().addButton(input);
    onClose();
  };
  return (
    <Dialog.Root open={state !== null} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby={undefined}>
          <Dialog.Title className="dialog-title">{state?.button ? 'Edit button' : 'Map button'}</Dialog.Title>
          <div className="dialog-form">
            <label className="prompt-field">
              Function
              <select className="input" value="send" disabled>
                <option value="send">Send String</option>
              </select>
            </label>
            <label className="prompt-field">
              Label
              <input
                className="input"
                autoFocus
                placeholder="show ver"
                value={label}
                onChange={(e) => setLabel(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && save()}
              />
            </label>
            <label className="prompt-field">
              String
              <input
                className="input mono"
                placeholder={'show version\\r'}
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                value={value}
                onChange={(e) => setValue(e.target.value)}
              />
              <span className="text-muted">
                <code>\r</code> Enter, <code>\n</code> newline, <code>\p</code> 1 s delay, <code>\v</code> paste clipboard,{' '}
                <code>\e</code> or <code>\###</code> ESC or octal byte, <code>\\</code> backslash
              </span>
            </label>
            <label className="prompt-field">
              Send to
              <select className="input" value={target} onChange={(e) => setTarget(e.target.value as 'session' | 'agent')}>
                <option value="session">Terminal — send to the device</option>
                <option value="agent">AI prompt — fill the chat box</option>
              </select>
              {target === 'agent' && (
                <span className="text-muted">
                  The text is placed in the AI composer for you to review and send — the escape codes above don&apos;t
                  apply. Anything the assistant then proposes still needs the usual approval.
                </span>
              )}
            </label>
            <div className="prompt-field">
              Color
              <AccentColorPicker value={color} onChange={setColor} />
            </div>
          </div>
          <div className="dialog-buttons">
            <button type="button" className="button" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="button button--primary" disabled={!ok} onClick={save}>
              OK
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function BarNameDialog(props: { mode: 'new' | 'rename' | null; current: string; barId: string; onClose(): void }) {
  const { mode, current, barId, onClose } = props;
  const [name, setName] = useState('');
  useEffect(() => {
    if (mode) setName(mode === 'rename' ? current : '');
  }, [mode, current]);
  const ok = name.trim() !== '';
  const save = () => {
    if (!ok) return;
    if (mode === 'rename') ui().renameBar(barId, name.trim());
    else ui().addBar(name.trim());
    onClose();
  };
  return (
    <Dialog.Root open={mode !== null} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby={undefined}>
          <Dialog.Title className="dialog-title">{mode === 'rename' ? 'Rename bar' : 'New button bar'}</Dialog.Title>
          <label className="prompt-field">
            Name
            <input
              className="input"
              autoFocus
              maxLength={32}
              placeholder="Routers"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && save()}
            />
          </label>
          <div className="dialog-buttons">
            <button type="button" className="button" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="button button--primary" disabled={!ok} onClick={save}>
              OK
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
