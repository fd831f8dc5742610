import { invoke } from '../bridge/core';

// One function per IPC command. Each is made from the command's name and its
// argument keys, so the keys it sends are exactly those listed; a value left out
// is sent as null (the core reads a missing optional key and null alike, and a
// required key must never be silently dropped).
export interface CommandFn<P extends unknown[], R> {
  (...args: P): Promise<R>;
  readonly command: string;
  readonly keys: readonly string[];
}

type KeysOf<P extends unknown[]> = { [I in keyof P]: string };

export function command<P extends unknown[] = [], R = void>(name: string, ...keys: KeysOf<P>): CommandFn<P, R> {
  const list = keys as unknown as string[];
  const fn = ((...values: unknown[]) => {
    const args: Record<string, unknown> = {};
    list.forEach((k, i) => {
      args[k] = values[i] === undefined ? null : values[i];
    });
    return invoke<R>(name, args);
  }) as unknown as CommandFn<P, R>;
  Object.defineProperties(fn, {
    command: { value: name },
    keys: { value: Object.freeze([...list]) },
  });
  return fn;
}
