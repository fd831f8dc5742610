// Which models the chat panel offers: the cloud catalogue and the local models the
// status replies report, and the default a new chat starts with.

export type ModelLevel = 'easy' | 'medium' | 'advanced';

export interface CatalogueModel {
  id: string;
  name: string;
  level: ModelLevel;
}

export const MODEL_CATALOGUE: readonly CatalogueModel[] = [
  { id: 'claude-haiku-4-5-20251001', name: 'Haiku 4.5', level: 'easy' },
  { id: 'gpt-5.6-luna', name: 'GPT-5.6 Luna', level: 'easy' },
  { id: 'gpt-5.4-mini', name: 'GPT-5.4 mini', level: 'easy' },
  { id: 'claude-sonnet-5', name: 'Sonnet 5', level: 'medium' },
  { id: 'claude-sonnet-4-6', name: 'Sonnet 4.6', level: 'medium' },
  { id: 'gpt-5.6-terra', name: 'GPT-5.6 Terra', level: 'medium' },
  { id: 'gpt-5.5', name: 'GPT-5.5', level: 'medium' },
  { id: 'claude-opus-5', name: 'Opus 5', level: 'advanced' },
  { id: 'claude-opus-4-8', name: 'Opus 4.8', level: 'advanced' },
  { id: 'gpt-5.6-sol', name: 'GPT-5.6 Sol', level: 'advanced' },
];

export const LEVEL_HEADINGS: Record<ModelLevel, string> = {
  easy: 'Easy — fast & cheap',
  medium: 'Medium — balanced',
  advanced: 'Advanced — deep reasoning',
};

export const LOCAL_GROUP_HEADING = 'Local — your hardware';

export interface LocalModelEntry {
  id: string;
  label: string;
  verified: boolean;
}

export interface ModelGroup {
  heading: string;
  options: Array<{ id: string; label: string }>;
}

interface StatusModel {
  id?: unknown;
  name?: unknown;
  tools_capable?: unknown;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// From the Ollama status and the endpoint statuses; either may be missing (the
// query failed or has not answered), and then adds nothing.
export function localModelEntries(ollama: unknown, endpoints: unknown): LocalModelEntry[] {
  const out: LocalModelEntry[] = [];
  const o = ollama as { reachable?: unknown; models?: unknown } | null | undefined;
  if (o && o.reachable === true) {
    for (const m of list(o.models) as StatusModel[]) {
      if (m?.tools_capable === true) out.push({ id: text(m.id), label: `${text(m.name)} · local`, verified: true });
    }
  }
  for (const e of list(endpoints) as Array<{ name?: unknown; reachable?: unknown; models?: unknown }>) {
    if (!e || e.reachable !== true) continue;
    for (const m of list(e.models) as StatusModel[]) {
      if (m?.tools_capable === false) continue;
      out.push({ id: text(m.id), label: `${text(m.name)} · ${text(e.name)}`, verified: m.tools_capable === true });
    }
  }
  return out.filter((e) => e.id !== '');
}

export const isLocalModelId = (id: string) => id.startsWith('ollama:') || id.startsWith('endpoint:');

export function modelGroups(cloudAvailable: boolean, local: LocalModelEntry[]): ModelGroup[] {
  const groups: ModelGroup[] = [];
  if (cloudAvailable) {
    for (const level of ['easy', 'medium', 'advanced'] as const) {
      const options = MODEL_CATALOGUE.filter((m) => m.level === level).map((m) => ({ id: m.id, label: m.name }));
      if (options.length > 0) groups.push({ heading: LEVEL_HEADINGS[level], options });
    }
  }
  if (local.length > 0) {
    groups.push({
      heading: LOCAL_GROUP_HEADING,
      options: local.map((e) => ({ id: e.id, label: e.verified ? e.label : `${e.label} (tools unverified)` })),
    });
  }
  return groups;
}

export function modelLabel(id: string, local: LocalModelEntry[]): string {
  return MODEL_CATALOGUE.find((m) => m.id === id)?.name ?? local.find((e) => e.id === id)?.label ?? id;
}

export function defaultModel(accountPresent: boolean, local: LocalModelEntry[]): string | null {
  if (accountPresent) return MODEL_CATALOGUE[0]!.id;
  return local[0]?.id ?? null;
}

// The model a chat should be switched to because its local model went away, or
// null when it stays.
export function replacementModel(args: {
  model: string;
  localEnabled: boolean;
  statusesLoaded: boolean;
  local: LocalModelEntry[];
  defaultModel: string | null;
}): string | null {
  const { model, localEnabled, statusesLoaded, local, defaultModel: fallback } = args;
  if (!isLocalModelId(model) || !localEnabled || !statusesLoaded) return null;
  if (local.some((e) => e.id === model)) return null;
  return fallback !== null && fallback !== model ? fallback : null;
}
