// Request variables: placeholder syntax, substitution, the credential tests, the
// body scrubbing done before anything is saved, and the extraction of values from
// responses. Pure functions; the stores live in store.ts.

export type Values = Record<string, string>;

const SECRET_WORDS = new Set([
  'password',
  'passwd',
  'passphrase',
  'pwd',
  'secret',
  'credential',
  'credentials',
  'psk',
  'otp',
  'pin',
  'privkey',
]);
const SECRET_SUBSTRINGS = ['password', 'passwd', 'passphrase', 'secret'];

// Words that make a value a login artefact: never written to local storage even
// though the field would not be masked (apiKey, accessToken, xsrftoken...).
const STORAGE_WORDS = new Set(['token', 'cookie', 'session', 'auth', 'bearer']);
const STORAGE_SUBSTRINGS = ['apikey', 'token', 'sessionid'];

function nameWords(name: string): string[] {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .split(/[\s_.-]+/)
    .filter((w) => w.length > 0)
    .map((w) => w.toLowerCase());
}

// Masked in the variables bar, kept out of paths and of the offered names.
export function isSecretVariableName(name: string): boolean {
  if (nameWords(name).some((w) => SECRET_WORDS.has(w))) return true;
  const lower = name.toLowerCase();
  return SECRET_SUBSTRINGS.some((s) => lower.includes(s));
}

// Whether a value under this name may be written to local storage at all.
export function isStorableVariableName(name: string): boolean {
  if (isSecretVariableName(name)) return false;
  if (nameWords(name).some((w) => STORAGE_WORDS.has(w))) return false;
  const lower = name.toLowerCase();
  return !STORAGE_SUBSTRINGS.some((s) => lower.includes(s));
}

export function isSessionOnlyVariable(name: string, captured: Values | undefined): boolean {
  return !isStorableVariableName(name) || (captured !== undefined && Object.hasOwn(captured, name));
}

export function mergeVariables(stored: Values | undefined, captured: Values | undefined): Values {
  return { ...stored, ...captured };
}

const DOUBLE = /\{\{([A-Za-z0-9_]+)\}\}/g;
const SINGLE = /\{([A-Za-z0-9_]+)\}/g;

export function substituteVariables(text: string, values: Values): string {
  return text.replace(DOUBLE, (whole, name: string) =>
    Object.hasOwn(values, name) && values[name] !== '' ? values[name] : whole,
  );
}

