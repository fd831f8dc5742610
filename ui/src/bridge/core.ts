import { transport } from '@transport';
import type { BridgeMessage } from './transport';

// ---- sending ----

// Messages posted before the shell's channel exists wait here, in call order.
const held: Array<() => void> = [];
let pollTimer: ReturnType<typeof setInterval> | undefined;
const READY_POLL_MS = 50;

function flushHeld() {
  if (!transport.ready()) return;
  clearInterval(pollTimer);
  pollTimer = undefined;
  for (const send of held.splice(0)) send();
}

function whenReady(send: () => void) {
  if (held.length === 0 && transport.ready()) {
    send();
    return;
  }
  held.push(send);
  if (pollTimer === undefined) pollTimer = setInterval(flushHeld, READY_POLL_MS);
}

function parseReply(raw: unknown): { ok: unknown } | { err: unknown } {
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (reply !== null && typeof reply === 'object') {
    if ('err' in reply) return { err: (reply as { err: unknown }).err };
    if ('ok' in reply) return { ok: (reply as { ok: unknown }).ok };
  }
  throw new Error(`malformed reply from the shell: ${String(raw)}`);
}

export function post<T>(message: BridgeMessage): Promise<T> {
  const text = JSON.stringify(message);
  return new Promise<T>((resolve, reject) => {
    whenReady(() => {
      let sent: Promise<unknown>;
      try {
        sent = Promise.resolve(transport.post(text));
      } catch (e) {
        reject(e);
        return;
      }
      sent.then((raw) => {
        let reply: { ok: unknown } | { err: unknown };
        try {
          reply = parseReply(raw);
        } catch (e) {
          reject(e);
          return;
        }
        if ('err' in reply) reject(reply.err);
        else resolve((reply.ok ?? undefined) as T);
      }, reject);
    });
  });
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post<T>({ kind: 'invoke', cmd, args });
}

export function pluginCall<T = unknown>(plugin: string, op: string, args: Record<string, unknown> = {}): Promise<T> {
  return post<T>({ kind: 'plugin', plugin, op, args });
}

// ---- events ----

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

const listeners = new Map<string, Map<number, EventHandler<never>>>();
let nextListenerId = 1;

// A terminal session's first output can arrive before the interface knows its
// id: the core starts a session's output before it answers the command that
// opened it. Such events are kept for a while, bounded, and handed to the first
// listener of their name, so a prompt is never lost.
const HELD_EVENT = /^pty:[^:]+:(output|closed)$/;
const HOLD_MS = 10_000;
const HOLD_LIMIT = 32;
const heldEvents = new Map<string, Array<{ at: number; payload: unknown }>>();

function holdUnheard(event: string, payload: unknown) {
  const now = Date.now();
  for (const [name, list] of heldEvents) {
    if (now - list[list.length - 1]!.at > HOLD_MS) heldEvents.delete(name);
  }
  const list = heldEvents.get(event) ?? [];
  if (list.length >= HOLD_LIMIT) return;
  list.push({ at: now, payload });
  heldEvents.set(event, list);
}

function deliver(event: string, payload: unknown) {
  const byId = listeners.get(event);
  if (!byId) {
    if (HELD_EVENT.test(event)) holdUnheard(event, payload);
    return;
  }
  // A snapshot, so a handler that unlistens (once) does not disturb the loop.
  for (const [id, handler] of [...byId]) {
    if (!byId.has(id)) continue;
    try {
      (handler as EventHandler)({ event, id, payload });
    } catch (e) {
      console.error(`handler of "${event}" failed`, e);
    }
  }
}

declare global {
  interface Window {
    __corvaneEvent?: (message: string | { event: string; payload: unknown }) => void;
  }
}

// The shell calls this with {"event": name, "payload": value} for every event.
export function installEventReceiver() {
  window.__corvaneEvent = (message) => {
    const m = typeof message === 'string' ? JSON.parse(message) : message;
    if (m && typeof m.event === 'string') deliver(m.event, m.payload);
  };
}

if (typeof window !== 'undefined') installEventReceiver();

function unlistenNow(event: string, id: number) {
  const byId = listeners.get(event);
  if (!byId) return;
  byId.delete(id);
  if (byId.size === 0) listeners.delete(event);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const id = nextListenerId++;
  let byId = listeners.get(event);
  if (!byId) {
    byId = new Map();
    listeners.set(event, byId);
  }
  byId.set(id, handler as EventHandler<never>);
  const early = heldEvents.get(event);
  if (early) {
    heldEvents.delete(event);
    for (const { payload } of early) {
      try {
        handler({ event, id, payload: payload as T });
      } catch (e) {
        console.error(`handler of "${event}" failed`, e);
      }
    }
  }
  return Promise.resolve(() => unlistenNow(event, id));
}

export function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let release: Unlisten | undefined;
  let fired = false;
  const p = listen<T>(event, (m) => {
    if (fired) return;
    fired = true;
    unlistenNow(event, m.id);
    handler(m);
  });
  return p.then((r) => {
    release = r;
    return () => release?.();
  });
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return post<void>({ kind: 'emit', event, payload });
}

// How many handlers listen for a name; for tests of the subscription rules.
export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}

// Subscribes for a view that may go before the subscription completes: the returned
// disposer marks the view gone and releases at once, or as soon as the release
// operation arrives. The handler never runs after disposal.
export function subscribe<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  let disposed = false;
  let release: Unlisten | undefined;
  listen<T>(event, (m) => {
    if (!disposed) handler(m);
  }).then(
    (r) => {
      if (disposed) r();
      else release = r;
    },
    () => {
      // A failed subscription is ignored: the view works without live updates.
    },
  );
  return () => {
    if (disposed) return;
    disposed = true;
    release?.();
  };
}
