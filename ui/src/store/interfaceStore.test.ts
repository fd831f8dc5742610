import { describe, expect, it } from 'vitest';
import type { KeyValueStorage } from '../lib/storage';
import { createInterfaceStore } from './interfaceStore';

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  const storage: KeyValueStorage = {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
  const stored = () => JSON.parse(data.get('corvane.preferences') ?? 'null');
  return { storage, stored, data };
}

describe('the interface store', () => {
  it('starts with the chat panel as the preferences say, open by default', () => {
    expect(createInterfaceStore(memory().storage).getState().chatPanelOpen).toBe(true);
    const closed = memory({ 'corvane.preferences': JSON.stringify({ chatPanelOpen: false }) });
    expect(createInterfaceStore(closed.storage).getState().chatPanelOpen).toBe(false);
  });

  it('toggleChatPanel persists the new value', () => {
    const m = memory();
    const s = createInterfaceStore(m.storage);
    s.getState().toggleChatPanel();
    expect(s.getState().chatPanelOpen).toBe(false);
    expect(m.stored().chatPanelOpen).toBe(false);
  });

  it('every preference change writes the whole record', () => {
    const m = memory();
    const s = createInterfaceStore(m.storage);
    s.getState().setThemeId('nord');
    expect(m.stored()).toMatchObject({ themeId: 'nord', warnOnSessionClose: true, buttonBars: [{ name: 'Default' }] });
  });

  it('a storage that refuses writes leaves the change in memory', () => {
    const s = createInterfaceStore({
      getItem: () => null,
      setItem: () => {
        throw new Error('quota');
      },
      removeItem: () => {},
    });
    s.getState().setShowButtonBar(true);
    expect(s.getState().preferences.showButtonBar).toBe(true);
  });

  it('a refused action leaves the state object untouched', () => {
    const s = createInterfaceStore(memory().storage);
    s.getState().addSession('a', 'r1');
    const before = s.getState();
    s.getState().removeSession('nope');
    s.getState().setActivePane('nope');
    s.getState().removeBar(before.preferences.activeButtonBarId);
    expect(s.getState()).toBe(before);
  });

  it('the palette scope goes back to "all" when toggled or closed', () => {
    const s = createInterfaceStore(memory().storage);
    s.getState().openCommandPalette('sessions');
    expect(s.getState()).toMatchObject({ commandPaletteOpen: true, commandPaletteScope: 'sessions' });
    s.getState().toggleCommandPalette();
    expect(s.getState()).toMatchObject({ commandPaletteOpen: false, commandPaletteScope: 'all' });
    s.getState().toggleCommandPalette();
    expect(s.getState()).toMatchObject({ commandPaletteOpen: true, commandPaletteScope: 'all' });
  });

  it('consumeAgentPrompt returns the text once', () => {
    const s = createInterfaceStore(memory().storage);
    s.getState().setAgentPrompt('why is bgp down?');
    expect(s.getState().consumeAgentPrompt()).toBe('why is bgp down?');
    expect(s.getState().consumeAgentPrompt()).toBeNull();
  });

  it('closeCaptures keeps the preselection until it is consumed', () => {
    const s = createInterfaceStore(memory().storage);
    s.getState().openCaptures('sess');
    s.getState().closeCaptures();
    expect(s.getState().capturesPreselectSessionId).toBe('sess');
    s.getState().consumeCapturesPreselect();
    expect(s.getState().capturesPreselectSessionId).toBeNull();
  });
});

describe('chats', () => {
  const withChats = (n: number, storage = memory().storage) => {
    const s = createInterfaceStore(storage);
    for (let i = 1; i <= n; i++) s.getState().addChat(`c${i}`, 'm');
    return s;
  };

  it('a ninth chat is refused and changes nothing', () => {
    const s = withChats(8);
    const before = s.getState();
    s.getState().addChat('c9', 'm');
    expect(s.getState()).toBe(before);
    expect(s.getState().chats.map((c) => c.seq)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it('sequence numbers are never reused', () => {
    const s = withChats(2);
    s.getState().removeChat('c2');
    s.getState().addChat('c3', 'm');
    expect(s.getState().chats.map((c) => [c.chatId, c.seq])).toEqual([
      ['c1', 1],
      ['c3', 3],
    ]);
  });

  it('markChatCompleted for the chat on screen does nothing; others are flagged until shown', () => {
    const s = withChats(2); // c2 active
    s.getState().markChatCompleted('c2');
    expect(s.getState().completedUnfocusedByChat).toEqual({});
    s.getState().markChatCompleted('c1');
    expect(s.getState().completedUnfocusedByChat).toEqual({ c1: true });
    s.getState().setActiveChat('c1');
    expect(s.getState().completedUnfocusedByChat).toEqual({});
  });

  it('removing the active chat activates its right neighbour and drops its entries and label', () => {
    const m = memory();
    const s = withChats(3, m.storage);
    s.getState().setChatLabel('c2', ' Core outage ');
    s.getState().setActiveChat('c2');
    s.getState().setChatPendingApproval('c2', { chat_id: 'c2' });
    s.getState().removeChat('c2');
    expect(s.getState().activeChatId).toBe('c3');
    expect(s.getState().pendingApprovalByChat).toEqual({});
    expect(m.stored().chatLabelsById).toEqual({});
  });

  it('setChatLabel stores the cleaned label on the chat and in the preferences', () => {
    const m = memory();
    const s = withChats(1, m.storage);
    s.getState().setChatLabel('c1', `  ${'x'.repeat(70)}  `);
    expect(s.getState().chats[0].customLabel).toBe('x'.repeat(60));
    expect(m.stored().chatLabelsById).toEqual({ c1: 'x'.repeat(60) });
    s.getState().setChatLabel('c1', '');
    expect(s.getState().chats[0].customLabel).toBeNull();
    expect(m.stored().chatLabelsById).toEqual({});
  });

  it('restored chats take their stored labels; labels of gone chats are forgotten', () => {
    const m = memory({ 'corvane.preferences': JSON.stringify({ chatLabelsById: { c1: 'BGP', gone: 'old' } }) });
    const s = withChats(2, m.storage);
    s.getState().applyRestoredChatLabels(s.getState().preferences.chatLabelsById, ['c1', 'c2']);
    expect(s.getState().chats.map((c) => c.customLabel ?? null)).toEqual(['BGP', null]);
    expect(m.stored().chatLabelsById).toEqual({ c1: 'BGP' });
  });

  it('clearAllChats empties chats, their maps and the stored labels', () => {
    const m = memory();
    const s = withChats(2, m.storage);
    s.getState().setChatLabel('c1', 'x');
    s.getState().setChatPendingApiCall('c1', { chat_id: 'c1' });
    s.getState().clearAllChats();
    expect(s.getState()).toMatchObject({ chats: [], activeChatId: null, pendingApiCallByChat: {} });
    expect(m.stored().chatLabelsById).toEqual({});
  });
});
