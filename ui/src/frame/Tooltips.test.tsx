// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OPEN_DELAY_MS, SKIP_DELAY_MS, TooltipHost, placeTip, tip, type TipSide } from './Tooltips';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('placeTip', () => {
  const view = { width: 800, height: 600 };
  const size = { width: 100, height: 20 };
  const box = (left: number, top: number, w = 40, h = 30) => ({ left, top, right: left + w, bottom: top + h });
  it.each<[string, ReturnType<typeof box>, TipSide, { side: TipSide; left: number; top: number }]>([
    ['right of the trigger, centred on it', box(0, 100), 'right', { side: 'right', left: 40, top: 105 }],
    ['below, centred', box(300, 100), 'bottom', { side: 'bottom', left: 270, top: 130 }],
    ['above, centred', box(300, 100), 'top', { side: 'top', left: 270, top: 80 }],
    ['above does not fit at the top edge: below', box(300, 5), 'top', { side: 'bottom', left: 270, top: 35 }],
    ['below does not fit at the bottom edge: above', box(300, 580, 40, 20), 'bottom', { side: 'top', left: 270, top: 560 }],
    ['right does not fit at the right edge: left', box(750, 100), 'right', { side: 'left', left: 650, top: 105 }],
    ['slid into the window at the left edge', box(0, 100), 'bottom', { side: 'bottom', left: 0, top: 130 }],
    ['slid into the window at the right edge', box(780, 100, 20), 'top', { side: 'top', left: 700, top: 80 }],
    ['slid into the window at the top', box(0, 0, 40, 10), 'right', { side: 'right', left: 40, top: 0 }],
  ])('%s', (_, trigger, side, want) => {
    expect(placeTip(trigger, size, side, view)).toEqual(want);
  });

  it('keeps its side when neither side fits', () => {
    expect(placeTip(box(300, 0, 40, 600), size, 'top', view).side).toBe('top');
  });
});

describe('TooltipHost', () => {
  let root: Root;
  let host: HTMLElement;
  let first: HTMLButtonElement;
  let second: HTMLButtonElement;

  const tooltip = () => document.querySelector<HTMLElement>('[role="tooltip"]');
  const fire = (target: EventTarget, event: Event) => act(() => void target.dispatchEvent(event));
  // jsdom has no PointerEvent; the handlers only read the fields MouseEvent has and pointerType.
  const pointer = (type: string, init: MouseEventInit & { pointerType?: string } = {}) =>
    Object.assign(new MouseEvent(type, { bubbles: true, ...init }), { pointerType: init.pointerType ?? 'mouse' });
  const hover = (el: Element) => fire(el, pointer('pointermove'));
  const leave = (el: Element, to: Element = document.body) => fire(el, pointer('pointerout', { relatedTarget: to }));
  const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

  beforeEach(() => {
    vi.useFakeTimers();
    const make = (text: string, side: TipSide) => {
      const b = document.createElement('button');
      for (const [k, v] of Object.entries(tip(text, side))) b.setAttribute(k, v);
      b.append(document.createElement('span'));
      document.body.append(b);
      return b;
    };
    first = make('Collapse sidebar (Ctrl+B)', 'bottom');
    second = make('SSH sessions', 'right');
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(<TooltipHost />));
  });

  afterEach(() => {
    act(() => root.unmount());
    document.body.replaceChildren();
    vi.useRealTimers();
  });

  it('shows on hover after the delay, describes the trigger while up, and hides on leaving', () => {
    hover(first.firstElementChild!);
    wait(OPEN_DELAY_MS - 1);
    expect(tooltip()).toBeNull();
    wait(1);
    expect(tooltip()?.textContent).toBe('Collapse sidebar (Ctrl+B)');
    expect(first.getAttribute('aria-describedby')).toBe(tooltip()!.id);
    // Moving within the trigger keeps it.
    fire(first.firstElementChild!, pointer('pointerout', { relatedTarget: first }));
    expect(tooltip()).not.toBeNull();
    leave(first);
    expect(tooltip()).toBeNull();
    expect(first.hasAttribute('aria-describedby')).toBe(false);
  });

  it('never opens when the pointer leaves before the delay, nor for touch', () => {
    hover(first);
    wait(OPEN_DELAY_MS / 2);
    leave(first);
    wait(OPEN_DELAY_MS);
    expect(tooltip()).toBeNull();
    fire(second, pointer('pointermove', { pointerType: 'touch' }));
    wait(OPEN_DELAY_MS);
    expect(tooltip()).toBeNull();
  });

  it('opens the next one at once just after one closed, and waits again later', () => {
    hover(first);
    wait(OPEN_DELAY_MS);
    leave(first, second);
    hover(second);
    expect(tooltip()?.textContent).toBe('SSH sessions');
    leave(second);
    wait(SKIP_DELAY_MS);
    hover(first);
    expect(tooltip()).toBeNull();
    wait(OPEN_DELAY_MS);
    expect(tooltip()).not.toBeNull();
  });

  it('stays up while the pointer crosses onto the tooltip, and hides when it leaves it', () => {
    hover(first);
    wait(OPEN_DELAY_MS);
    const box = tooltip()!;
    leave(first, box);
    expect(tooltip()).toBe(box);
    fire(box, pointer('pointerout', { relatedTarget: document.body }));
    expect(tooltip()).toBeNull();
  });

  it('shows at once on keyboard focus and hides on blur; Escape hides it and is taken', () => {
    act(() => first.focus());
    expect(tooltip()?.textContent).toBe('Collapse sidebar (Ctrl+B)');
    act(() => second.focus());
    expect(tooltip()?.textContent).toBe('SSH sessions');
    expect(first.hasAttribute('aria-describedby')).toBe(false);
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    fire(second, escape);
    expect(tooltip()).toBeNull();
    expect(escape.defaultPrevented).toBe(true);
    // With nothing shown, Escape is left to others.
    const again = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    fire(second, again);
    expect(again.defaultPrevented).toBe(false);
    act(() => second.blur());
    act(() => first.focus());
    act(() => first.blur());
    expect(tooltip()).toBeNull();
  });

  it('a click closes it, and the focus a click gives does not open it', () => {
    hover(first);
    wait(OPEN_DELAY_MS);
    fire(first, pointer('pointerdown'));
    expect(tooltip()).toBeNull();
    act(() => first.focus());
    fire(first, pointer('pointerup'));
    fire(first, pointer('click'));
    // Still over the same trigger: it stays closed until the pointer comes back.
    hover(first);
    wait(OPEN_DELAY_MS);
    expect(tooltip()).toBeNull();
  });

  it('follows the trigger: its text changes, it goes when the trigger goes', async () => {
    act(() => first.focus());
    await act(async () => first.setAttribute('data-tooltip', 'Expand sidebar'));
    expect(tooltip()?.textContent).toBe('Expand sidebar');
    await act(async () => first.remove());
    expect(tooltip()).toBeNull();
  });
});
