// The user's interface preferences, kept whole under one local-storage key and
// repaired field by field on load so a damaged or older value never breaks the
// interface.
import { StorageKeys, browserStorage, readKey, writeKey, type KeyValueStorage } from '../lib/storage';
import { newUuid } from '../lib/uuid';

export const COLOR_NAMES = ['red', 'amber', 'green', 'blue', 'purple', 'cyan', 'slate'] as const;

export interface BarButton {
  id: string;
  label: string;
  value: string;
  color?: string;
  target?: 'agent';
}

export interface ButtonBar {
  id: string;
  name: string;
  buttons: BarButton[];
}

export interface Preferences {
  themeId: string | null;
  chatPanelWidth: number | null;
  sidebarWidth: number | null;
  chatPanelOpen: boolean | null;
  terminalFontSize: number | null;
  terminalFontFamily: string | null;
  chatFontSize: number | null;
  collapsedGroups: Record<string, true>;
  showButtonBar: boolean;
  buttonBars: ButtonBar[];
  activeButtonBarId: string;
  showBroadcastBar: boolean;
  notifyOnUnfocusedComplete: boolean;
  chatSendOnEnter: boolean;
  chatLabelsById: Record<string, string>;
  warnOnSessionClose: boolean;
}

export const Limits = {
  bars: 12,
  buttonsPerBar: 50,
  barName: 32,
  buttonLabel: 48,
  buttonValue: 1024,
  chatLabels: 16,
  chatLabel: 60,
  fontFamily: 160,
} as const;

export const TERMINAL_FONT = { min: 8, max: 32, fallback: 13 } as const;
export const CHAT_FONT = { min: 10, max: 24, fallback: 14 } as const;

function emptyBar(name = 'Default'): ButtonBar {
  return { id: newUuid(), name, buttons: [] };
}

export function freshPreferences(): Preferences {
  const bar = emptyBar();
  return {
    themeId: null,
    chatPanelWidth: null,
    sidebarWidth: null,
    chatPanelOpen: null,
    terminalFontSize: null,
    terminalFontFamily: null,
    chatFontSize: null,
    collapsedGroups: {},
    showButtonBar: false,
    buttonBars: [bar],
    activeButtonBarId: bar.id,
    showBroadcastBar: false,
    notifyOnUnfocusedComplete: true,
    chatSendOnEnter: true,
    chatLabelsById: {},
    warnOnSessionClose: true,
  };
}

// ---- cleaning rules ----

const isObject = (v: unknown): v is Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function clampFontSize(n: number, range: { min: number; max: number; fallback: number }): number {
  if (!Number.isFinite(n)) return range.fallback;
  return Math.min(range.max, Math.max(range.min, Math.round(n)));
}

export function cleanFontFamily(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const s = v.trim().slice(0, Limits.fontFamily).trim();
  return s === '' ? null : s;
}

export function cleanBarName(v: unknown, fallback = 'Default'): string {
  if (typeof v !== 'string') return fallback;
  const s = v.trim().slice(0, Limits.barName).trim();
  return s === '' ? fallback : s;
}

