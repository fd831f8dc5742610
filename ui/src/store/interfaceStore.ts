// The interface's one store of everything that is not server data.
import { createStore, useStore } from 'zustand';
import { browserStorage, type KeyValueStorage } from '../lib/storage';
import * as chatOps from './chats';
import * as prefs from './preferences';
import * as tabOps from './tabs';
import type { ChatsState } from './chats';
import type { Preferences } from './preferences';
import type { SplitDir, TabsState } from './tabs';

export type SidebarView = 'ssh' | 'apis' | 'terminal' | 'files' | 'pcaps';
export type PaletteScope = 'all' | 'sessions';

export interface UiState {
  activeDeviceId: string | null;
  sidebarCollapsed: boolean;
  sidebarView: SidebarView;
  signinDialogOpen: boolean;
  settingsDialogOpen: boolean;
  settingsInitialTab: string | null;
  authProfileManagerOpen: boolean;
  importOpen: boolean;
  commandPaletteOpen: boolean;
  commandPaletteScope: PaletteScope;
  capturesDialogOpen: boolean;
  capturesPreselectSessionId: string | null;
  preferences: Preferences;
  chatPanelOpen: boolean;
  pendingAgentPrompt: string | null;
  sessionInfoPanelOpen: boolean;
  defaultChatModel: string | null;
}

export interface Actions {
  setActiveDeviceId(id: string | null): void;
  toggleSidebar(): void;
  setSidebarView(view: SidebarView): void;
  openSigninDialog(): void;
  closeSigninDialog(): void;
  openSettingsDialog(tab?: string | null): void;
  closeSettingsDialog(): void;
  openAuthProfileManager(): void;
  closeAuthProfileManager(): void;
  openImport(): void;
  closeImport(): void;
  toggleCommandPalette(): void;
  openCommandPalette(scope?: PaletteScope): void;
  closeCommandPalette(): void;
  openCaptures(sessionId?: string | null): void;
  closeCaptures(): void;
  consumeCapturesPreselect(): void;
  toggleChatPanel(): void;
  setAgentPrompt(text: string | null): void;
  consumeAgentPrompt(): string | null;
  toggleSessionInfoPanel(): void;

  addSession(sessionId: string, deviceId: string, agentDeviceId?: string): void;
  splitPaneWith(sessionId: string, deviceId: string, targetPaneId: string, dir: SplitDir, agentDeviceId?: string): void;
  openApiTab(apiSessionId: string, name: string): void;
  launchApiRequest(apiSessionId: string, name: string, request: unknown): void;
  consumeApiLoad(tabId: string): void;
  openShellTab(sessionId: string, label: string): void;
  openPcapTab(captureId: string, name: string): void;
  openFilesTab(sessionId: string, deviceId: string): void;
  renameDevice(oldId: string, newId: string): void;
  removeSession(sessionId: string): void;
  moveSession(fromId: string, toId: string): void;
  movePaneInto(tabId: string, targetPaneId: string, dir: SplitDir, before: boolean): void;
  movePaneOut(paneId: string): void;
  clearAllSessions(): void;
  sortSessionsByLabel(): void;
  setActiveTab(id: string): void;
  setActivePane(paneId: string): void;
  markSessionEnded(id: string): void;
  markSessionReconnected(id: string): void;
  setSessionLabel(id: string, label: string | null): void;
  reconnectSession(oldId: string, newId: string): void;

  addChat(chatId: string, model: string): void;
  removeChat(chatId: string): void;
  setActiveChat(chatId: string): void;
  setChatModel(chatId: string, model: string): void;
  setChatScope(chatId: string, deviceIds: string[] | null): void;
  setChatAutoApproveGets(chatId: string, enabled: boolean): void;
  setChatLabel(chatId: string, label: string | null): void;
  clearAllChats(): void;
  applyRestoredChatLabels(labels: Record<string, string>, chatIds: string[]): void;
  setChatPendingApproval(chatId: string, payload: unknown): void;
  setChatPendingApiCall(chatId: string, payload: unknown): void;
  markChatCompleted(chatId: string): void;
  setDefaultChatModel(model: string | null): void;

