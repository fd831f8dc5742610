import type { CoreCommand } from './coreListing';

export interface SentCommand {
  exportName: string;
  keys: string[];
}

export interface CheckResult {
  // Core commands the interface lacks or calls with other argument keys.
  problems: string[];
  // Interface commands the core lacks: all must be listed as pending.
  missingFromCore: string[];
  unlistedPending: string[];
  // Pending entries the core now has.
  landed: string[];
}

export function checkAgainstCore(sent: Map<string, SentCommand>, core: CoreCommand[], pending: string[]): CheckResult {
  const byName = new Map(core.map((c) => [c.name, c]));
  const problems: string[] = [];
  for (const [name, c] of byName) {
    const mine = sent.get(name);
    const theirs = c.inputs
      .filter((i) => i.source === 'arg')
      .map((i) => i.key)
      .sort();
    if (!mine) problems.push(`${name}: no interface function (core keys: ${theirs.join(', ') || 'none'})`);
    else if (mine.keys.join() !== theirs.join()) {
      problems.push(`${name}: interface sends {${mine.keys.join(', ')}}, core reads {${theirs.join(', ')}}`);
    }
  }
  const missingFromCore = [...sent.keys()].filter((n) => !byName.has(n)).sort();
  return {
    problems,
    missingFromCore,
    unlistedPending: missingFromCore.filter((n) => !pending.includes(n)),
    landed: pending.filter((n) => byName.has(n)),
  };
}
