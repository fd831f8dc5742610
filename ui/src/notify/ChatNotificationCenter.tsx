import { CheckCircle2, TriangleAlert } from 'lucide-react';
import { useMemo } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useEvent, useEvents } from '../ipc/useEvent';
import { ui, useInterface } from '../store';
import { chatCards } from './chatCards';

interface ChatPayload {
  chat_id?: string;
}

// The one place where the core's approval events reach the store, and the cards
// that point at chats waiting off screen.
export function ChatNotificationCenter() {
  useEvent<ChatPayload>('propose-command:request', (p) => {
    if (p?.chat_id) ui().setChatPendingApproval(p.chat_id, p);
  });
  useEvent<ChatPayload>('propose-api-call:request', (p) => {
    if (p?.chat_id) ui().setChatPendingApiCall(p.chat_id, p);
  });
  useEvent<ChatPayload>('propose-command:cancel', (p) => {
    if (!p?.chat_id) return;
    ui().setChatPendingApproval(p.chat_id, null);
    ui().setChatPendingApiCall(p.chat_id, null);
  });

  const chatIds = useInterface(useShallow((s) => s.chats.map((c) => c.chatId)));
  const completedEvents = useMemo(() => chatIds.map((id) => `chat:${id}:completed`), [chatIds]);
  useEvents(completedEvents, (_p, m) => {
    const chatId = m.event.slice('chat:'.length, -':completed'.length);
    if (ui().activeChatId !== chatId) ui().markChatCompleted(chatId);
  });

  const inputs = useInterface(
    useShallow((s) => ({
      chats: s.chats,
      activeChatId: s.activeChatId,
      pendingApprovalByChat: s.pendingApprovalByChat,
      pendingApiCallByChat: s.pendingApiCallByChat,
      completedUnfocusedByChat: s.completedUnfocusedByChat,
      notifyOnUnfocusedComplete: s.preferences.notifyOnUnfocusedComplete,
    })),
  );
  const cards = chatCards(inputs);
  if (cards.length === 0) return null;

  return (
    <div className="chat-cards" aria-label="Chat notifications">
      {cards.map((card) => (
        <button
          key={card.chatId}
          type="button"
          className={`chat-card chat-card--${card.kind}`}
          data-testid={`chat-card-${card.chatId}`}
          onClick={() => {
            ui().setActiveChat(card.chatId);
            if (!ui().chatPanelOpen) ui().toggleChatPanel();
          }}
        >
          {card.kind === 'approval' ? <TriangleAlert size={16} /> : <CheckCircle2 size={16} />}
          <span>
            <span className="font-medium">{card.name}</span>{' '}
            {card.kind === 'approval' ? 'needs approval' : 'finished — task complete'}
          </span>
        </button>
      ))}
    </div>
  );
}
