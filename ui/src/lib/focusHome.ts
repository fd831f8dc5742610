// Where the keyboard focus goes when nothing holds it: after a dialog or the
// palette closes, after a palette command, and when the focused control goes
// away. The window has four panes, visited in this order by the pane key:
// the sidebar, the tab strip, the active tab's content and the chat panel.
import { focusedPaneId, ui } from '../store';
import { tabbables } from './modalFocus';

export type Pane = 'sidebar' | 'tabs' | 'content' | 'chat';
export const PANES: Pane[] = ['sidebar', 'tabs', 'content', 'chat'];

const visible = (el: Element) => el.getClientRects().length > 0;
// The first control of a pane worth landing on: not a resize handle.
const firstControl = (root: HTMLElement) =>
  tabbables(root).find((el) => visible(el) && el.getAttribute('role') !== 'separator') ?? null;
const modalOpen = () => document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;

function firstVisible<T extends HTMLElement>(selector: string, root: ParentNode = document): T | null {
  return [...root.querySelectorAll<T>(selector)].find(visible) ?? null;
}

function sidebarTarget(): HTMLElement | null {
  const collapsed = document.querySelector<HTMLElement>('[data-testid="sidebar-collapsed"] button');
  if (collapsed) return collapsed;
  const side = document.querySelector<HTMLElement>('[data-testid="sidebar"]');
  if (!side) return null;
  return (
    firstVisible('[role="tree"] [tabindex="0"]', side) ??
    firstVisible('input[aria-label="Search devices"]', side) ??
    firstControl(side)
  );
}

function tabsTarget(): HTMLElement | null {
  return firstVisible('[role="tablist"][aria-label="Sessions"] [role="tab"][aria-selected="true"]');
}

function contentTarget(): HTMLElement | null {
  // The import view lies over the tabs, which take no focus while it is open.
  const over = firstVisible<HTMLElement>('.workspace-over');
  if (over) return firstControl(over);
  const id = focusedPaneId(ui());
  const pane = id === null ? null : document.querySelector<HTMLElement>(`[data-session-id="${CSS.escape(id)}"]`);
  const roots = [pane, firstVisible<HTMLElement>('.tab-contents')].filter((r): r is HTMLElement => r !== null && visible(r));
  for (const root of roots) {
    const screen = firstVisible<HTMLElement>('[data-terminal-screen]', root);
    if (screen) return screen;
    const first = firstControl(root);
    if (first) return first;
  }
  return null;
}

function chatTarget(): HTMLElement | null {
  const panel = document.querySelector<HTMLElement>('[data-testid="chat-panel"]');
  if (!panel) return null;
  return firstVisible('textarea.chat-input', panel) ?? firstControl(panel);
}

export function paneTarget(pane: Pane): HTMLElement | null {
  switch (pane) {
    case 'sidebar':
      return sidebarTarget();
    case 'tabs':
      return tabsTarget();
    case 'content':
      return contentTarget();
    case 'chat':
      return chatTarget();
  }
}

export function paneOf(el: Element | null): Pane | null {
  if (!el) return null;
  if (el.closest('[data-testid="sidebar"], [data-testid="sidebar-collapsed"]')) return 'sidebar';
  if (el.closest('[role="tablist"][aria-label="Sessions"], .tab-strip-row')) return 'tabs';
  if (el.closest('.tab-contents, .workspace-over')) return 'content';
  if (el.closest('[data-testid="chat-panel"], .side-strip')) return 'chat';
  return null;
}

export function focusPane(pane: Pane): boolean {
  const el = paneTarget(pane);
  if (!el) return false;
  el.focus();
  return document.activeElement === el || el.contains(document.activeElement);
}

