// The fake shell of the browser tests: answers commands from fixtures (or from what
// a test set), records every message with its arguments as sent, and delivers
// events to the page as the shell would. Exposed as window.__corvaneFake.
import type { Transport } from '../transport';
import { fixtureReplies, type FakeReply } from './fixtures';

export interface RecordedCall {
  kind: 'invoke' | 'plugin' | 'emit';
  cmd?: string;
  plugin?: string;
  op?: string;
  event?: string;
  args?: Record<string, unknown>;
  payload?: unknown;
}

export interface FakeConfig {
  // Replies by command name, replacing the fixtures.
  replies?: Record<string, FakeReply>;
  // Replies of plugin operations by "plugin.op".
  plugins?: Record<string, FakeReply>;
  // The channel appears only after this many milliseconds.
  readyAfterMs?: number;
  // Progress messages the fake updater sends during download_and_install.
  updateProgress?: unknown[];
  // Commands whose answers wait from the start until a test releases them.
  hold?: string[];
}

declare global {
  interface Window {
    __corvaneFakeConfig?: FakeConfig;
    __corvaneFake?: FakeCore;
  }
}

let sessionSeq = 0;

export class FakeCore {
  calls: RecordedCall[] = [];
  replies: Record<string, FakeReply>;
  plugins: Record<string, FakeReply>;
  clipboard = '';
  private openSessions = new Map<string, { session_id: string; host: string; port: number; username: string; opened_at: string }>();
  private holding = new Set<string>();
  private held = new Map<string, Array<(reply: FakeReply | undefined) => void>>();
  private readyAt: number;
  private config: FakeConfig;

  constructor(config: FakeConfig = {}) {
    this.config = config;
    this.replies = { ...fixtureReplies, ...(config.replies ?? {}) };
    this.plugins = {
      'app.version': { ok: '0.1.0' },
      'updater.check': { ok: null },
      'dialog.open': { ok: null },
      'dialog.save': { ok: null },
      ...(config.plugins ?? {}),
    };
    this.readyAt = Date.now() + (config.readyAfterMs ?? 0);
    for (const cmd of config.hold ?? []) this.holding.add(cmd);
  }

  ready(): boolean {
    return Date.now() >= this.readyAt;
  }

  // Makes the channel appear or vanish, as the shell's does at start.
  setReady(ready: boolean) {
    this.readyAt = ready ? 0 : Number.POSITIVE_INFINITY;
  }

  reset() {
    this.calls = [];
    this.replies = { ...fixtureReplies, ...(this.config.replies ?? {}) };
    this.readyAt = 0;
    this.holding.clear();
    this.held.clear();
  }

  setReply(cmd: string, reply: FakeReply) {
    this.replies[cmd] = reply;
  }
  setOk(cmd: string, value: unknown) {
    this.setReply(cmd, { ok: value });
  }
  setErr(cmd: string, value: unknown) {
    this.setReply(cmd, { err: value });
  }

  // Holds the answers of a command until a test releases them, one at a time and
  // oldest first, so answers can arrive late or out of order.
  hold(cmd: string) {
    this.holding.add(cmd);
  }
  unhold(cmd: string) {
    this.holding.delete(cmd);
  }
  release(cmd: string, reply?: FakeReply) {
    const next = this.held.get(cmd)?.shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    next(reply);
  }
  heldCount(cmd: string): number {
    return this.held.get(cmd)?.length ?? 0;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd);
  }

  // Delivers an event the way the shell does.
  emit(event: string, payload: unknown = null) {
    window.__corvaneEvent?.(JSON.stringify({ event, payload }));
  }

  async handle(text: string): Promise<string> {
    const m = JSON.parse(text);
    if (m.kind === 'invoke') {
      this.calls.push({ kind: 'invoke', cmd: m.cmd, args: m.args });
      if (this.holding.has(m.cmd)) {
        const given = await new Promise<FakeReply | undefined>((resolve) => {
          const queue = this.held.get(m.cmd) ?? [];
          queue.push(resolve);
          this.held.set(m.cmd, queue);
        });
        if (given) return JSON.stringify(given);
      }
      return JSON.stringify(this.answer(m.cmd, m.args ?? {}));
    }
    if (m.kind === 'plugin') {
      this.calls.push({ kind: 'plugin', plugin: m.plugin, op: m.op, args: m.args });
      return JSON.stringify(await this.plugin(m.plugin, m.op, m.args ?? {}));
    }
    if (m.kind === 'emit') {
      this.calls.push({ kind: 'emit', event: m.event, payload: m.payload });
      // The shell delivers interface events back to the page, after the reply.
      setTimeout(() => this.emit(m.event, m.payload), 0);
      return JSON.stringify({ ok: null });
    }
    return JSON.stringify({ err: `unknown message kind ${String(m.kind)}` });
  }

  private answer(cmd: string, args: Record<string, unknown>): FakeReply {
    const set = this.replies[cmd];
    if (set) {
      if (cmd === 'connect_device' && 'ok' in set && set.ok === '$new') return this.connect(args);
      return set;
    }
    switch (cmd) {
      case 'connect_device':
        return this.connect(args);
      case 'bulk_update_devices':
        return { ok: Array.isArray(args.updates) ? args.updates.length : 0 };
      case 'list_open_sessions':
        return { ok: [...this.openSessions.values()] };
      default:
        return { err: `Command ${cmd} not found` };
    }
  }

  private connect(args: Record<string, unknown>): FakeReply {
    const id = `00000000-0000-4000-8000-${String(++sessionSeq).padStart(12, '0')}`;
    this.openSessions.set(id, {
      session_id: id,
      host: String(args.deviceId),
      port: 22,
      username: 'netops',
      opened_at: new Date(Date.now() - 90_000).toISOString(),
    });
    return { ok: id };
  }

  private async plugin(plugin: string, op: string, args: Record<string, unknown>): Promise<FakeReply> {
    const key = `${plugin}.${op}`;
    if (key === 'clipboard.write_text') {
      this.clipboard = String(args.text ?? '');
      return { ok: null };
    }
    if (key === 'clipboard.read_text') return { ok: this.clipboard };
    if (key === 'updater.download_and_install' && !this.plugins[key]) {
      for (const p of this.config.updateProgress ?? []) this.emit(String(args.onEvent), p);
      return { ok: null };
    }
    return this.plugins[key] ?? { ok: null };
  }
}

const core = new FakeCore(typeof window !== 'undefined' ? window.__corvaneFakeConfig : undefined);
if (typeof window !== 'undefined') window.__corvaneFake = core;

export const transport: Transport = {
  ready: () => core.ready(),
  post: (message) => core.handle(message),
};
