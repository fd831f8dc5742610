// The pure parts of the model provider settings: endpoint ids from names, the
// endpoint form's record, and the choices of the Ollama selects.

export const BYOK_PROVIDERS = [
  { id: 'anthropic', label: 'Anthropic', placeholder: 'sk-ant-…' },
  { id: 'openai', label: 'OpenAI', placeholder: 'sk-…' },
] as const;

export const ENDPOINT_KIND_LABELS: Record<string, string> = {
  ollama: 'Ollama (native)',
  openai_compat: 'OpenAI-compatible',
};

export const NUM_CTX_CHOICES = [4096, 8192, 16384, 32768, 65536, 131072, 262144];
export const HEAVY_NUM_CTX = 65536;
const KEEP_ALIVE_CHOICES = ['5m', '15m', '30m', '1h'];

export function keepAliveChoices(stored: string | null | undefined): string[] {
  return stored && !KEEP_ALIVE_CHOICES.includes(stored) ? [...KEEP_ALIVE_CHOICES, stored] : KEEP_ALIVE_CHOICES;
}

export function endpointSlug(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 32);
}

export interface EndpointFormValues {
  id: string;
  name: string;
  kind: 'ollama' | 'openai_compat';
  base_url: string;
  context_length: string;
}

// Corvane's instructions take about 5,000 tokens and an answer keeps up to
// 4,096 more, inside nine tenths of the window: below this size the first
// message may not fit at all.
export const MIN_CONTEXT_TOKENS = 12288;

export const EMPTY_ENDPOINT_FORM: EndpointFormValues = {
  id: '',
  name: '',
  kind: 'openai_compat',
  base_url: '',
  context_length: '16384',
};

// The warning for a context size that cannot hold the instructions, or null.
export function contextWarning(contextLength: string): string | null {
  const n = Number(contextLength.trim());
  if (contextLength.trim() === '' || !Number.isFinite(n) || n <= 0 || n >= MIN_CONTEXT_TOKENS) return null;
  return `A window of ${n.toLocaleString('en-US')} tokens is too small for Corvane's instructions and an answer — use at least ${MIN_CONTEXT_TOKENS.toLocaleString('en-US')}, or the first message will be refused.`;
}

// Typing a name follows it with the id while the id is empty or still the slug
// of the previous name; an id edited by hand stays.
export function withName(form: EndpointFormValues, name: string): EndpointFormValues {
  const follow = form.id === '' || form.id === endpointSlug(form.name);
  return { ...form, name, id: follow ? endpointSlug(name) : form.id };
}

export function endpointRecord(form: EndpointFormValues) {
  const n = Number(form.context_length.trim());
  return {
    id: form.id,
    name: form.name.trim(),
    kind: form.kind,
    base_url: form.base_url.trim(),
    context_length: form.context_length.trim() !== '' && Number.isFinite(n) ? n : 0,
  };
}

export function sizeText(bytes: unknown): string {
  return typeof bytes === 'number' && bytes > 0 ? `${(bytes / 1e9).toFixed(1)} GB` : '';
}
