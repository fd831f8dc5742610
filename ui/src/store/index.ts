export * from './interfaceStore';
export * from './tabs';
export { chatDisplayName, MAX_CHATS, type ChatRecord } from './chats';
export type { Preferences, ButtonBar, BarButton } from './preferences';
