import type { Transport } from './transport';

interface CorvaneHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { corvane?: CorvaneHandler } };
  }
}

function handler(): CorvaneHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.corvane;
}

export const transport: Transport = {
  ready: () => handler() !== undefined,
  post: (message) => handler()!.postMessage(message),
};
