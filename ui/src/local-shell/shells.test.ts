import { describe, expect, it } from 'vitest';
import { defaultShell, groupShells, shellTooltip, shortVersion } from './shells';
import type { ShellInfo } from '../ipc/types';

const shell = (id: string, kind: ShellInfo['kind'], more: Partial<ShellInfo> = {}): ShellInfo => ({
  id,
  label: id,
  path: `/usr/bin/${id}`,
  program: `/usr/bin/${id}`,
  args: [],
  kind,
  version: null,
  is_default: false,
  ...more,
});

describe('shortVersion', () => {
  it.each<[string | null, string | null]>([
    ['GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)', '5.2.15'],
    ['zsh 5.9 (x86_64-debian-linux-gnu)', '5.9'],
    ['Python 3.11.2', '3.11.2'],
    ['fish, version 3.6.0', '3.6.0'],
    ['v20.11.1', '20.11.1'],
    ['BusyBox shell', 'BusyBox shell'],
    ['dash', 'dash'],
    ['  ', null],
    [null, null],
  ])('%j', (version, short) => {
    expect(shortVersion(version)).toBe(short);
  });
});

describe('the shell list', () => {
  it('groups by kind in a fixed order, keeping the listed order inside, and leaves out empty groups', () => {
    const list = [shell('python3', 'repl'), shell('zsh', 'shell'), shell('node', 'repl'), shell('bash', 'shell')];
    expect(groupShells(list).map((g) => [g.title, g.shells.map((s) => s.id)])).toEqual([
      ['Shells', ['zsh', 'bash']],
      ['REPLs', ['python3', 'node']],
    ]);
    expect(groupShells([])).toEqual([]);
  });

  it('opens the default shell, else the first listed', () => {
    expect(defaultShell([shell('sh', 'shell'), shell('bash', 'shell', { is_default: true })])?.id).toBe('bash');
    expect(defaultShell([shell('python3', 'repl'), shell('sh', 'shell')])?.id).toBe('python3');
    expect(defaultShell([])).toBeUndefined();
  });

  it('tooltips give the path, the arguments and the full version on its own line', () => {
    expect(shellTooltip(shell('sh', 'shell'))).toBe('/usr/bin/sh');
    expect(shellTooltip(shell('bash', 'shell', { args: ['-l', '-i'], version: 'GNU bash, version 5.2' }))).toBe(
      '/usr/bin/bash -l -i\nGNU bash, version 5.2',
    );
  });
});