// A colour name, or "#" and six hex digits (kept in lower case); anything else: none.
export function cleanColor(v: unknown): string | undefined {
  if (typeof v !== 'string') return undefined;
  if ((COLOR_NAMES as readonly string[]).includes(v)) return v;
  if (/^#[0-9a-fA-F]{6}$/.test(v)) return v.toLowerCase();
  return undefined;
}

function buttonFrom(
  id: string,
  label: string,
  value: string,
  color: unknown,
  target: unknown,
): BarButton | null {
  const cutLabel = label.slice(0, Limits.buttonLabel);
  if (cutLabel.trim() === '') return null;
  const b: BarButton = { id, label: cutLabel, value: value.slice(0, Limits.buttonValue) };
  const c = cleanColor(color);
  if (c) b.color = c;
  if (target === 'agent') b.target = 'agent';
  return b;
}

export function cleanButtons(v: unknown): BarButton[] {
  if (!Array.isArray(v)) return [];
  const out: BarButton[] = [];
  for (const e of v) {
    if (out.length >= Limits.buttonsPerBar) break;
    if (!isObject(e)) continue;
    if (typeof e.id !== 'string' || typeof e.label !== 'string' || typeof e.value !== 'string') continue;
    const b = buttonFrom(e.id, e.label, e.value, e.color, e.target);
    if (b) out.push(b);
  }
  return out;
}

function cleanBars(raw: Record<string, unknown>): ButtonBar[] {
  const bars: ButtonBar[] = [];
  if (Array.isArray(raw.buttonBars)) {
    for (const e of raw.buttonBars) {
      if (bars.length >= Limits.bars) break;
      if (!isObject(e) || typeof e.id !== 'string' || e.id === '') continue;
      bars.push({ id: e.id, name: cleanBarName(e.name), buttons: cleanButtons(e.buttons) });
    }
  }
  if (bars.length > 0) return bars;
  // Older records kept a single flat list of buttons.
  const legacy = cleanButtons(raw.buttonBarButtons);
  return [{ id: newUuid(), name: 'Default', buttons: legacy }];
}

function lastEntries(entries: Array<[string, string]>, n: number): Record<string, string> {
  return Object.fromEntries(entries.slice(Math.max(0, entries.length - n)));
}

export function cleanChatLabel(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const s = v.trim().slice(0, Limits.chatLabel).trim();
  return s === '' ? null : s;
}

export function cleanChatLabels(v: unknown): Record<string, string> {
  if (!isObject(v)) return {};
  const entries: Array<[string, string]> = [];
  for (const [k, raw] of Object.entries(v)) {
    const label = cleanChatLabel(raw);
    if (label !== null) entries.push([k, label]);
  }
  return lastEntries(entries, Limits.chatLabels);
}

function cleanCollapsed(v: unknown): Record<string, true> {
  if (!isObject(v)) return {};
  const out: Record<string, true> = {};
  for (const [k, val] of Object.entries(v)) if (val === true) out[k] = true;
  return out;
}

export function cleanPreferences(raw: unknown): Preferences {
  if (!isObject(raw)) return freshPreferences();
  const bars = cleanBars(raw);
  const active =
    typeof raw.activeButtonBarId === 'string' && bars.some((b) => b.id === raw.activeButtonBarId)
      ? raw.activeButtonBarId
      : bars[0].id;
  const boolOr = (v: unknown, d: boolean) => (typeof v === 'boolean' ? v : d);
  return {
    themeId: typeof raw.themeId === 'string' ? raw.themeId : null,
    chatPanelWidth: isFiniteNumber(raw.chatPanelWidth) ? raw.chatPanelWidth : null,
    sidebarWidth: isFiniteNumber(raw.sidebarWidth) ? raw.sidebarWidth : null,
    chatPanelOpen: typeof raw.chatPanelOpen === 'boolean' ? raw.chatPanelOpen : null,
    terminalFontSize: isFiniteNumber(raw.terminalFontSize) ? clampFontSize(raw.terminalFontSize, TERMINAL_FONT) : null,
    terminalFontFamily: cleanFontFamily(raw.terminalFontFamily),
    chatFontSize: isFiniteNumber(raw.chatFontSize) ? clampFontSize(raw.chatFontSize, CHAT_FONT) : null,
    collapsedGroups: cleanCollapsed(raw.collapsedGroups),
    showButtonBar: raw.showButtonBar === true,
    buttonBars: bars,
    activeButtonBarId: active,
    showBroadcastBar: raw.showBroadcastBar === true,
    notifyOnUnfocusedComplete: boolOr(raw.notifyOnUnfocusedComplete, true),
    chatSendOnEnter: boolOr(raw.chatSendOnEnter, true),
    chatLabelsById: cleanChatLabels(raw.chatLabelsById),
    warnOnSessionClose: boolOr(raw.warnOnSessionClose, true),
  };
}

export function loadPreferences(storage: KeyValueStorage | null = browserStorage()): Preferences {
  if (!storage) return freshPreferences();
  const text = readKey(StorageKeys.preferences, storage);
  if (!text) return freshPreferences();
  try {
    return cleanPreferences(JSON.parse(text));
  } catch {
    return freshPreferences();
  }
}

export function savePreferences(p: Preferences, storage: KeyValueStorage | null = browserStorage()): void {
  writeKey(StorageKeys.preferences, JSON.stringify(p), storage);
}

// ---- changes: each returns a new record, or the same one when refused ----

export function setTerminalFontSize(p: Preferences, n: number | null): Preferences {
  return { ...p, terminalFontSize: n === null ? null : clampFontSize(n, TERMINAL_FONT) };
}

export function setChatFontSize(p: Preferences, n: number | null): Preferences {
  return { ...p, chatFontSize: n === null ? null : clampFontSize(n, CHAT_FONT) };
}

export function setTerminalFontFamily(p: Preferences, family: string | null): Preferences {
  return { ...p, terminalFontFamily: family === null ? null : cleanFontFamily(family) };
}

export interface ButtonInput {
  label: string;
  value: string;
  color?: string | null;
  target?: string | null;
}

function activeBar(p: Preferences): ButtonBar | undefined {
  return p.buttonBars.find((b) => b.id === p.activeButtonBarId);
}

function replaceBar(p: Preferences, bar: ButtonBar): Preferences {
  return { ...p, buttonBars: p.buttonBars.map((b) => (b.id === bar.id ? bar : b)) };
}

export function addButton(p: Preferences, input: ButtonInput, id: string = newUuid()): Preferences {
  const bar = activeBar(p);
  if (!bar || bar.buttons.length >= Limits.buttonsPerBar) return p;
  const b: BarButton = {
    id,
    label: input.label.slice(0, Limits.buttonLabel),
    value: input.value.slice(0, Limits.buttonValue),
  };
  const color = cleanColor(input.color);
  if (color) b.color = color;
  if (input.target === 'agent') b.target = 'agent';
  return replaceBar(p, { ...bar, buttons: [...bar.buttons, b] });
}

export function updateButton(p: Preferences, id: string, input: ButtonInput): Preferences {
  const bar = activeBar(p);
  if (!bar || !bar.buttons.some((b) => b.id === id)) return p;
  const buttons = bar.buttons.map((b) => {
    if (b.id !== id) return b;
    const next: BarButton = {
      id: b.id,
      label: input.label.slice(0, Limits.buttonLabel),
      value: input.value.slice(0, Limits.buttonValue),
    };
    const color = cleanColor(input.color);
    if (color) next.color = color;
    if (input.target === 'agent') next.target = 'agent';
    return next;
  });
  return replaceBar(p, { ...bar, buttons });
}

export function removeButton(p: Preferences, id: string): Preferences {
  const bar = activeBar(p);
  if (!bar || !bar.buttons.some((b) => b.id === id)) return p;
  return replaceBar(p, { ...bar, buttons: bar.buttons.filter((b) => b.id !== id) });
}

export function addBar(p: Preferences, name: string, id: string = newUuid()): Preferences {
  if (p.buttonBars.length >= Limits.bars) return p;
  return { ...p, buttonBars: [...p.buttonBars, { id, name: cleanBarName(name), buttons: [] }], activeButtonBarId: id };
}

export function renameBar(p: Preferences, id: string, name: string): Preferences {
  const bar = p.buttonBars.find((b) => b.id === id);
  const cleaned = cleanBarName(name, '');
  if (!bar || cleaned === '') return p;
  return replaceBar(p, { ...bar, name: cleaned });
}

export function removeBar(p: Preferences, id: string): Preferences {
  const index = p.buttonBars.findIndex((b) => b.id === id);
  if (index < 0 || p.buttonBars.length <= 1) return p;
  const bars = p.buttonBars.filter((b) => b.id !== id);
  let active = p.activeButtonBarId;
  if (active === id) active = (bars[index] ?? bars[index - 1]).id;
  return { ...p, buttonBars: bars, activeButtonBarId: active };
}

export function setActiveBar(p: Preferences, id: string): Preferences {
  if (!p.buttonBars.some((b) => b.id === id) || p.activeButtonBarId === id) return p;
  return { ...p, activeButtonBarId: id };
}

export function cycleBar(p: Preferences, step: number): Preferences {
  const n = p.buttonBars.length;
  if (n < 2) return p;
  const i = Math.max(0, p.buttonBars.findIndex((b) => b.id === p.activeButtonBarId));
  const next = (((i + step) % n) + n) % n;
  return setActiveBar(p, p.buttonBars[next].id);
}

export function toggleGroupCollapsed(p: Preferences, path: string): Preferences {
  const collapsed = { ...p.collapsedGroups };
  if (collapsed[path]) delete collapsed[path];
  else collapsed[path] = true;
  return { ...p, collapsedGroups: collapsed };
}

// Every ancestor of each path, and the path itself.
export function groupAncestry(path: string): string[] {
  const parts = path.split('/').filter((s) => s !== '');
  return parts.map((_, i) => parts.slice(0, i + 1).join('/'));
}

export function expandGroups(p: Preferences, paths: string[]): Preferences {
  const collapsed = { ...p.collapsedGroups };
  let removed = false;
  for (const path of paths) {
    for (const a of groupAncestry(path)) {
      if (collapsed[a]) {
        delete collapsed[a];
        removed = true;
      }
    }
  }
  return removed ? { ...p, collapsedGroups: collapsed } : p;
}

// Sets or (for an empty label) removes one chat label; the newest label goes last
// so the last-16 cut keeps it.
export function withChatLabel(labels: Record<string, string>, chatId: string, label: string | null): Record<string, string> {
  const cleaned = cleanChatLabel(label);
  const entries = Object.entries(labels).filter(([k]) => k !== chatId);
  if (cleaned !== null) entries.push([chatId, cleaned]);
  return lastEntries(entries, Limits.chatLabels);
}
