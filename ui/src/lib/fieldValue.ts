// What a field holds now, read from the input itself. Under load a click or a
// submit can be handled before the page has re-rendered for the last keystrokes,
// so an action never takes a field's value from the last render's copy.
import type { RefObject } from 'react';

export function fieldValue(ref: RefObject<HTMLInputElement | HTMLTextAreaElement | null>, rendered: string): string {
  const el = ref.current;
  return el && el.isConnected ? el.value : rendered;
}
