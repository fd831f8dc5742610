// The controller editor's values: defaults, loading a saved row, the two
// validation stages and the input sent to the core.

export type ApiKind = 'site_manager' | 'network_local' | 'connector_proxy' | 'generic';

export type ApiAuth =
  | { scheme: 'none' }
  | { scheme: 'api_key'; header: string; value_prefix?: string | null }
  | { scheme: 'bearer' }
  | { scheme: 'basic'; username: string }
  | { scheme: 'login_credentials'; username: string };

// A listed controller as the core's API-session table makes it (a core test
// holds this declaration to the table).
export interface ApiSessionMeta {
  id: string;
  name: string;
  vendor: string;
  kind: ApiKind;
  host: string | null;
  console_id: string | null;
  base_url: string | null;
  group: string | null;
  color: string | null;
  tags: string[];
  backend: string;
  auth: ApiAuth;
  pinned_cert_sha256: string | null;
}

export interface ApiSessionFormValues {
  id: string;
  name: string;
  vendor: string;
  kind: ApiKind;
  host: string;
  console_id: string;
  base_url: string;
  group: string;
  color: string;
  tags: string[];
  auth_scheme: string;
  auth_header: string;
  auth_value_prefix: string;
  auth_username: string;
  backend: string;
  op_reference: string;
  env_var: string;
  secret_value: string;
}

export const UNIFI_CLOUD_HOST = 'api.ui.com';
export const MERAKI_BASE_URL = 'https://api.meraki.com/api/v1';

export const KIND_LABELS: Record<ApiKind, string> = {
  site_manager: 'Cloud',
  network_local: 'Self-hosted',
  connector_proxy: 'Proxy',
  generic: 'Custom',
};

export const VENDORS: Array<[string, string]> = [
  ['unifi', 'UniFi (Ubiquiti)'],
  ['meraki', 'Cisco Meraki'],
  ['apstra', 'Juniper Apstra'],
  ['aruba', 'HPE Aruba Central'],
  ['aci', 'Cisco ACI (APIC)'],
  ['sdwan', 'Cisco Catalyst SD-WAN'],
  ['fortimanager', 'FortiManager'],
  ['fortianalyzer', 'FortiAnalyzer'],
  ['netbox', 'NetBox'],
  ['generic', 'Generic / Custom API'],
];

export const SURFACES: Array<[ApiKind, string]> = [
  ['site_manager', `Site Manager — cloud (${UNIFI_CLOUD_HOST})`],
  ['network_local', 'Self-hosted controller — Network API'],
  ['connector_proxy', 'Cloud connector-proxy (per console)'],
];

export const AUTH_SCHEMES: Array<[string, string]> = [
  ['api_key', 'API key (custom header)'],
  ['bearer', 'Bearer token'],
  ['basic', 'Basic (username + password)'],
  ['login_credentials', 'Login credentials (sent by the login request)'],
  ['none', 'No auth (public API)'],
];

// "Ask me each time" is left out: nothing in this form could save it.
export const BACKENDS: Array<[string, string]> = [
  ['keyring', 'OS keychain'],
  ['op', '1Password CLI (op)'],
  ['env', 'Environment variable'],
];

export const isGenericStyle = (vendor: string) => vendor !== 'unifi';

export function effectiveKind(v: Pick<ApiSessionFormValues, 'vendor' | 'kind'>): ApiKind {
  return isGenericStyle(v.vendor) ? 'generic' : v.kind;
}

export function newSessionDefaults(): ApiSessionFormValues {
  return {
    id: '',
    name: '',
    vendor: 'unifi',
    kind: 'site_manager',
    host: '',
    console_id: '',
    base_url: '',
    group: '',
    color: '',
    tags: [],
    auth_scheme: 'api_key',
    auth_header: 'X-API-KEY',
    auth_value_prefix: '',
    auth_username: '',
    backend: 'keyring',
    op_reference: '',
    env_var: '',
    secret_value: '',
  };
}

export function sessionToForm(row: ApiSessionMeta): ApiSessionFormValues {
  const auth = row.auth ?? { scheme: 'none' };
  return {
    id: row.id,
    name: row.name,
    vendor: row.vendor,
    kind: row.kind,
    host: row.host ?? '',
    console_id: row.console_id ?? '',
    base_url: row.base_url ?? '',
    group: row.group ?? '',
    color: row.color ?? '',
    tags: row.tags ?? [],
    auth_scheme: auth.scheme,
    auth_header: auth.scheme === 'api_key' ? auth.header : 'X-API-KEY',
    auth_value_prefix: auth.scheme === 'api_key' ? (auth.value_prefix ?? '') : '',
    auth_username: auth.scheme === 'basic' || auth.scheme === 'login_credentials' ? auth.username : '',
    backend: row.backend === 'keyring' || row.backend === 'op' || row.backend === 'env' ? row.backend : 'keyring',
    op_reference: '',
    env_var: '',
    secret_value: '',
  };
}

