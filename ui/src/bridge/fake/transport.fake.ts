// The fake shell of the browser tests: answers commands from fixtures (or from what
// a test set), records every message with its arguments as sent, and delivers
// events to the page as the shell would. Exposed as window.__corvaneFake.
import type { Transport } from '../transport';
import {
  fixtureLocalFiles,
  fixtureLocalHome,
  fixtureLocalRoots,
  fixtureRemoteFiles,
  fixtureRemoteHome,
  fixtureReplies,
  type FakeCaptureShape,
  type FakeFileEntry,
  type FakeReply,
} from './fixtures';
import { FakePcap } from './pcap.fake';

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
  // The file-transfer pane's two file systems, changed by its commands.
  fs: Record<'remote' | 'local', Record<string, FakeFileEntry[]>> = freshFiles();
  private transferSeq = 0;
  // Open and recording captures, changed by the capture commands.
  pcap = new FakePcap();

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
    this.fs = freshFiles();
    this.pcap = new FakePcap();
  }

  // A capture file the fake opens, added or replaced.
  setCaptureFile(path: string, shape: FakeCaptureShape) {
    this.pcap.files[path] = shape;
  }

  // A folder of the fake file systems, replaced (for large or odd listings).
  setFolder(side: 'remote' | 'local', path: string, entries: FakeFileEntry[]) {
    this.fs[side][path] = entries;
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

  // Holds the answers of a command until a test releases them, one at a time
  // (oldest first unless asked otherwise), so answers can arrive late or out of order.
  hold(cmd: string) {
    this.holding.add(cmd);
  }
  unhold(cmd: string) {
    this.holding.delete(cmd);
  }
  release(cmd: string, reply?: FakeReply, which: 'oldest' | 'newest' = 'oldest') {
    const queue = this.held.get(cmd);
    const next = which === 'oldest' ? queue?.shift() : queue?.pop();
    if (!next) throw new Error(`no held call of ${cmd}`);
    next(reply);
  }
  heldCount(cmd: string): number {
    return this.held.get(cmd)?.length ?? 0;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd);
  }

  // Delivers an event the way the shell does; answers what the page answers
  // (a promise the shell waits for before a paced event counts as taken).
  emit(event: string, payload: unknown = null): Promise<unknown> | undefined {
    return window.__corvaneEvent?.(JSON.stringify({ event, payload }));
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
        if (cmd.startsWith('pcap_')) return this.pcap.answer(cmd, args);
        return cmd.startsWith('files_') ? this.files(cmd, args) : { err: `Command ${cmd} not found` };
    }
  }

  private listing(side: 'remote' | 'local', asked: string | null): FakeReply {
    const home = side === 'remote' ? fixtureRemoteHome : fixtureLocalHome;
    const path = asked === null || asked === '.' || asked === '~' ? home : asked.length > 1 ? asked.replace(/\/+$/, '') : asked;
    const entries = this.fs[side][path];
    if (!entries) return { err: `${path}: no such file or directory` };
    const cut = path.lastIndexOf('/');
    const parent = path === '/' ? null : cut <= 0 ? '/' : path.slice(0, cut);
    return { ok: { path, parent, entries, truncated: false } };
  }

  private entryAt(side: 'remote' | 'local', path: string) {
    const cut = path.lastIndexOf('/');
    const folder = cut <= 0 ? '/' : path.slice(0, cut);
    return { folder, name: path.slice(cut + 1), list: this.fs[side][folder] };
  }

  private files(cmd: string, args: Record<string, unknown>): FakeReply {
    const a = (args.args ?? {}) as { session_id?: string; direction?: string; items?: Array<{ source_path: string; dest_dir: string }> };
    switch (cmd) {
      case 'files_connect':
        return { ok: { session_id: `files-${++sessionSeq}`, label: String(args.deviceId), home: fixtureRemoteHome } };
      case 'files_reconnect':
        return { ok: { home: fixtureRemoteHome } };
      case 'files_disconnect':
      case 'files_cancel':
        return { ok: null };
      case 'files_list_dir':
        return this.listing('remote', String(args.path));
      case 'files_local_list_dir':
        return this.listing('local', args.path === null ? null : String(args.path));
      case 'files_local_roots':
        return { ok: fixtureLocalRoots };
      case 'files_mkdir':
      case 'files_local_mkdir': {
        const at = this.entryAt(cmd === 'files_mkdir' ? 'remote' : 'local', String(args.path));
        if (!at.list) return { err: `${at.folder}: no such file or directory` };
        if (at.list.some((e) => e.name === at.name)) return { err: `${String(args.path)}: already exists` };
        at.list.push({ name: at.name, kind: 'dir', size: 4096, mtime: 1772355900, perms: 'drwxr-xr-x' });
        this.fs[cmd === 'files_mkdir' ? 'remote' : 'local'][String(args.path)] = [];
        return { ok: null };
      }
      case 'files_rename':
      case 'files_local_rename': {
        const side = cmd === 'files_rename' ? 'remote' : 'local';
        const from = this.entryAt(side, String(args.from));
        const entry = from.list?.find((e) => e.name === from.name);
        if (!entry) return { err: `${String(args.from)}: no such file or directory` };
        entry.name = this.entryAt(side, String(args.to)).name;
        return { ok: null };
      }
      case 'files_delete':
      case 'files_local_delete': {
        const at = this.entryAt(cmd === 'files_delete' ? 'remote' : 'local', String(args.path));
        if (at.list) {
          const i = at.list.findIndex((e) => e.name === at.name);
          if (i >= 0) at.list.splice(i, 1);
        }
        return { ok: null };
      }
      case 'files_check_conflicts': {
        const dest = a.direction === 'upload' ? 'remote' : 'local';
        const found = (a.items ?? [])
          .map((it) => `${it.dest_dir.replace(/\/+$/, '')}/${it.source_path.slice(it.source_path.lastIndexOf('/') + 1)}`)
          .filter((p) => {
            const at = this.entryAt(dest, p);
            return at.list?.some((e) => e.name === at.name) ?? false;
          });
        return { ok: found };
      }
      case 'files_enqueue':
        return {
          ok: (a.items ?? []).map((it) => ({
            id: `t-${++this.transferSeq}`,
            direction: a.direction,
            name: it.source_path.slice(it.source_path.lastIndexOf('/') + 1),
          })),
        };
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

function freshFiles(): Record<'remote' | 'local', Record<string, FakeFileEntry[]>> {
  const copy = (m: Record<string, FakeFileEntry[]>) => Object.fromEntries(Object.entries(m).map(([k, v]) => [k, v.map((e) => ({ ...e }))]));
  return { remote: copy(fixtureRemoteFiles), local: copy(fixtureLocalFiles) };
}

export const transport: Transport = {
  ready: () => core.ready(),
  post: (message) => core.handle(message),
};
