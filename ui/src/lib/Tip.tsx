// A tooltip whose machinery mounts with the first pointer move over its trigger
// or the first focus on it. A dozen sit on screen from the start (the view
// switcher, the sidebar header, the settings button), and each costs the page
// its own tree of providers, anchors and effects before anyone points at one.
import * as Tooltip from '@radix-ui/react-tooltip';
import {
  cloneElement,
  useRef,
  useState,
  type FocusEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactElement,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';

interface TriggerProps {
  onPointerMove?(e: ReactPointerEvent<HTMLElement>): void;
  onFocus?(e: FocusEvent<HTMLElement>): void;
}

export function Tip({
  content,
  side,
  children,
}: {
  content: ReactNode;
  side: 'top' | 'right' | 'bottom' | 'left';
  // The trigger button, as the tooltip's `asChild` takes it.
  children: ReactElement<TriggerProps>;
}) {
  const [armed, setArmed] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  if (!armed) {
    // The trigger is drawn again inside the tooltip at once, within this very
    // event, so a press that follows lands on it; then it gets what the bare
    // one got, to start the tooltip's delay or show it for the keyboard.
    const arm = (resume: (el: HTMLElement) => void) => {
      flushSync(() => setArmed(true));
      if (trigger.current) resume(trigger.current);
    };
    return cloneElement(children, {
      onPointerMove: (e) => {
        children.props.onPointerMove?.(e);
        if (e.pointerType === 'touch') return;
        const { clientX, clientY, pointerType } = e;
        arm((el) => {
          el.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX, clientY, pointerType }));
          // The engine never saw the pointer enter the new trigger: if the next
          // move is already elsewhere, it sends no leave either, so say it here.
          const next = (m: PointerEvent) => {
            const to = m.target instanceof Node ? m.target : null;
            if (el.isConnected && !el.contains(to))
              el.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, pointerType, relatedTarget: to }));
          };
          document.addEventListener('pointermove', next, { capture: true, once: true });
        });
      },
      onFocus: (e) => {
        children.props.onFocus?.(e);
        arm((el) => el.focus({ preventScroll: true }));
      },
    });
  }
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild ref={trigger}>
        {children}
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side={side} className="tooltip">
          {content}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
