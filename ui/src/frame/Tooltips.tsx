// One tooltip for the whole page. A trigger only carries its text (data-tooltip) and
// its side (data-tooltip-side); pointer and focus events are read at the document.
// A trigger thus costs no component tree of its own, its DOM node is never swapped
// for another, and the tooltip's own DOM exists only while it is shown.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

export type TipSide = 'top' | 'right' | 'bottom' | 'left';

// Spread on the trigger: <button {...tip('Settings', 'right')}>.
export function tip(text: string, side: TipSide = 'top') {
  return { 'data-tooltip': text, 'data-tooltip-side': side };
}

// Hovering waits this long; focus shows at once.
export const OPEN_DELAY_MS = 400;
// Within this long of one closing, the next opens without the wait.
export const SKIP_DELAY_MS = 300;

const OPPOSITE: Record<TipSide, TipSide> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

// Beside the trigger, centred on it, turned to the other side when it does not fit
// on its own and does there; slid along the trigger to stay in the window.
export function placeTip(
  trigger: { left: number; top: number; right: number; bottom: number },
  size: { width: number; height: number },
  side: TipSide,
  view: { width: number; height: number },
): { side: TipSide; left: number; top: number } {
  const { width: w, height: h } = size;
  const fits = (s: TipSide) =>
    s === 'top'
      ? trigger.top - h >= 0
      : s === 'bottom'
        ? trigger.bottom + h <= view.height
        : s === 'left'
          ? trigger.left - w >= 0
          : trigger.right + w <= view.width;
  if (!fits(side) && fits(OPPOSITE[side])) side = OPPOSITE[side];
  const clamp = (v: number, max: number) => Math.max(0, Math.min(v, max));
  if (side === 'top' || side === 'bottom') {
    const left = clamp((trigger.left + trigger.right - w) / 2, view.width - w);
    return { side, left, top: side === 'top' ? trigger.top - h : trigger.bottom };
  }
  const top = clamp((trigger.top + trigger.bottom - h) / 2, view.height - h);
  return { side, top, left: side === 'left' ? trigger.left - w : trigger.right };
}

interface Shown {
  trigger: HTMLElement;
  text: string;
  side: TipSide;
}

function triggerOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? target.closest<HTMLElement>('[data-tooltip]') : null;
}

function within(node: Element | null | undefined, target: EventTarget | null): boolean {
  return !!node && target instanceof Node && node.contains(target);
}

function readTrigger(trigger: HTMLElement): Shown {
  const side = trigger.dataset.tooltipSide;
  return {
    trigger,
    text: trigger.dataset.tooltip ?? '',
    side: side === 'right' || side === 'bottom' || side === 'left' ? side : 'top',
  };
}