  setThemeId(id: string | null): void;
  setChatPanelWidth(px: number): void;
  setSidebarWidth(px: number): void;
  setWarnOnSessionClose(on: boolean): void;
  setShowButtonBar(on: boolean): void;
  setShowBroadcastBar(on: boolean): void;
  setNotifyOnUnfocusedComplete(on: boolean): void;
  setChatSendOnEnter(on: boolean): void;
  setTerminalFontSize(n: number | null): void;
  setChatFontSize(n: number | null): void;
  setTerminalFontFamily(family: string | null): void;
  addButton(input: prefs.ButtonInput): void;
  updateButton(id: string, input: prefs.ButtonInput): void;
  removeButton(id: string): void;
  addBar(name: string): void;
  renameBar(id: string, name: string): void;
  removeBar(id: string): void;
  setActiveBar(id: string): void;
  cycleBar(step: number): void;
  toggleGroupCollapsed(path: string): void;
  expandGroups(paths: string[]): void;
}

export type InterfaceState = UiState & TabsState & ChatsState;
export type InterfaceStore = InterfaceState & Actions;

const TAB_KEYS = ['sessions', 'activeTabId', 'activePaneId', 'lastPaneByTab', 'pendingApiLoad'] as const;
const CHAT_KEYS = [
  'chats',
  'activeChatId',
  'chatSeq',
  'pendingApprovalByChat',
  'pendingApiCallByChat',
  'completedUnfocusedByChat',
] as const;

function pick<K extends string>(s: Record<K, unknown>, keys: readonly K[]) {
  const out = {} as Record<K, unknown>;
  for (const k of keys) out[k] = s[k];
  return out;
}

// Only the keys that changed, so an unchanged result leaves the state untouched.
function changedKeys<T extends object>(before: T, after: T): Partial<T> | null {
  if (before === after) return null;
  const out: Partial<T> = {};
  let any = false;
  for (const k of Object.keys(after) as Array<keyof T>) {
    if (before[k] !== after[k]) {
      out[k] = after[k];
      any = true;
    }
  }
  return any ? out : null;
}

