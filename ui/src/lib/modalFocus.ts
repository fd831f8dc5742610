// Keyboard focus inside a modal. WebKit's own Tab order skips buttons and can leave
// the dialog for the page behind it, so a modal moves Tab itself, among its own
// controls only, and opens on a safe control.
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';

const FOCUSABLE =
  'button, input, select, textarea, a[href], [tabindex], [contenteditable="true"], summary';

export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => {
    if (el.tabIndex < 0 || el.matches(':disabled') || el.closest('[hidden], [inert]')) return false;
    return !(el instanceof HTMLInputElement && el.type === 'hidden');
  });
}

// The next control for Tab (or Shift+Tab) from `current`, wrapping at both ends.
export function nextTabStop(list: HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (list.length === 0) return null;
  const at = current ? list.indexOf(current as HTMLElement) : -1;
  if (at < 0) return backwards ? list[list.length - 1] : list[0];
  return list[(at + (backwards ? list.length - 1 : 1)) % list.length];
}

// onKeyDownCapture of a modal's content: Tab never leaves it. In the capture phase
// and stopped there, because the dialog library's own Tab handler on the same
// element would otherwise run after this one and move the focus again.
export function trapTab(e: ReactKeyboardEvent<HTMLElement>) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
  const root = e.currentTarget;
  // A dialog opened over this one sits in its own portal but inside this one's
  // component tree, so its keys pass here first: they are its own to handle.
  if (!root.contains(e.target as Node)) return;
  const next = nextTabStop(tabbables(root), root.ownerDocument.activeElement, e.shiftKey);
  e.preventDefault();
  e.stopPropagation();
  next?.focus();
}

// onOpenAutoFocus of a modal: focus the given control (its safe button) instead of
// whatever comes first.
export function focusOnOpen(target: () => HTMLElement | null | undefined) {
  return (e: Event) => {
    const el = target();
    if (!el) return;
    e.preventDefault();
    el.focus();
  };
}
