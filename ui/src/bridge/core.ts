import { transport } from '@transport';
import type { BridgeMessage } from './transport';
import { b64ToBytes } from './base64';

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
// A handler may answer a promise: the shell then counts the event as taken once
// it settles (terminal output, whose sender keeps only a few untaken).
export type EventHandler<T = unknown> = (message: EventMessage<T>) => unknown;
export type Unlisten = () => void;

const listeners = new Map<string, Map<number, EventHandler<never>>>();
let nextListenerId = 1;

// A terminal's first output (a shell's prompt, a device's banner) can arrive
// before its view has loaded and subscribed. Session events that nobody hears
// yet are held a while and handed to the first listener of their name.
export const EARLY_HOLD_MS = 15_000;
const EARLY_MAX_EVENTS = 512;
const early = new Map<string, { since: number; payloads: unknown[] }>();

function holdEarly(event: string, payload: unknown) {
  if (!event.startsWith('pty:')) return;
  const now = Date.now();
  for (const [name, held] of early) if (now - held.since > EARLY_HOLD_MS) early.delete(name);
  let held = early.get(event);
  if (!held) {
    const fresh = { since: now, payloads: [] as unknown[] };
    early.set(event, fresh);
    // Events of a tab already closed (its last output, its end) are heard by
    // no one ever: they go when their time is up, even if nothing else comes.
    setTimeout(() => {
      if (early.get(event) === fresh) early.delete(event);
    }, EARLY_HOLD_MS + 1);
    held = fresh;
  }
  if (held.payloads.length < EARLY_MAX_EVENTS) held.payloads.push(payload);
}

function takeEarly(event: string): unknown[] {
  const held = early.get(event);
  early.delete(event);
  if (!held || Date.now() - held.since > EARLY_HOLD_MS) return [];
  return held.payloads;
}

// Answers a promise when a handler answered one, settled once all of theirs have.
function deliver(event: string, payload: unknown): Promise<unknown> | undefined {
  const byId = listeners.get(event);
  if (!byId) {
    holdEarly(event, payload);
    return undefined;
  }
  let taking: Promise<unknown>[] | undefined;
  // A snapshot, so a handler that unlistens (once) does not disturb the loop.
  for (const [id, handler] of [...byId]) {
    if (!byId.has(id)) continue;
    try {
      const taken = (handler as EventHandler)({ event, id, payload });
      if (taken instanceof Promise) (taking ??= []).push(taken.catch(() => {}));
    } catch (e) {
      console.error(`handler of "${event}" failed`, e);
    }
  }
  return taking && Promise.all(taking);
}

declare global {
  interface Window {
    __corvaneEvent?: (message: string | { event: string; payload: unknown }) => Promise<unknown> | undefined;
  }
}

// A terminal's output reaches its listeners as bytes, `{session_id, data}`:
// the window's web process module delivers them so, and the script route's
// base64 is turned into them here. Every other payload passes unchanged;
// nothing when an output event's text is not base64 (no bytes to show).
export function terminalPayload(event: string, payload: unknown): { payload: unknown } | null {
  if (!event.startsWith('pty:') || !event.endsWith(':output')) return { payload };
  const p = payload as { session_id?: unknown; data_b64?: unknown } | null;
  if (!p || typeof p !== 'object' || typeof p.data_b64 !== 'string') return { payload };
  try {
    return { payload: { session_id: p.session_id, data: b64ToBytes(p.data_b64) } };
  } catch {
    return null;
  }
}

// The shell calls this with {"event": name, "payload": value} for every event,
// and for paced events waits for the promise it may answer.
export function installEventReceiver() {
  window.__corvaneEvent = (message) => {
    const m = typeof message === 'string' ? JSON.parse(message) : message;
    if (!m || typeof m.event !== 'string') return undefined;
    const taken = terminalPayload(m.event, m.payload);
    if (!taken) {
      console.error(`"${m.event}" carried no terminal bytes`);
      return undefined;
    }
    return deliver(m.event, taken.payload);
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
  // Handed over at once, so nothing delivered later can overtake them.
  for (const payload of takeEarly(event)) {
    if (!byId.has(id)) break;
    try {
      handler({ event, id, payload } as EventMessage<T>);
    } catch (e) {
      console.error(`handler of "${event}" failed`, e);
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

// The names whose events wait for a first listener; for tests.
export function heldEarly(): string[] {
  return [...early.keys()];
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
  listen<T>(event, (m) => (disposed ? undefined : handler(m))).then(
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
