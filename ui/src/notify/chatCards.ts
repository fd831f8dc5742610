import { chatDisplayName, type ChatRecord } from '../store/chats';

export interface ChatCard {
  chatId: string;
  kind: 'approval' | 'complete';
  name: string;
}

export interface ChatCardInputs {
  chats: ChatRecord[];
  activeChatId: string | null;
  pendingApprovalByChat: Record<string, unknown>;
  pendingApiCallByChat: Record<string, unknown>;
  completedUnfocusedByChat: Record<string, true>;
  notifyOnUnfocusedComplete: boolean;
}

// One card per chat not on screen that waits for an approval or, when wanted, has
// finished unseen; an approval hides the finished card of the same chat.
export function chatCards(s: ChatCardInputs): ChatCard[] {
  const cards: ChatCard[] = [];
  for (const chat of s.chats) {
    if (chat.chatId === s.activeChatId) continue;
    const name = chatDisplayName(chat);
    if (chat.chatId in s.pendingApprovalByChat || chat.chatId in s.pendingApiCallByChat) {
      cards.push({ chatId: chat.chatId, kind: 'approval', name });
    } else if (s.notifyOnUnfocusedComplete && s.completedUnfocusedByChat[chat.chatId]) {
      cards.push({ chatId: chat.chatId, kind: 'complete', name });
    }
  }
  return cards;
}