export function createInterfaceStore(storage: KeyValueStorage | null = browserStorage()) {
  const initialPrefs = prefs.loadPreferences(storage);
  return createStore<InterfaceStore>()((set, get) => {
    const tabs = <A extends unknown[]>(op: (s: TabsState, ...a: A) => TabsState) =>
      (...a: A) => {
        const before = pick(get(), TAB_KEYS) as unknown as TabsState;
        const patch = changedKeys(before, op(before, ...a));
        if (patch) set(patch);
      };
    const chats = <A extends unknown[]>(op: (s: ChatsState, ...a: A) => ChatsState) =>
      (...a: A) => {
        const before = pick(get(), CHAT_KEYS) as unknown as ChatsState;
        const patch = changedKeys(before, op(before, ...a));
        if (patch) set(patch);
      };
    const setPrefs = (next: Preferences) => {
      if (next === get().preferences) return;
      prefs.savePreferences(next, storage);
      set({ preferences: next });
    };
    const pref = <A extends unknown[]>(op: (p: Preferences, ...a: A) => Preferences) =>
      (...a: A) => setPrefs(op(get().preferences, ...a));
    const field =
      <K extends keyof Preferences>(k: K) =>
      (v: Preferences[K]) =>
        setPrefs({ ...get().preferences, [k]: v });
    const setLabels = (labels: Record<string, string>) => setPrefs({ ...get().preferences, chatLabelsById: labels });

    return {
      activeDeviceId: null,
      sidebarCollapsed: false,
      sidebarView: 'ssh',
      signinDialogOpen: false,
      settingsDialogOpen: false,
      settingsInitialTab: null,
      authProfileManagerOpen: false,
      importOpen: false,
      commandPaletteOpen: false,
      commandPaletteScope: 'all',
      capturesDialogOpen: false,
      capturesPreselectSessionId: null,
      preferences: initialPrefs,
      chatPanelOpen: initialPrefs.chatPanelOpen ?? true,
      pendingAgentPrompt: null,
      sessionInfoPanelOpen: false,
      defaultChatModel: null,
      ...tabOps.emptyTabs,
      ...chatOps.emptyChats,

      setActiveDeviceId: (id) => set({ activeDeviceId: id }),
      toggleSidebar: () => set((s) => ({ sidebarCollapsed: !s.sidebarCollapsed })),
      setSidebarView: (view) => set({ sidebarView: view }),
      openSigninDialog: () => set({ signinDialogOpen: true }),
      closeSigninDialog: () => set({ signinDialogOpen: false }),
      openSettingsDialog: (tab) => set({ settingsDialogOpen: true, settingsInitialTab: tab ?? null }),
      closeSettingsDialog: () => set({ settingsDialogOpen: false, settingsInitialTab: null }),
      openAuthProfileManager: () => set({ authProfileManagerOpen: true }),
      closeAuthProfileManager: () => set({ authProfileManagerOpen: false }),
      openImport: () => set({ importOpen: true }),
      closeImport: () => set({ importOpen: false }),
      toggleCommandPalette: () => set((s) => ({ commandPaletteOpen: !s.commandPaletteOpen, commandPaletteScope: 'all' })),
      openCommandPalette: (scope = 'all') => set({ commandPaletteOpen: true, commandPaletteScope: scope }),
      closeCommandPalette: () => set({ commandPaletteOpen: false, commandPaletteScope: 'all' }),
      openCaptures: (sessionId) => set({ capturesDialogOpen: true, capturesPreselectSessionId: sessionId ?? null }),
      closeCaptures: () => set({ capturesDialogOpen: false }),
      consumeCapturesPreselect: () => set({ capturesPreselectSessionId: null }),
      toggleChatPanel: () => {
        const open = !get().chatPanelOpen;
        set({ chatPanelOpen: open });
        setPrefs({ ...get().preferences, chatPanelOpen: open });
      },
      setAgentPrompt: (text) => set({ pendingAgentPrompt: text }),
      consumeAgentPrompt: () => {
        const text = get().pendingAgentPrompt;
        if (text !== null) set({ pendingAgentPrompt: null });
        return text;
      },
      toggleSessionInfoPanel: () => set((s) => ({ sessionInfoPanelOpen: !s.sessionInfoPanelOpen })),

      addSession: tabs(tabOps.addSession),
      splitPaneWith: tabs(tabOps.splitPaneWith),
      openApiTab: tabs((s: TabsState, id: string, name: string) => tabOps.openApiTab(s, id, name)),
      launchApiRequest: tabs(tabOps.launchApiRequest),
      consumeApiLoad: tabs(tabOps.consumeApiLoad),
      openShellTab: tabs(tabOps.openShellTab),
      openPcapTab: tabs(tabOps.openPcapTab),
      openFilesTab: tabs(tabOps.openFilesTab),
      renameDevice: (oldId, newId) => {
        tabs(tabOps.renameDevice)(oldId, newId);
        set((s) => (s.activeDeviceId === oldId ? { activeDeviceId: newId } : {}));
      },
      removeSession: tabs(tabOps.removeSession),
      moveSession: tabs(tabOps.moveSession),
      movePaneInto: tabs(tabOps.movePaneInto),
      movePaneOut: tabs(tabOps.movePaneOut),
      clearAllSessions: tabs(tabOps.clearAllSessions),
      sortSessionsByLabel: tabs(tabOps.sortSessionsByLabel),
      setActiveTab: tabs(tabOps.setActiveTab),
      setActivePane: tabs(tabOps.setActivePane),
      markSessionEnded: tabs(tabOps.markSessionEnded),
      markSessionReconnected: tabs(tabOps.markSessionReconnected),
      setSessionLabel: tabs(tabOps.setSessionLabel),
      reconnectSession: tabs(tabOps.reconnectSession),

      addChat: chats(chatOps.addChat),
      removeChat: (chatId) => {
        chats(chatOps.removeChat)(chatId);
        const labels = get().preferences.chatLabelsById;
        if (chatId in labels) {
          const next = { ...labels };
          delete next[chatId];
          setLabels(next);
        }
      },
      setActiveChat: chats(chatOps.setActiveChat),
      setChatModel: (chatId, model) => chats(chatOps.updateChat)(chatId, { model }),
      setChatScope: (chatId, deviceIds) => chats(chatOps.updateChat)(chatId, { scopedDeviceIds: deviceIds }),
      setChatAutoApproveGets: (chatId, enabled) => chats(chatOps.updateChat)(chatId, { autoApproveGets: enabled }),
      setChatLabel: (chatId, label) => {
        if (!get().chats.some((c) => c.chatId === chatId)) return;
        const cleaned = prefs.cleanChatLabel(label);
        chats(chatOps.updateChat)(chatId, { customLabel: cleaned });
        setLabels(prefs.withChatLabel(get().preferences.chatLabelsById, chatId, cleaned));
      },
      clearAllChats: () => {
        chats(chatOps.clearAllChats)();
        if (Object.keys(get().preferences.chatLabelsById).length > 0) setLabels({});
      },
      applyRestoredChatLabels: (labels, chatIds) => {
        if (chatIds.length === 0) return;
        const stored = get().preferences.chatLabelsById;
        const kept = Object.fromEntries(Object.entries(stored).filter(([id]) => chatIds.includes(id)));
        if (Object.keys(kept).length !== Object.keys(stored).length) setLabels(kept);
        chats(chatOps.applyRestoredLabels)(labels);
      },
      setChatPendingApproval: (chatId, payload) =>
        chats(chatOps.setPending)('pendingApprovalByChat', chatId, payload),
      setChatPendingApiCall: (chatId, payload) => chats(chatOps.setPending)('pendingApiCallByChat', chatId, payload),
      markChatCompleted: chats(chatOps.markChatCompleted),
      setDefaultChatModel: (model) => set({ defaultChatModel: model }),

      setThemeId: field('themeId'),
      setChatPanelWidth: field('chatPanelWidth'),
      setSidebarWidth: field('sidebarWidth'),
      setWarnOnSessionClose: field('warnOnSessionClose'),
      setShowButtonBar: field('showButtonBar'),
      setShowBroadcastBar: field('showBroadcastBar'),
      setNotifyOnUnfocusedComplete: field('notifyOnUnfocusedComplete'),
      setChatSendOnEnter: field('chatSendOnEnter'),
      setTerminalFontSize: pref(prefs.setTerminalFontSize),
      setChatFontSize: pref(prefs.setChatFontSize),
      setTerminalFontFamily: pref(prefs.setTerminalFontFamily),
      addButton: pref((p: Preferences, input: prefs.ButtonInput) => prefs.addButton(p, input)),
      updateButton: pref(prefs.updateButton),
      removeButton: pref(prefs.removeButton),
      addBar: pref((p: Preferences, name: string) => prefs.addBar(p, name)),
      renameBar: pref(prefs.renameBar),
      removeBar: pref(prefs.removeBar),
      setActiveBar: pref(prefs.setActiveBar),
      cycleBar: pref(prefs.cycleBar),
      toggleGroupCollapsed: pref(prefs.toggleGroupCollapsed),
      expandGroups: pref(prefs.expandGroups),
    };
  });
}

export type InterfaceStoreApi = ReturnType<typeof createInterfaceStore>;

export const interfaceStore: InterfaceStoreApi = createInterfaceStore();

export function useInterface<T>(selector: (s: InterfaceStore) => T): T {
  return useStore(interfaceStore, selector);
}

export const ui = () => interfaceStore.getState();
