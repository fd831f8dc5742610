// Whether the focused control shows its ring. The engines' own rule for
// `:focus-visible` does not hold here: the real window's engine shows no ring on a
// control focused by script after a click, and the dialogs, lists and the Tab
// trap all move the focus by script. So the page keeps the rule itself: keys
// that move or act on the focus turn the rings on, a pointer press turns them off.
const KEYS = new Set([
  'Tab',
  'Enter',
  ' ',
  'Escape',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'F2',
  'F6',
]);

const ATTR = 'data-keys';

export function showFocusRing(): void {
  document.documentElement.setAttribute(ATTR, '');
}

export function installFocusRing(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (KEYS.has(e.key) || (e.ctrlKey && !e.altKey)) showFocusRing();
  };
  const onPointer = () => document.documentElement.removeAttribute(ATTR);
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('pointerdown', onPointer, true);
  return () => {
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('pointerdown', onPointer, true);
  };
}
