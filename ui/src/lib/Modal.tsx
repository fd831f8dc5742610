// The one modal frame every dialog uses. It opens on a named safe control (or the
// first one), keeps Tab among its own controls, pulls back a focus that some
// view behind it takes, and on close hands the focus back to where it was.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { restoreFocus } from './focusHome';
import { showFocusRing } from './focusRing';
import { tabbables, trapTab } from './modalFocus';

export interface ModalProps {
  open: boolean;
  // Escape and clicks outside close through this; without it the dialog can only
  // be answered.
  onDismiss?: () => void;
  // Only Escape closes it: a click outside must not throw away what was typed.
  escapeOnly?: boolean;
  // The control the dialog opens on: its safe answer. Else the first control.
  initialFocus?: () => HTMLElement | null | undefined;
  // Where the focus goes on close when not back to the control that had it.
  returnFocus?: () => HTMLElement | null | undefined;
  role?: 'dialog' | 'alertdialog';
  className?: string;
  testId?: string;
  // Two dialogs that may be open together draw one overlay between them and
  // stay out of each other's way for assistive technology.
  overlay?: boolean;
  shared?: boolean;
  'aria-describedby'?: string;
  // A dialog's own use of Escape (closing its find bar first) or of a click
  // outside (ignored just after it opened).
  onEscapeKeyDown?: (e: KeyboardEvent) => void;
  onPointerDownOutside?: (e: Event) => void;
  onKeyDown?: (e: ReactKeyboardEvent<HTMLDivElement>) => void;
  children: ReactNode;
}

// Open modals, the newest last: only the newest one guards the focus.
const stack: HTMLElement[] = [];

// A focus inside a layer drawn over the modal (a picker, a menu, a nested
// dialog) is its own.
const LAYERS = '[data-radix-popper-content-wrapper], [role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]';

function firstControl(root: HTMLElement): HTMLElement {
  return root.querySelector<HTMLElement>('[data-autofocus]') ?? tabbables(root)[0] ?? root;
}

export function Modal({
  open,
  onDismiss,
  escapeOnly = false,
  initialFocus,
  returnFocus,
  role = 'dialog',
  className = 'dialog',
  testId,
  overlay = true,
  shared = false,
  onEscapeKeyDown,
  onPointerDownOutside,
  children,
  ...rest
}: ModalProps) {
  const content = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const initial = useRef(initialFocus);
  initial.current = initialFocus;

  // The control that had the focus, read before the dialog takes it.
  useLayoutEffect(() => {
    if (!open) return;
    const el = document.activeElement;
    opener.current = el instanceof HTMLElement && el !== document.body ? el : null;
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const root = content.current;
    if (!root) return;
    stack.push(root);
    const top = () => stack[stack.length - 1] === root;
    const outside = (t: EventTarget | null) =>
      t instanceof Node && !root.contains(t) && !(t instanceof Element && t.closest(LAYERS));
    // A view behind that focuses its own field (a reply arriving, a frame later)
    // must not take the keys from the dialog.
    const onFocusIn = (e: FocusEvent) => {
      if (top() && outside(e.target)) firstControl(root).focus();
    };
    // Keys that still land behind it go to the dialog's safe control instead.
    const onKeyDown = (e: KeyboardEvent) => {
      if (!top() || !outside(e.target) || e.target === document.body) return;
      if (e.key === 'Tab' || e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        e.stopPropagation();
        (initial.current?.() ?? firstControl(root)).focus();
      }
    };
    document.addEventListener('focusin', onFocusIn, true);
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('focusin', onFocusIn, true);
      document.removeEventListener('keydown', onKeyDown, true);
      const at = stack.indexOf(root);
      if (at >= 0) stack.splice(at, 1);
    };
  }, [open]);

  const onOpenAutoFocus = (e: Event) => {
    e.preventDefault();
    const root = content.current;
    if (!root) return;
    // A dialog that opens on its own hands the keyboard a default: it shows.
    showFocusRing();
    (initial.current?.() ?? firstControl(root)).focus();
  };

  const onCloseAutoFocus = (e: Event) => {
    e.preventDefault();
    const back = returnFocus?.() ?? opener.current;
    opener.current = null;
    // After the dialog's node has gone, so the focus guard of a dialog below it
    // (if any) sees the focus land in its own controls.
    requestAnimationFrame(() => {
      if (back && back.isConnected && back.getClientRects().length > 0) {
        back.focus();
        if (document.activeElement === back) return;
      }
      restoreFocus();
    });
  };

  const keep = (e: Event) => e.preventDefault();
  const dismissable = onDismiss !== undefined;

  return (
    <Dialog.Root open={open} modal={!shared} onOpenChange={(o) => !o && onDismiss?.()}>
      <Dialog.Portal>
        {overlay && !shared && <Dialog.Overlay className="dialog-overlay" />}
        <Dialog.Content
          ref={content}
          role={role}
          aria-modal="true"
          className={className}
          data-testid={testId}
          onOpenAutoFocus={onOpenAutoFocus}
          onCloseAutoFocus={onCloseAutoFocus}
          onKeyDownCapture={trapTab}
          onEscapeKeyDown={dismissable ? onEscapeKeyDown : keep}
          onPointerDownOutside={dismissable && !escapeOnly ? onPointerDownOutside : keep}
          onInteractOutside={dismissable && !escapeOnly ? undefined : keep}
          onFocusOutside={keep}
          {...rest}
        >
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export const ModalTitle = Dialog.Title;
export const ModalDescription = Dialog.Description;
export const ModalClose = Dialog.Close;
