// Where the command-table check gets the core's listing of its commands:
//   CORVANE_COMMAND_TABLE  a JSON file written by `corvane-ipc --commands`;
//   CORVANE_IPC            the corvane-ipc executable, run with --commands;
//   otherwise build/bin/corvane-ipc of this checkout, when it has been built.
// A path given in the environment must work; without one and without a build the
// check is skipped with a note.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';

export interface CoreInput {
  source: 'arg' | 'state' | 'handle';
  key: string;
  kind: string;
  optional: boolean;
}

export interface CoreCommand {
  name: string;
  mode: 'sync' | 'async';
  inputs: CoreInput[];
}

export interface CoreListing {
  from: string;
  commands: CoreCommand[];
}

const DEFAULT_IPC = resolve(import.meta.dirname, '../../../build/bin/corvane-ipc');

function parse(text: string, from: string): CoreListing {
  const commands = JSON.parse(text);
  if (!Array.isArray(commands)) throw new Error(`${from}: the command listing is not a JSON list`);
  return { from, commands };
}

function run(bin: string): CoreListing {
  return parse(execFileSync(bin, ['--commands'], { encoding: 'utf8', timeout: 60_000 }), `${bin} --commands`);
}

export function loadCoreListing(env: NodeJS.ProcessEnv = process.env): CoreListing | null {
  if (env.CORVANE_COMMAND_TABLE) {
    return parse(readFileSync(env.CORVANE_COMMAND_TABLE, 'utf8'), env.CORVANE_COMMAND_TABLE);
  }
  if (env.CORVANE_IPC) return run(env.CORVANE_IPC);
  if (existsSync(DEFAULT_IPC)) return run(DEFAULT_IPC);
  return null;
}