export function TooltipHost() {
  const [shown, setShown] = useState<Shown | null>(null);
  const id = useId();
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let open: HTMLElement | null = null;
    let text: string | undefined;
    let waiting: HTMLElement | null = null;
    let hovered: HTMLElement | null = null;
    let delayed = true;
    let pointerDown = false;
    let openTimer = 0;
    let skipTimer = 0;
    let watcher: MutationObserver | null = null;

    const show = (trigger: HTMLElement) => {
      window.clearTimeout(openTimer);
      window.clearTimeout(skipTimer);
      waiting = null;
      delayed = false;
      open = trigger;
      text = trigger.dataset.tooltip;
      setShown(readTrigger(trigger));
      // The trigger may go away or change its text while the tooltip is up.
      watcher ??= new MutationObserver(() => {
        if (!open) return;
        if (!open.isConnected || open.dataset.tooltip === undefined) hide();
        else if (open.dataset.tooltip !== text) {
          text = open.dataset.tooltip;
          setShown(readTrigger(open));
        }
      });
      watcher.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-tooltip'] });
    };
    const hide = () => {
      window.clearTimeout(openTimer);
      waiting = null;
      if (!open) return;
      open = null;
      watcher?.disconnect();
      setShown(null);
      window.clearTimeout(skipTimer);
      skipTimer = window.setTimeout(() => (delayed = true), SKIP_DELAY_MS);
    };
    const enter = (trigger: HTMLElement) => {
      if (open === trigger) return;
      if (!delayed) return show(trigger);
      window.clearTimeout(openTimer);
      waiting = trigger;
      openTimer = window.setTimeout(() => show(trigger), OPEN_DELAY_MS);
    };

    const onPointerMove = (e: PointerEvent) => {
      if (e.pointerType === 'touch') return;
      const trigger = triggerOf(e.target);
      if (trigger === hovered) return;
      hovered = trigger;
      if (trigger) enter(trigger);
    };
    const onPointerOut = (e: PointerEvent) => {
      const trigger = triggerOf(e.target);
      const tipBox = box.current;
      if (trigger && !within(trigger, e.relatedTarget)) {
        if (hovered === trigger) hovered = null;
        if (waiting === trigger) hide();
        // The pointer may cross onto the tooltip itself and read it there.
        else if (open === trigger && !within(tipBox, e.relatedTarget)) hide();
      } else if (within(tipBox, e.target) && !within(tipBox, e.relatedTarget) && !within(open, e.relatedTarget)) {
        hide();
      }
    };
    const onPointerDown = (e: PointerEvent) => {
      const trigger = triggerOf(e.target);
      if (trigger) pointerDown = true;
      if (!within(box.current, e.target)) hide();
    };
    const onPointerUp = () => {
      pointerDown = false;
    };
    // Keyboard focus shows the tooltip at once; the focus a click gives does not.
    const onFocusIn = (e: FocusEvent) => {
      const trigger = triggerOf(e.target);
      if (trigger && !pointerDown) show(trigger);
    };
    const onFocusOut = (e: FocusEvent) => {
      const trigger = triggerOf(e.target);
      if (trigger && (trigger === open || trigger === waiting)) hide();
    };
    const onClick = (e: MouseEvent) => {
      const trigger = triggerOf(e.target);
      if (trigger && (trigger === open || trigger === waiting)) hide();
    };
    // Escape closes the tooltip and nothing under it.
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !open) return;
      e.preventDefault();
      hide();
    };
    const onScroll = (e: Event) => {
      if (open && within(e.target instanceof Document ? e.target.documentElement : (e.target as Element), open)) hide();
    };

    const capture = { capture: true, passive: true };
    const listeners: [EventTarget, string, (e: never) => void, AddEventListenerOptions][] = [
      [document, 'pointermove', onPointerMove, capture],
      [document, 'pointerout', onPointerOut, capture],
      [document, 'pointerdown', onPointerDown, capture],
      [document, 'pointerup', onPointerUp, capture],
      [document, 'focusin', onFocusIn, capture],
      [document, 'focusout', onFocusOut, capture],
      [document, 'click', onClick, capture],
      [document, 'keydown', onKeyDown, { capture: true }],
      [window, 'scroll', onScroll, capture],
    ];
    for (const [target, type, listener, options] of listeners)
      target.addEventListener(type, listener as EventListener, options);
    return () => {
      window.clearTimeout(openTimer);
      window.clearTimeout(skipTimer);
      watcher?.disconnect();
      for (const [target, type, listener, options] of listeners)
        target.removeEventListener(type, listener as EventListener, options);
    };
  }, []);

  // Described by the tooltip only while it is up.
  useEffect(() => {
    if (!shown) return;
    const { trigger } = shown;
    const before = trigger.getAttribute('aria-describedby');
    trigger.setAttribute('aria-describedby', id);
    return () => {
      if (before === null) trigger.removeAttribute('aria-describedby');
      else trigger.setAttribute('aria-describedby', before);
    };
  }, [shown, id]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!shown || !el) return;
    const at = placeTip(
      shown.trigger.getBoundingClientRect(),
      { width: el.offsetWidth, height: el.offsetHeight },
      shown.side,
      { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
    );
    el.style.left = `${at.left}px`;
    el.style.top = `${at.top}px`;
    el.dataset.side = at.side;
  }, [shown]);

  if (!shown) return null;
  return createPortal(
    <div
      ref={box}
      id={id}
      role="tooltip"
      className="tooltip"
      style={{ position: 'fixed', left: 0, top: 0, minWidth: 'max-content' }}
    >
      {shown.text}
    </div>,
    document.body,
  );
}