function distinct(matches: Iterable<RegExpMatchArray>): string[] {
  const out: string[] = [];
  for (const m of matches) if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

export function doublePlaceholders(text: string): string[] {
  return distinct(text.matchAll(DOUBLE));
}

export function singlePlaceholders(text: string): string[] {
  return distinct(text.replace(DOUBLE, ' ').matchAll(SINGLE));
}

export function missingVariables(text: string, values: Values): string[] {
  const empty = doublePlaceholders(text).filter((n) => (values[n] ?? '').trim() === '');
  return [...empty, ...singlePlaceholders(text)];
}

export const WRITE_METHODS = ['POST', 'PUT', 'PATCH', 'DELETE'];

export function isWriteMethod(method: string): boolean {
  return WRITE_METHODS.includes(method.trim().toUpperCase());
}

// The workspace asks before anything that is not a plain read: an imported
// PURGE or LOCK changes state as much as a DELETE.
export function needsConfirmation(method: string): boolean {
  return !['GET', 'HEAD', 'OPTIONS'].includes(method.trim().toUpperCase());
}

export function isAuthHeaderName(name: string): boolean {
  const n = name.trim().toLowerCase();
  return n === 'x-api-key' || n === 'authorization';
}

export function methodColour(method: string): string {
  switch (method.trim().toUpperCase()) {
    case 'GET':
      return 'hsl(var(--device-green))';
    case 'POST':
      return 'hsl(var(--device-amber))';
    case 'PUT':
    case 'PATCH':
      return 'hsl(var(--device-blue))';
    case 'DELETE':
      return 'hsl(var(--destructive-text))';
    default:
      return 'hsl(var(--muted-text))';
  }
}

function isPlaceholderOnly(value: string): boolean {
  return /^\s*\{\{[A-Za-z0-9_]+\}\}\s*$/.test(value);
}

function safeDecode(s: string): string {
  try {
    return decodeURIComponent(s.replace(/\+/g, ' '));
  } catch {
    return s;
  }
}

// A name usable inside {{...}}: the credential's own name with other characters
// turned into "_".
function placeholderName(name: string): string {
  const n = name.replace(/[^A-Za-z0-9_]/g, '_');
  return n === '' ? 'value' : n;
}

export interface Scrubbed {
  body: string;
  scrubbed: string[];
}

const FORM_BODY = /^[^=&\s]+=[^&]*(&[^=&\s]+=[^&]*)*$/;

// Credentials never reach disk: literal values under credential-like names become
// placeholders before a request is saved or imported.
export function scrubCredentials(body: string): Scrubbed {
  if (body.trim() === '') return { body, scrubbed: [] };
  const names: string[] = [];
  const note = (n: string) => {
    if (!names.includes(n)) names.push(n);
  };
  let parsed: unknown;
  let isJson = true;
  try {
    parsed = JSON.parse(body);
  } catch {
    isJson = false;
  }
  if (isJson) {
    const walked = scrubJson(parsed, note);
    if (names.length === 0) return { body, scrubbed: [] };
    try {
      return { body: JSON.stringify(walked, null, 2), scrubbed: names };
    } catch {
      throw new Error('The body is nested too deeply to be saved.');
    }
  }
  const trimmed = body.trim();
  if (FORM_BODY.test(trimmed)) {
    const pairs = trimmed.split('&').map((pair) => {
      const eq = pair.indexOf('=');
      const rawKey = pair.slice(0, eq);
      const rawValue = pair.slice(eq + 1);
      const key = safeDecode(rawKey);
      if (isStorableVariableName(key) || rawValue === '' || isPlaceholderOnly(safeDecode(rawValue))) return pair;
      note(key);
      return `${rawKey}={{${placeholderName(key)}}}`;
    });
    if (names.length > 0) return { body: pairs.join('&'), scrubbed: names };
  }
  return { body, scrubbed: [] };
}

// Iterative, so a hostile nesting depth cannot overflow the stack; children are
// visited in document order.
function scrubJson(root: unknown, note: (n: string) => void): unknown {
  const out: Record<string, unknown> = { v: root };
  const stack: Array<{ holder: Record<string, unknown> | unknown[]; key: string | number; member: boolean }> = [
    { holder: out, key: 'v', member: false },
  ];
  while (stack.length > 0) {
    const { holder, key, member } = stack.pop()!;
    const value = (holder as Record<string | number, unknown>)[key];
    if (member && typeof key === 'string' && typeof value === 'string') {
      if (!isStorableVariableName(key) && value !== '' && !isPlaceholderOnly(value)) {
        (holder as Record<string, unknown>)[key] = `{{${placeholderName(key)}}}`;
        note(key);
      }
    } else if (Array.isArray(value)) {
      for (let i = value.length - 1; i >= 0; i--) stack.push({ holder: value, key: i, member: false });
    } else if (value !== null && typeof value === 'object') {
      const keys = Object.keys(value);
      for (let i = keys.length - 1; i >= 0; i--)
        stack.push({ holder: value as Record<string, unknown>, key: keys[i], member: true });
    }
  }
  return out.v;
}

// A credential header keeps only placeholders: a cookie pair by pair, any other
// header whole, apart from a scheme word such as "Bearer ".
export function scrubHeaderValue(name: string, value: string): { value: string; scrubbed: boolean } {
  if (isStorableVariableName(name) && name.trim().toLowerCase() !== 'set-cookie') return { value, scrubbed: false };
  if (name.trim().toLowerCase() === 'cookie') {
    let changed = false;
    const parts = value.split(';').map((part) => {
      const eq = part.indexOf('=');
      if (eq < 0) return part;
      const v = part.slice(eq + 1);
      if (v.trim() === '' || isPlaceholderOnly(v)) return part;
      changed = true;
      return `${part.slice(0, eq)}={{${placeholderName(part.slice(0, eq).trim())}}}`;
    });
    return changed ? { value: parts.join(';'), scrubbed: true } : { value, scrubbed: false };
  }
  const rest = value.replace(DOUBLE, '').trim();
  if (rest === '' || /^(bearer|token|basic)$/i.test(rest)) return { value, scrubbed: false };
  return { value: `{{${placeholderName(name.trim())}}}`, scrubbed: true };
}

export interface CaptureRule {
  from: 'body' | 'header' | 'cookie';
  key: string;
  into: string;
}

export interface Extracted {
  into: string;
  value: string;
}

function bodyValue(body: unknown, key: string): string | undefined {
  const parts = key.replace(/^\$\.?/, '').split('.').filter((p) => p !== '');
  let at: unknown = body;
  for (const p of parts) {
    if (Array.isArray(at)) {
      if (!/^\d+$/.test(p)) return undefined;
      at = at[Number(p)];
    } else if (at !== null && typeof at === 'object') {
      if (!Object.hasOwn(at, p)) return undefined;
      at = (at as Record<string, unknown>)[p];
    } else {
      return undefined;
    }
  }
  if (typeof at === 'string' || typeof at === 'number' || typeof at === 'boolean') return String(at);
  return undefined;
}

function cookieValue(headers: Array<[string, string]>, name: string): string | undefined {
  for (const [h, v] of headers) {
    if (h.toLowerCase() !== 'set-cookie') continue;
    let from = 0;
    for (;;) {
      const at = v.indexOf(`${name}=`, from);
      if (at < 0) break;
      if (at === 0 || /[;,\s]/.test(v[at - 1])) {
        const start = at + name.length + 1;
        const end = v.slice(start).search(/[;,\s]/);
        return end < 0 ? v.slice(start) : v.slice(start, start + end);
      }
      from = at + 1;
    }
  }
  return undefined;
}

export function applyCaptureRules(
  rules: CaptureRule[] | undefined,
  response: { body: string; headers: Array<[string, string]> },
): Extracted[] {
  if (!rules || rules.length === 0) return [];
  let parsed: unknown;
  let parsedOnce = false;
  const json = () => {
    if (!parsedOnce) {
      parsedOnce = true;
      try {
        parsed = JSON.parse(response.body);
      } catch {
        parsed = undefined;
      }
    }
    return parsed;
  };
  const out: Extracted[] = [];
  for (const rule of rules) {
    const into = rule.into.trim();
    const key = rule.key.trim();
    if (into === '' || key === '') continue;
    let value: string | undefined;
    if (rule.from === 'body') {
      const b = json();
      value = b === undefined ? undefined : bodyValue(b, key);
    } else if (rule.from === 'header') {
      value = response.headers.find(([h]) => h.toLowerCase() === key.toLowerCase())?.[1];
    } else if (rule.from === 'cookie') {
      value = cookieValue(response.headers, key);
    }
    if (value !== undefined) out.push({ into, value });
  }
  return out;
}

// Why a request cannot be sent yet: a placeholder without a value, or a
// single-brace one that must be filled by hand. Login-filled names never block.
export function sendBlockedMessage(text: string, values: Values, loginFilled: string[]): string | null {
  const doubles = doublePlaceholders(text);
  const missing = missingVariables(text, values).filter((n) => !loginFilled.includes(n));
  if (missing.length === 0) return null;
  const named = missing.map((n) => (doubles.includes(n) ? `{{${n}}}` : `{${n}}`));
  return `Set a value for ${named.join(', ')} before sending.`;
}
