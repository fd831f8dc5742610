// Panel widths: defaults, limits, and the keyboard steps of the resize handles.
export interface PanelLimits {
  defaultPx: number;
  minPx: number;
  maxFraction: number;
}

export const SIDEBAR: PanelLimits = { defaultPx: 280, minPx: 180, maxFraction: 0.5 };
export const CHAT_PANEL: PanelLimits = { defaultPx: 420, minPx: 320, maxFraction: 0.7 };

// The terminal keeps at least this much beside the sidebar and the chat panel
// (about 55 columns at the default size); the chat panel gives way first, down
// to its own floor. The view switcher and the session-info strip take the rest.
export const MIN_TERMINAL_PX = 480;
export const CHAT_FLOOR_PX = 260;
const FRAME_STRIPS_PX = 72;
// Without a width of the user's, the chat panel takes this share of the window
// between its floor and its default width.
const CHAT_SHARE_VW = 30;

// The chat panel's width as CSS: proportional to the window until the user sets
// one, and in any case narrower than the room the terminal leaves it. The floor
// wins over the room in a window too small for both.
export function chatPanelWidthCss(stored: number | null, sidebarPx: number): { width: string; maxWidth: string; minWidth: string } {
  return {
    width: stored !== null ? `${stored}px` : `clamp(${CHAT_FLOOR_PX}px, ${CHAT_SHARE_VW}vw, ${CHAT_PANEL.defaultPx}px)`,
    maxWidth: `calc(100vw - ${sidebarPx + FRAME_STRIPS_PX + MIN_TERMINAL_PX}px)`,
    minWidth: `${CHAT_FLOOR_PX}px`,
  };
}

// The panel's drawn width as one CSS length, its width held between its bounds
// (the minimum winning, as in layout): what keeps clear of the panel follows it
// without measuring the page.
export function chatPanelDrawnWidthCss(stored: number | null, sidebarPx: number): string {
  const { width, maxWidth, minWidth } = chatPanelWidthCss(stored, sidebarPx);
  return `max(${minWidth}, min(${width}, ${maxWidth}))`;
}

export function clampWidth(px: number, windowWidth: number, limits: PanelLimits): number {
  const max = Math.floor(windowWidth * limits.maxFraction);
  return Math.min(max, Math.max(limits.minPx, Math.round(px)));
}

// The new width for a key on a focused handle, or null for keys it does not take.
// `edge` is where the panel sits: the sidebar grows with Arrow Right, the chat
// panel (on the right) with Arrow Left.
export function widthForKey(
  key: string,
  shift: boolean,
  current: number,
  windowWidth: number,
  limits: PanelLimits,
  edge: 'left' | 'right',
): number | null {
  const step = shift ? 64 : 16;
  const grow = edge === 'left' ? 'ArrowRight' : 'ArrowLeft';
  const shrink = edge === 'left' ? 'ArrowLeft' : 'ArrowRight';
  if (key === 'Home') return clampWidth(limits.defaultPx, windowWidth, limits);
  if (key === grow) return clampWidth(current + step, windowWidth, limits);
  if (key === shrink) return clampWidth(current - step, windowWidth, limits);
  return null;
}

// The width while dragging: the pointer's distance from the panel's window edge.
export function widthForPointer(clientX: number, windowWidth: number, limits: PanelLimits, edge: 'left' | 'right') {
  return clampWidth(edge === 'left' ? clientX : windowWidth - clientX, windowWidth, limits);
}