// What picking a vendor sets besides the vendor itself.
export function vendorPreset(vendor: string): Partial<ApiSessionFormValues> {
  switch (vendor) {
    case 'meraki':
      return { base_url: MERAKI_BASE_URL, auth_scheme: 'bearer' };
    case 'apstra':
    case 'aruba':
    case 'aci':
    case 'sdwan':
    case 'fortimanager':
    case 'fortianalyzer':
      return { auth_scheme: 'login_credentials' };
    case 'netbox':
      return { auth_scheme: 'api_key', auth_header: 'Authorization', auth_value_prefix: 'Token ' };
    default:
      return {};
  }
}

export type EditorTab = 'connection' | 'authentication' | 'organization' | 'appearance';

export const FIELD_TABS: Array<[keyof ApiSessionFormValues, EditorTab]> = [
  ['id', 'connection'],
  ['name', 'connection'],
  ['vendor', 'connection'],
  ['kind', 'connection'],
  ['base_url', 'connection'],
  ['host', 'connection'],
  ['console_id', 'connection'],
  ['auth_scheme', 'authentication'],
  ['auth_header', 'authentication'],
  ['auth_value_prefix', 'authentication'],
  ['auth_username', 'authentication'],
  ['backend', 'authentication'],
  ['secret_value', 'authentication'],
  ['op_reference', 'authentication'],
  ['env_var', 'authentication'],
  ['group', 'organization'],
  ['color', 'appearance'],
];

export type FormErrors = Partial<Record<keyof ApiSessionFormValues, string>>;

// The scheme that counts: a UniFi controller always uses its API key.
export function effectiveScheme(v: Pick<ApiSessionFormValues, 'vendor' | 'auth_scheme'>): string {
  return isGenericStyle(v.vendor) ? v.auth_scheme : 'api_key';
}

export function needsNewReference(v: ApiSessionFormValues, row: ApiSessionMeta | null): boolean {
  return effectiveScheme(v) !== 'none' && (row === null || v.backend !== (row.backend ?? ''));
}

export function validateStage1(v: ApiSessionFormValues, row: ApiSessionMeta | null): FormErrors {
  const e: FormErrors = {};
  if (v.id === '') e.id = 'ID is required';
  else if (!/^[A-Za-z0-9_-]+$/.test(v.id)) e.id = 'letters, digits, underscore, hyphen only';
  if (v.name === '') e.name = 'Name is required';
  if (v.vendor === '') e.vendor = 'Vendor is required';
  const kind = effectiveKind(v);
  if (kind === 'network_local' && v.host.trim() === '') e.host = 'Host is required for a self-hosted controller';
  if (kind === 'connector_proxy' && v.console_id.trim() === '')
    e.console_id = 'Console ID is required for the connector-proxy';
  if (kind === 'generic' && v.base_url.trim() === '') e.base_url = 'Base URL is required for a generic controller';
  const scheme = effectiveScheme(v);
  if ((scheme === 'basic' || scheme === 'login_credentials') && v.auth_username.trim() === '')
    e.auth_username = 'Username is required';
  if (needsNewReference(v, row)) {
    if (v.backend === 'op' && v.op_reference.trim() === '') e.op_reference = 'op:// reference is required';
    if (v.backend === 'env' && v.env_var.trim() === '') e.env_var = 'Environment variable name is required';
  }
  if (!['keyring', 'op', 'env'].includes(v.backend)) e.backend = 'Choose a credential backend';
  return e;
}

export function firstFailingTab(errors: FormErrors): EditorTab | null {
  for (const [field, tab] of FIELD_TABS) if (errors[field]) return tab;
  return null;
}

export function validateStage2(v: ApiSessionFormValues, row: ApiSessionMeta | null): string | null {
  if (needsNewReference(v, row) && v.backend === 'keyring' && v.secret_value.trim() === '')
    return 'Enter the API key, or choose a 1Password / env backend.';
  return null;
}

export function buildAuth(v: ApiSessionFormValues): ApiAuth {
  if (!isGenericStyle(v.vendor)) return { scheme: 'api_key', header: 'X-API-KEY' };
  switch (v.auth_scheme) {
    case 'bearer':
      return { scheme: 'bearer' };
    case 'basic':
      return { scheme: 'basic', username: v.auth_username.trim() };
    case 'login_credentials':
      return { scheme: 'login_credentials', username: v.auth_username.trim() };
    case 'api_key':
      return { scheme: 'api_key', header: v.auth_header.trim() || 'X-API-KEY', value_prefix: v.auth_value_prefix };
    default:
      return { scheme: 'none' };
  }
}

export interface Submission {
  targetId: string;
  input: Record<string, unknown>;
  // The keyring value to enrol after saving, exactly as typed.
  enrol: string | null;
}

