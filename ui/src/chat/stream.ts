// The live state of one chat view and how each event of the chat's stream changes
// it. Pure: the view keeps the latest state in a ref and renders it once per frame.
import { newUuid } from '../lib/uuid';

export interface Usage {
  input_uncached: number;
  input_cache_write: number;
  input_cache_read: number;
  output: number;
}

export type ChatMessage =
  | { role: 'user'; text: string; key: string }
  | { role: 'assistant'; text: string; key: string }
  | {
      role: 'tool_use';
      id: string;
      name: string;
      input: unknown;
      output: string;
      is_error: boolean;
      key: string;
    };

export interface ChatStreamState {
  messages: ChatMessage[];
  streamingText: string;
  // The key the streaming text is rendered under, and later its message: the
  // finished answer keeps the rendering it got while streaming.
  liveKey: string;
  isStreaming: boolean;
  lastUsage: Usage | null;
  error: string | null;
  rounds: number;
  liveTokens: number;
  streamStartedAt: number | null;
  pausedAtCheckpoint: { rounds: number; tokens: number } | null;
  begun: Record<string, { name: string; input: unknown }>;
  // After Stop, until the turn's end or the next send: late text of the stopped
  // turn is dropped; the words shown at the Stop stay, as an answer of their own.
  discarding: boolean;
  // The last turn was stopped: the chat says so under it until the next send.
  stopped: boolean;
}

export const initialStream: ChatStreamState = {
  messages: [],
  streamingText: '',
  liveKey: 'live',
  isStreaming: false,
  lastUsage: null,
  error: null,
  rounds: 0,
  liveTokens: 0,
  streamStartedAt: null,
  pausedAtCheckpoint: null,
  begun: {},
  discarding: false,
  stopped: false,
};

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function usageTotal(u: unknown): number {
  const o = (u ?? {}) as Partial<Record<keyof Usage, unknown>>;
  return num(o.input_uncached) + num(o.input_cache_write) + num(o.input_cache_read) + num(o.output);
}

// Messages from `chat_messages`; anything that is not one of the three records is
// left out rather than breaking the list.
export function fromWire(list: unknown): ChatMessage[] {
  if (!Array.isArray(list)) return [];
  const out: ChatMessage[] = [];
  for (const m of list as Array<Record<string, unknown>>) {
    if (!m || typeof m !== 'object') continue;
    const key = newUuid();
    if ((m.role === 'user' || m.role === 'assistant') && typeof m.text === 'string') {
      out.push({ role: m.role, text: m.text, key });
    } else if (m.role === 'tool_use') {
      out.push({
        role: 'tool_use',
        id: String(m.id ?? ''),
        name: typeof m.name === 'string' ? m.name : 'tool',
        input: m.input ?? null,
        output: typeof m.output === 'string' ? m.output : '',
        is_error: m.is_error === true,
        key,
      });
    }
  }
  return out;
}

export function loaded(s: ChatStreamState, messages: ChatMessage[]): ChatStreamState {
  return { ...s, messages };
}

export function viewReset(s: ChatStreamState): ChatStreamState {
  return { ...s, rounds: 0, liveTokens: 0, streamStartedAt: null, pausedAtCheckpoint: null };
}

export function sent(s: ChatStreamState, text: string, now: number): ChatStreamState {
  return {
    ...s,
    messages: [...s.messages, { role: 'user', text, key: newUuid() }],
    streamingText: '',
    liveKey: newUuid(),
    error: null,
    rounds: 0,
    liveTokens: 0,
    streamStartedAt: now,
    pausedAtCheckpoint: null,
    isStreaming: true,
    discarding: false,
    stopped: false,
  };
}

export function failed(s: ChatStreamState, message: string): ChatStreamState {
  return { ...s, error: message, isStreaming: false };
}

export function textDelta(s: ChatStreamState, delta: unknown): ChatStreamState {
  if (typeof delta !== 'string' || delta === '' || s.discarding) return s;
  return { ...s, streamingText: s.streamingText + delta };
}

function flushText(s: ChatStreamState): ChatMessage[] {
  if (s.streamingText === '') return s.messages;
  return [...s.messages, { role: 'assistant', text: s.streamingText, key: s.liveKey }];
}

export function toolBegin(s: ChatStreamState, id: unknown, call: unknown): ChatStreamState {
  if (typeof id !== 'string') return s;
  let name = 'tool';
  let input: unknown = null;
  if (call && typeof call === 'object' && !Array.isArray(call)) {
    const { tool, ...rest } = call as Record<string, unknown>;
    if (typeof tool === 'string') name = tool;
    input = rest;
  }
  return { ...s, begun: { ...s.begun, [id]: { name, input } } };
}

export function toolEnd(s: ChatStreamState, p: { id?: unknown; output?: unknown; is_error?: unknown }): ChatStreamState {
  const id = typeof p.id === 'string' ? p.id : '';
  const call = s.begun[id];
  const begun = { ...s.begun };
  delete begun[id];
  const messages = flushText(s);
  messages.push({
    role: 'tool_use',
    id,
    name: call?.name ?? 'tool',
    input: call ? call.input : null,
    output: typeof p.output === 'string' ? p.output : '',
    is_error: p.is_error === true,
    key: newUuid(),
  });
  return { ...s, begun, messages, streamingText: '', liveKey: newUuid() };
}

export function iteration(s: ChatStreamState, p: { iteration?: unknown; cumulative_usage?: unknown }): ChatStreamState {
  return { ...s, rounds: num(p.iteration), liveTokens: usageTotal(p.cumulative_usage) };
}

export function completed(
  s: ChatStreamState,
  p: { usage?: unknown; stop_reason?: unknown; rounds?: unknown },
): ChatStreamState {
  const next: ChatStreamState = {
    ...s,
    messages: flushText(s),
    streamingText: '',
    liveKey: newUuid(),
    lastUsage: (p.usage as Usage | undefined) ?? null,
    isStreaming: false,
    discarding: false,
    stopped: s.stopped || p.stop_reason === 'user_aborted',
  };
  if (p.stop_reason === 'checkpoint') next.pausedAtCheckpoint = { rounds: num(p.rounds), tokens: usageTotal(p.usage) };
  return next;
}

export function errored(s: ChatStreamState, kind: unknown, message: string): ChatStreamState {
  const next = { ...s, streamingText: '', liveKey: newUuid(), isStreaming: false };
  if (kind === 'spend_paused' || kind === 'provider_transient') return next;
  return { ...next, error: message };
}

// The words that reached the user stay in the chat: a stopped answer is cut
// short, not taken back.
export function stopped(s: ChatStreamState): ChatStreamState {
  return { ...s, messages: flushText(s), streamingText: '', liveKey: newUuid(), isStreaming: false, discarding: true, stopped: true };
}

export function clearCheckpoint(s: ChatStreamState): ChatStreamState {
  return s.pausedAtCheckpoint === null ? s : { ...s, pausedAtCheckpoint: null };
}

export function clearError(s: ChatStreamState): ChatStreamState {
  return s.error === null ? s : { ...s, error: null };
}
