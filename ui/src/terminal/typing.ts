// What the user types reaches a session in the order typed. The core runs
// calls that are in flight together in any order, so each session has at most
// one send_input in flight; text typed meanwhile is joined and sent next.

import { textToB64 } from './bytes';

type Send = (sessionId: string, dataB64: string) => Promise<unknown>;

export function createTypingQueue(send: Send) {
  const waiting = new Map<string, { text: string; onError: (e: unknown) => void }>();
  const busy = new Set<string>();

  const pump = (sessionId: string) => {
    const next = waiting.get(sessionId);
    if (!next) {
      busy.delete(sessionId);
      return;
    }
    waiting.delete(sessionId);
    busy.add(sessionId);
    send(sessionId, textToB64(next.text))
      .catch((e) => next.onError(e))
      .finally(() => pump(sessionId));
  };

  return (sessionId: string, text: string, onError: (e: unknown) => void) => {
    const queued = waiting.get(sessionId);
    waiting.set(sessionId, { text: (queued?.text ?? '') + text, onError });
    if (!busy.has(sessionId)) pump(sessionId);
  };
}
