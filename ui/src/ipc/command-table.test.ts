// @vitest-environment jsdom
// The interface's command functions against the core's command table: a renamed
// command or argument key fails here, not at run time.
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { fakeCore } from '../test/fake';
import { checkAgainstCore, type SentCommand } from '../test/commandCheck';
import { loadCoreListing, type CoreCommand } from '../test/coreListing';
import type { CommandFn } from './command';
import * as commands from './commands';
import pending from './pending-commands.json';

const PENDING_FILE = resolve(import.meta.dirname, 'pending-commands.json');
const camel = (name: string) => name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

const functions = Object.entries(commands) as Array<[string, CommandFn<unknown[], unknown>]>;

// What each function actually sends: called with a placeholder for every
// parameter, through the bridge to the fake core.
const sent = new Map<string, SentCommand>();

beforeAll(async () => {
  const core = fakeCore();
  core.reset();
  for (const [exportName, fn] of functions) {
    await fn(...fn.keys.map(() => 'x')).catch(() => {});
    const call = core.calls.at(-1)!;
    sent.set(call.cmd!, { exportName, keys: Object.keys(call.args ?? {}).sort() });
  }
});

describe('command functions', () => {
  it('each is named after its command and no two send the same command', () => {
    expect(sent.size).toBe(functions.length);
    const misnamed = [...sent]
      .filter(([cmd, s]) => s.exportName !== camel(cmd))
      .map(([cmd, s]) => `${s.exportName} sends ${cmd}`);
    expect(misnamed).toEqual([]);
  });

  it('a value left out is sent as null, never as a missing key', async () => {
    const core = fakeCore();
    await commands.filesLocalListDir(null).catch(() => {});
    await commands.previewNetboxSync('nb', undefined).catch(() => {});
    expect(core.calls.slice(-2).map((c) => c.args)).toEqual([{ path: null }, { apiSessionId: 'nb', activeOnly: null }]);
  });

  it('the pending list names only commands the interface has', () => {
    expect(pending.filter((n) => !sent.has(n))).toEqual([]);
  });
});

describe('the check itself, on a small listing', () => {
  const cmd = (name: string, ...keys: string[]): CoreCommand => ({
    name,
    mode: 'async',
    inputs: [
      { source: 'state', key: 'state', kind: 'AppState', optional: false },
      ...keys.map((key) => ({ source: 'arg' as const, key, kind: 'text', optional: false })),
    ],
  });

  it('reports a renamed key, a command the interface lacks, and unlisted pending names', () => {
    // Its own pending list, so the fixture does not move with the live file: every
    // interface command except list_groups (left unlisted) and the two the core has.
    const own = [...sent.keys()].filter((n) => n !== 'list_groups').sort();
    const r = checkAgainstCore(
      sent,
      [cmd('rename_group', 'old_path', 'newPath'), cmd('list_devices'), cmd('brand_new', 'id')],
      own,
    );
    expect(r.problems).toEqual([
      'rename_group: interface sends {newPath, oldPath}, core reads {newPath, old_path}',
      'brand_new: no interface function (core keys: id)',
    ]);
    expect(r.unlistedPending).toEqual(['list_groups']);
    expect(r.landed).toEqual(['list_devices', 'rename_group']);
  });
});

const listing = loadCoreListing();
if (!listing) {
  console.warn('command-table check skipped: no core listing (set CORVANE_IPC or CORVANE_COMMAND_TABLE, or build corvane-ipc)');
}

describe.skipIf(!listing)('the core command table', () => {
  it('every core command has an interface function with the same argument keys', () => {
    const r = checkAgainstCore(sent, listing!.commands, pending);
    expect(r.problems, `compared with ${listing!.from}`).toEqual([]);
  });

  it('commands the core does not have yet are listed as pending', () => {
    const r = checkAgainstCore(sent, listing!.commands, pending);
    if (process.env.UPDATE_PENDING_COMMANDS) {
      writeFileSync(PENDING_FILE, `${JSON.stringify(r.missingFromCore, null, 2)}\n`);
      return;
    }
    expect(r.unlistedPending, 'run `npm run commands:pending` once these names are right').toEqual([]);
    if (r.landed.length > 0) console.warn(`pending-commands.json still lists landed commands: ${r.landed.join(', ')}`);
  });
});
