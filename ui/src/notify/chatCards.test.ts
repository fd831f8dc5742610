import { describe, expect, it } from 'vitest';
import type { ChatRecord } from '../store/chats';
import { chatCards, type ChatCardInputs } from './chatCards';

const chat = (chatId: string, seq: number, customLabel?: string): ChatRecord => ({
  chatId,
  model: 'm',
  seq,
  scopedDeviceIds: null,
  autoApproveGets: false,
  customLabel,
});

const base: ChatCardInputs = {
  chats: [chat('a', 1), chat('b', 2, '  BGP flap  '), chat('c', 3)],
  activeChatId: 'a',
  pendingApprovalByChat: {},
  pendingApiCallByChat: {},
  completedUnfocusedByChat: {},
  notifyOnUnfocusedComplete: true,
};

describe('chat notification cards', () => {
  it.each<{ name: string; inputs: Partial<ChatCardInputs>; cards: string[] }>([
    { name: 'nothing pending shows nothing', inputs: {}, cards: [] },
    { name: 'an approval for the chat on screen shows no card', inputs: { pendingApprovalByChat: { a: {} } }, cards: [] },
    {
      name: 'two waiting chats show two cards in chat order',
      inputs: { pendingApiCallByChat: { c: {} }, pendingApprovalByChat: { b: {} } },
      cards: ['b:approval:BGP flap', 'c:approval:Chat 3'],
    },
    {
      name: 'an approval hides the finished card of the same chat',
      inputs: { pendingApprovalByChat: { b: {} }, completedUnfocusedByChat: { b: true, c: true } },
      cards: ['b:approval:BGP flap', 'c:complete:Chat 3'],
    },
    {
      name: 'finished cards hide when the preference is off, approvals do not',
      inputs: {
        notifyOnUnfocusedComplete: false,
        completedUnfocusedByChat: { b: true },
        pendingApprovalByChat: { c: {} },
      },
      cards: ['c:approval:Chat 3'],
    },
    {
      name: 'switching chats shows the card of the chat left behind',
      inputs: { activeChatId: 'b', pendingApprovalByChat: { a: {} } },
      cards: ['a:approval:Chat 1'],
    },
  ])('$name', ({ inputs, cards }) => {
    expect(chatCards({ ...base, ...inputs }).map((c) => `${c.chatId}:${c.kind}:${c.name}`)).toEqual(cards);
  });
});
