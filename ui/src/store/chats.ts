// The agent chats of the chat panel: pure functions over the chat keys of the store.
export const MAX_CHATS = 8;

export interface ChatRecord {
  chatId: string;
  model: string;
  seq: number;
  scopedDeviceIds: string[] | null;
  autoApproveGets: boolean;
  customLabel?: string | null;
}

export interface ChatsState {
  chats: ChatRecord[];
  activeChatId: string | null;
  chatSeq: number;
  pendingApprovalByChat: Record<string, unknown>;
  pendingApiCallByChat: Record<string, unknown>;
  completedUnfocusedByChat: Record<string, true>;
}

export const emptyChats: ChatsState = {
  chats: [],
  activeChatId: null,
  chatSeq: 0,
  pendingApprovalByChat: {},
  pendingApiCallByChat: {},
  completedUnfocusedByChat: {},
};

export function chatDisplayName(c: Pick<ChatRecord, 'customLabel' | 'seq'>): string {
  const label = typeof c.customLabel === 'string' ? c.customLabel.trim() : '';
  return label !== '' ? label : `Chat ${c.seq}`;
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

const has = (s: ChatsState, chatId: string) => s.chats.some((c) => c.chatId === chatId);

export function addChat(s: ChatsState, chatId: string, model: string): ChatsState {
  if (s.chats.length >= MAX_CHATS || has(s, chatId)) return s;
  const seq = s.chatSeq + 1;
  const chat: ChatRecord = { chatId, model, seq, scopedDeviceIds: null, autoApproveGets: false };
  return { ...s, chats: [...s.chats, chat], activeChatId: chatId, chatSeq: seq };
}

export function removeChat(s: ChatsState, chatId: string): ChatsState {
  const index = s.chats.findIndex((c) => c.chatId === chatId);
  if (index < 0) return s;
  const chats = s.chats.filter((c) => c.chatId !== chatId);
  let activeChatId = s.activeChatId;
  if (activeChatId === chatId) activeChatId = (chats[index] ?? chats[index - 1])?.chatId ?? null;
  return {
    ...s,
    chats,
    activeChatId,
    pendingApprovalByChat: without(s.pendingApprovalByChat, chatId),
    pendingApiCallByChat: without(s.pendingApiCallByChat, chatId),
    completedUnfocusedByChat: without(s.completedUnfocusedByChat, chatId),
  };
}

export function setActiveChat(s: ChatsState, chatId: string): ChatsState {
  if (!has(s, chatId)) return s;
  const completedUnfocusedByChat = without(s.completedUnfocusedByChat, chatId);
  if (s.activeChatId === chatId && completedUnfocusedByChat === s.completedUnfocusedByChat) return s;
  return { ...s, activeChatId: chatId, completedUnfocusedByChat };
}

export function updateChat(s: ChatsState, chatId: string, patch: Partial<ChatRecord>): ChatsState {
  if (!has(s, chatId)) return s;
  return { ...s, chats: s.chats.map((c) => (c.chatId === chatId ? { ...c, ...patch } : c)) };
}

export function clearAllChats(s: ChatsState): ChatsState {
  return {
    ...s,
    chats: [],
    activeChatId: null,
    pendingApprovalByChat: {},
    pendingApiCallByChat: {},
    completedUnfocusedByChat: {},
  };
}

export function setPending(
  s: ChatsState,
  key: 'pendingApprovalByChat' | 'pendingApiCallByChat',
  chatId: string,
  payload: unknown,
): ChatsState {
  if (payload === null || payload === undefined) {
    const map = without(s[key], chatId);
    return map === s[key] ? s : { ...s, [key]: map };
  }
  return { ...s, [key]: { ...s[key], [chatId]: payload } };
}

export function markChatCompleted(s: ChatsState, chatId: string): ChatsState {
  if (!has(s, chatId) || s.activeChatId === chatId || s.completedUnfocusedByChat[chatId]) return s;
  return { ...s, completedUnfocusedByChat: { ...s.completedUnfocusedByChat, [chatId]: true } };
}

// After the chat panel re-created the chats the core still holds: chats without a
// label of their own take the stored one.
export function applyRestoredLabels(s: ChatsState, labels: Record<string, string>): ChatsState {
  let changed = false;
  const chats = s.chats.map((c) => {
    if (typeof c.customLabel === 'string' && c.customLabel !== '') return c;
    const l = labels[c.chatId];
    if (l === undefined) return c;
    changed = true;
    return { ...c, customLabel: l };
  });
  return changed ? { ...s, chats } : s;
}
