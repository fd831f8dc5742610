// Small texts of the chat view: token counts, times, tool labels and summaries,
// snippet names, and the key that sends.

export function compactTokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}k`;
  return `${(n / 1_000_000).toFixed(1)}M`;
}

export function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m${String(s % 60).padStart(2, '0')}s`;
}

// Remaining time of a spend pause, "m:ss", whole seconds rounded up.
export function countdown(untilSecs: number, nowMs: number): string {
  const left = Math.max(0, Math.ceil(untilSecs - nowMs / 1000));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
}

export const TOOL_LABELS: Record<string, string> = {
  list_open_sessions: 'List sessions',
  read_scrollback: 'Read scrollback',
  propose_command: 'Run command',
  propose_api_call: 'Call API',
  ask_user: 'Ask user',
};

export const toolLabel = (name: string) => TOOL_LABELS[name] ?? name;

export function toolSummary(input: unknown, output: string, isError: boolean): string {
  if (isError) return output.slice(0, 80);
  const o = input && typeof input === 'object' ? (input as Record<string, unknown>) : {};
  if (typeof o.command === 'string') return o.command;
  if (typeof o.session_id === 'string') return o.session_id;
  return '';
}

const SNIPPET_EXT: Record<string, string> = {
  bash: 'sh',
  sh: 'sh',
  shell: 'sh',
  zsh: 'sh',
  python: 'py',
  py: 'py',
  javascript: 'js',
  js: 'js',
  typescript: 'ts',
  ts: 'ts',
  tsx: 'tsx',
  jsx: 'jsx',
  rust: 'rs',
  rs: 'rs',
  go: 'go',
  ruby: 'rb',
  rb: 'rb',
  powershell: 'ps1',
  ps1: 'ps1',
  yaml: 'yaml',
  yml: 'yaml',
  json: 'json',
  toml: 'toml',
  xml: 'xml',
  html: 'html',
  css: 'css',
  sql: 'sql',
  diff: 'diff',
  ini: 'ini',
  conf: 'conf',
  c: 'c',
  cpp: 'cpp',
  java: 'java',
  kotlin: 'kt',
  swift: 'swift',
  perl: 'pl',
  lua: 'lua',
  dockerfile: 'dockerfile',
};

export function snippetName(language: string): string {
  const ext = Object.hasOwn(SNIPPET_EXT, language.toLowerCase()) ? SNIPPET_EXT[language.toLowerCase()] : 'txt';
  return `snippet.${ext}`;
}

export interface SendKey {
  key: string;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
  isComposing: boolean;
}

export function asksToSend(e: SendKey, sendOnEnter: boolean): boolean {
  if (e.key !== 'Enter' || e.isComposing) return false;
  if (e.metaKey || e.ctrlKey) return true;
  return sendOnEnter && !e.shiftKey && !e.altKey;
}

// What a key press in the composer (or the question card) does: nothing special,
// send, or swallow (a blocked send with Meta or Ctrl, which would otherwise insert
// nothing useful).
export function sendKeyAction(e: SendKey, sendOnEnter: boolean, blocked: boolean): 'none' | 'send' | 'swallow' {
  if (!asksToSend(e, sendOnEnter)) return 'none';
  if (!blocked) return 'send';
  return e.metaKey || e.ctrlKey ? 'swallow' : 'none';
}

export function appendPrompt(box: string, prompt: string): string {
  return box.trim() === '' ? prompt : `${box.trimEnd()} ${prompt}`;
}