// The pane after (or before) the one holding the focus, skipping panes that
// have nothing to focus.
export function cyclePane(backwards: boolean): Pane | null {
  if (modalOpen()) return null;
  const at = paneOf(document.activeElement);
  const start = at === null ? (backwards ? 0 : PANES.length - 1) : PANES.indexOf(at);
  for (let step = 1; step <= PANES.length; step++) {
    const i = (start + (backwards ? PANES.length - step : step)) % PANES.length;
    if (PANES[i] === at) continue;
    if (focusPane(PANES[i])) return PANES[i];
  }
  return null;
}

// The home of the focus: the active tab's content (its terminal), else the chat
// composer, else the sidebar.
export function focusHome(): void {
  // The active tab's view is still downloading: it takes the focus once it is
  // there, and the chat's composer must not hold it meanwhile (a terminal
  // leaves the focus in a field being typed in).
  if (loadingIn('content')) return requestFocus('content');
  for (const pane of ['content', 'chat', 'sidebar'] as Pane[]) if (focusPane(pane)) return;
}

// A view of the pane still downloading.
const LOADING_IN: Partial<Record<Pane, string>> = {
  content: '.tab-contents .lazy-busy, .workspace-over .lazy-busy',
  sidebar: '[data-testid="sidebar"] .lazy-busy',
};
function loadingIn(pane: Pane): boolean {
  const selector = LOADING_IN[pane];
  return selector !== undefined && document.querySelector(selector) !== null;
}

const lost = () => {
  const el = document.activeElement;
  return el === null || el === document.body || !el.isConnected;
};

// A focus wanted once the target exists: a chat panel or terminal opened by the
// same command renders a frame or an IPC reply later.
let pending: { pane: Pane; until: number } | null = null;

export function requestFocus(pane: Pane, withinMs = 2000): void {
  pending = { pane, until: performance.now() + withinMs };
  const attempt = () => {
    const want = pending;
    if (!want || want.pane !== pane) return;
    if (!modalOpen() && focusPane(pane)) {
      pending = null;
      return;
    }
    // A view still downloading is waited for, however long that takes.
    if (performance.now() > want.until && !loadingIn(pane)) {
      pending = null;
      if (lost() && !modalOpen()) focusHome();
      return;
    }
    requestAnimationFrame(attempt);
  };
  requestAnimationFrame(attempt);
}

// The last control focused outside any dialog: where the focus returns when a
// dialog closes and the control that opened it is gone.
let outside: HTMLElement | null = null;

const inDialog = (el: Element) => el.closest('[role="dialog"], [role="alertdialog"]') !== null;

// After a dialog or the palette closed: back to the control focused before it,
// else home. Nothing while another dialog is open (it holds the focus).
export function restoreFocus(): void {
  if (modalOpen() || pending) return;
  if (outside && outside.isConnected && visible(outside)) {
    outside.focus();
    if (document.activeElement === outside || outside.contains(document.activeElement)) return;
  }
  focusHome();
}

// Watches for the focus falling to the page body when the control holding it
// goes away (a dialog, the palette, a closed panel) and sends it back. A click
// on blank space leaves the focused control in place and is not touched.
export function keepFocusHome(): () => void {
  let last: Element | null = null;
  let scheduled = false;
  const onFocusIn = (e: FocusEvent) => {
    last = e.target as Element;
    if (last instanceof HTMLElement && !inDialog(last)) outside = last;
  };
  const check = () => {
    scheduled = false;
    if (!lost() || (last !== null && last.isConnected)) return;
    restoreFocus();
  };
  const observer = new MutationObserver(() => {
    // Only a focus that was somewhere and went away; the window's start is left alone.
    if (scheduled || last === null || last.isConnected || !lost()) return;
    scheduled = true;
    // After the dialog library has put the focus back where it wants it.
    requestAnimationFrame(() => requestAnimationFrame(check));
  });
  document.addEventListener('focusin', onFocusIn, true);
  observer.observe(document.body, { childList: true, subtree: true });
  return () => {
    document.removeEventListener('focusin', onFocusIn, true);
    observer.disconnect();
  };
}
