// How the sidebar groups and describes the shells discovery lists.
import type { ShellInfo, ShellKind } from '../ipc/types';

const GROUPS: { kind: ShellKind; title: string }[] = [
  { kind: 'shell', title: 'Shells' },
  { kind: 'repl', title: 'REPLs' },
  { kind: 'wsl', title: 'WSL' },
];

// Only the groups that have entries, in their fixed order, entries as listed.
export function groupShells(shells: ShellInfo[]): { title: string; shells: ShellInfo[] }[] {
  return GROUPS.map((g) => ({ title: g.title, shells: shells.filter((s) => s.kind === g.kind) })).filter(
    (g) => g.shells.length > 0,
  );
}

// "GNU bash, version 5.2.15(1)-release" → "5.2.15"; with no digits, the first two words.
export function shortVersion(version: string | null): string | null {
  if (!version) return null;
  const m = /\d[\w.]*/.exec(version);
  if (m) return m[0];
  return version.trim().split(/\s+/).slice(0, 2).join(' ') || null;
}

export function shellTooltip(s: ShellInfo): string {
  const command = s.args.length > 0 ? `${s.path} ${s.args.join(' ')}` : s.path;
  return s.version ? `${command}\n${s.version}` : command;
}

export function defaultShell(shells: ShellInfo[]): ShellInfo | undefined {
  return shells.find((s) => s.is_default) ?? shells[0];
}
