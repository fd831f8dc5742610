import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { ChatSummary } from '../ipc/types';
import { notifyFailure } from '../notify/toast';
import { MAX_CHATS, ui } from '../store';

// Opens the chat panel and, once the default model is known, a new chat in it.
export async function startNewChat(): Promise<void> {
  if (!ui().chatPanelOpen) ui().toggleChatPanel();
  const model = ui().defaultChatModel;
  if (!model) return;
  if (ui().chats.length >= MAX_CHATS) return;
  let chatId: string;
  try {
    chatId = await cmd.chatCreate(model);
  } catch (e) {
    notifyFailure("Couldn't start a chat session", e);
    return;
  }
  ui().addChat(chatId, model);
  if (!ui().chats.some((c) => c.chatId === chatId)) {
    // The limit was reached meanwhile.
    await cmd.chatDestroy(chatId).catch(() => {});
    return;
  }
  queryClient.setQueryData<ChatSummary[]>(queryKeys.chatsBackend, (list) =>
    list ? [...list, { chat_id: chatId, model }] : list,
  );
}