export function buildSubmission(v: ApiSessionFormValues, row: ApiSessionMeta | null): Submission {
  const kind = effectiveKind(v);
  const auth = buildAuth(v);
  const targetId = row ? row.id : v.id;
  let secret: Record<string, string> | null = null;
  let enrol: string | null = null;
  if (auth.scheme !== 'none') {
    if (v.backend === 'op' && v.op_reference.trim() !== '') secret = { backend: 'op', reference: v.op_reference.trim() };
    else if (v.backend === 'env' && v.env_var.trim() !== '') secret = { backend: 'env', var: v.env_var.trim() };
    else if (v.backend === 'keyring' && v.secret_value.trim() !== '') {
      secret = { backend: 'keyring', key: `corvane/api-${targetId}` };
      enrol = v.secret_value;
    }
  }
  const input: Record<string, unknown> = {
    id: v.id,
    name: v.name,
    vendor: v.vendor,
    kind,
    host: kind === 'network_local' ? v.host.trim() : null,
    console_id: kind === 'connector_proxy' ? v.console_id.trim() : null,
    base_url: kind === 'generic' ? v.base_url.trim() : null,
    group: v.group.trim() === '' ? null : v.group.trim(),
    color: v.color.trim() === '' ? null : v.color,
    tags: v.tags,
    auth,
    secret,
  };
  return { targetId, input, enrol };
}

export function secretLabel(v: Pick<ApiSessionFormValues, 'vendor' | 'auth_scheme'>, editing: boolean): string {
  const scheme = effectiveScheme(v);
  const base = v.vendor === 'unifi' || scheme === 'api_key' ? 'API key' : scheme === 'bearer' ? 'Bearer token' : 'Password';
  return editing ? `Update ${base}` : base;
}

// ---- the sidebar's group tree ----

export interface ApiGroupNode {
  name: string;
  path: string;
  children: ApiGroupNode[];
  sessions: ApiSessionMeta[];
}

export function buildGroupTree(rows: ApiSessionMeta[]): ApiGroupNode {
  const root: ApiGroupNode = { name: '', path: '', children: [], sessions: [] };
  for (const row of rows) {
    const parts = (row.group ?? '')
      .split('/')
      .map((p) => p.trim())
      .filter((p) => p !== '');
    let node = root;
    for (const part of parts) {
      let child = node.children.find((c) => c.name === part);
      if (!child) {
        child = { name: part, path: node.path === '' ? part : `${node.path}/${part}`, children: [], sessions: [] };
        node.children.push(child);
      }
      node = child;
    }
    node.sessions.push(row);
  }
  return root;
}

export function filterSessions(rows: ApiSessionMeta[], search: string): ApiSessionMeta[] {
  const q = search.trim().toLowerCase();
  if (q === '') return rows;
  return rows.filter((r) => [r.id, r.name, r.host ?? ''].some((t) => t.toLowerCase().includes(q)));
}

// Query parameters whose value is a credential, by the core's rule: the name
// with its case folded and "-", "_" and "." left out.
const SECRET_EXACT = new Set(['key', 'pass', 'pwd', 'passwd', 'auth', 'sig', 'signature', 'sid', 'code', 'psk', 'secret', 'token', 'session', 'jwt']);
const SECRET_PARTS = ['password', 'passphrase', 'token', 'apikey', 'secret', 'credential', 'sessionid', 'accesskey'];

function secretParameter(raw: string): boolean {
  const name = raw.toLowerCase().replace(/[^a-z0-9]/g, '');
  return (
    SECRET_EXACT.has(name) ||
    SECRET_PARTS.some((p) => name.includes(p)) ||
    (name.endsWith('key') && !name.includes('public')) ||
    (name.endsWith('pass') && name !== 'bypass' && name !== 'compass') ||
    name.endsWith('pwd')
  );
}

// Each name=value pair of the URL's query, the separators between them kept.
function queryParts(url: string): { head: string; parts: string[]; tail: string } {
  const q = url.indexOf('?');
  if (q < 0) return { head: url, parts: [], tail: '' };
  const hash = url.indexOf('#', q);
  const query = hash < 0 ? url.slice(q + 1) : url.slice(q + 1, hash);
  return { head: url.slice(0, q + 1), parts: query.split(/([&;])/), tail: hash < 0 ? '' : url.slice(hash) };
}

function secretName(pair: string): string | null {
  const eq = pair.indexOf('=');
  if (eq < 0 || eq + 1 >= pair.length) return null;
  const name = pair.slice(0, eq);
  return secretParameter(name) ? name : null;
}

/** The names of the base URL's query parameters that carry a credential. */
export function secretQueryParameters(url: string): string[] {
  return queryParts(url.trim())
    .parts.map(secretName)
    .filter((n): n is string => n !== null);
}

/** The URL with the values of credential parameters replaced by a marker. */
export function maskSecretQuery(url: string): string {
  const { head, parts, tail } = queryParts(url);
  const masked = parts.map((p) => {
    const name = secretName(p);
    return name === null ? p : `${name}=[REDACTED:url-query-secret]`;
  });
  return head + masked.join('') + tail;
}

export function endpointBaseDisplay(row: ApiSessionMeta | undefined): string {
  if (!row) return '';
  switch (row.kind) {
    case 'site_manager':
      return `https://${UNIFI_CLOUD_HOST}`;
    case 'network_local':
      return `https://${row.host || '<host>'}/proxy/network/integration/v1`;
    case 'connector_proxy':
      return `https://${UNIFI_CLOUD_HOST}/v1/connector/consoles/${row.console_id || '<console>'}/proxy/network/integration/v1`;
    default:
      return row.base_url ? maskSecretQuery(row.base_url) : '<base URL>';
  }
}
