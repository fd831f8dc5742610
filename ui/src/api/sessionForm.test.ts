import { describe, expect, it } from 'vitest';
import {
  buildGroupTree,
  buildSubmission,
  endpointBaseDisplay,
  filterSessions,
  maskSecretQuery,
  firstFailingTab,
  newSessionDefaults,
  secretQueryParameters,
  sessionToForm,
  validateStage1,
  validateStage2,
  vendorPreset,
  type ApiSessionFormValues,
  type ApiSessionMeta,
} from './sessionForm';

const row = (over: Partial<ApiSessionMeta>): ApiSessionMeta => ({
  id: 'x',
  name: 'X',
  vendor: 'generic',
  kind: 'generic',
  host: null,
  console_id: null,
  base_url: null,
  group: null,
  color: null,
  tags: [],
  backend: 'none',
  auth: { scheme: 'none' },
  pinned_cert_sha256: null,
  ...over,
});
const form = (over: Partial<ApiSessionFormValues>): ApiSessionFormValues => ({ ...newSessionDefaults(), id: 'c1', name: 'C1', ...over });
const netbox = () => form({ vendor: 'netbox', ...vendorPreset('netbox') });

describe('group tree', () => {
  it('shares nodes across spacing, keeps reply order and puts empty groups at the root', () => {
    const t = buildGroupTree([
      row({ id: 'b', group: 'MSP / ClientB' }),
      row({ id: 'r', group: ' / / ' }),
      row({ id: 'a', group: 'MSP/ClientA' }),
      row({ id: 'z', group: 'Lab' }),
      row({ id: 'n' }),
    ]);
    expect(t.sessions.map((s) => s.id)).toEqual(['r', 'n']);
    expect(t.children.map((c) => c.path)).toEqual(['MSP', 'Lab']);
    expect(t.children[0].children.map((c) => [c.path, c.sessions.map((s) => s.id)])).toEqual([
      ['MSP/ClientB', ['b']],
      ['MSP/ClientA', ['a']],
    ]);
  });

  it('searches id, name and host, trimmed and ignoring case', () => {
    const rows = [row({ id: 'lab-1', name: 'Office' }), row({ id: 'b', name: 'B', host: 'Unifi.LAN' })];
    expect(filterSessions(rows, '  unifi ').map((r) => r.id)).toEqual(['b']);
    expect(filterSessions(rows, 'OFF').map((r) => r.id)).toEqual(['lab-1']);
    expect(filterSessions(rows, '   ')).toHaveLength(2);
  });
});

describe('validation stages', () => {
  it.each([
    ['missing id', form({ id: '' }), null, { id: 'ID is required' }, 'connection'],
    ['bad id', form({ id: 'a b', secret_value: 'k' }), null, { id: 'letters, digits, underscore, hyphen only' }, 'connection'],
    ['netbox without base URL', { ...netbox(), secret_value: 'k' }, null, { base_url: 'Base URL is required for a generic controller' }, 'connection'],
    [
      'unifi self-hosted then netbox: no host error',
      { ...form({ kind: 'network_local' }), vendor: 'netbox', ...vendorPreset('netbox'), base_url: 'https://nb', secret_value: 'k' },
      null,
      {},
      null,
    ],
    ['self-hosted without host', form({ kind: 'network_local', secret_value: 'k' }), null, { host: 'Host is required for a self-hosted controller' }, 'connection'],
    ['proxy without console', form({ kind: 'connector_proxy', secret_value: 'k' }), null, { console_id: 'Console ID is required for the connector-proxy' }, 'connection'],
    [
      'login without username',
      form({ vendor: 'apstra', ...vendorPreset('apstra'), base_url: 'https://a' }),
      null,
      { auth_username: 'Username is required' },
      'authentication',
    ],
    [
      'op reference kept when editing',
      { ...sessionToForm(row({ backend: 'op', base_url: 'https://h', auth: { scheme: 'bearer' } })) },
      row({ backend: 'op', base_url: 'https://h', auth: { scheme: 'bearer' } }),
      {},
      null,
    ],
    [
      'switching to env needs a variable',
      { ...sessionToForm(row({ backend: 'op', base_url: 'https://h', auth: { scheme: 'bearer' } })), backend: 'env' },
      row({ backend: 'op', base_url: 'https://h', auth: { scheme: 'bearer' } }),
      { env_var: 'Environment variable name is required' },
      'authentication',
    ],
    ['new op controller needs a reference', form({ backend: 'op' }), null, { op_reference: 'op:// reference is required' }, 'authentication'],
    ['prompt is refused', form({ backend: 'prompt' }), null, { backend: 'Choose a credential backend' }, 'authentication'],
  ])('%s', (_, values, existing, errors, tab) => {
    const got = validateStage1(values as ApiSessionFormValues, existing);
    expect(got).toEqual(errors);
    expect(firstFailingTab(got)).toBe(tab);
  });

  it('asks for the key only after the form checks pass', () => {
    expect(validateStage2(form({ secret_value: '   ' }), null)).toBe('Enter the API key, or choose a 1Password / env backend.');
    expect(validateStage2(form({ secret_value: ' k ' }), null)).toBeNull();
    const saved = row({ vendor: 'unifi', kind: 'site_manager', backend: 'keyring' });
    expect(validateStage2(sessionToForm(saved), saved)).toBeNull();
  });
});

describe('submission', () => {
  it('adds a NetBox controller as generic with its preset auth', () => {
    const s = buildSubmission({ ...netbox(), base_url: ' https://nb/api ', secret_value: '  tok  ', group: ' ', kind: 'network_local', host: 'h' }, null);
    expect(s.input).toMatchObject({
      kind: 'generic',
      host: null,
      base_url: 'https://nb/api',
      group: null,
      color: null,
      auth: { scheme: 'api_key', header: 'Authorization', value_prefix: 'Token ' },
      secret: { backend: 'keyring', key: 'corvane/api-c1' },
    });
    expect(s.enrol).toBe('  tok  ');
  });

  it.each([
    ['unifi ignores the hidden scheme', form({ auth_scheme: 'bearer', secret_value: 'k' }), { scheme: 'api_key', header: 'X-API-KEY' }],
    ['empty header becomes X-API-KEY, prefix untrimmed', form({ vendor: 'generic', auth_header: ' ', auth_value_prefix: ' Key ' }), { scheme: 'api_key', header: 'X-API-KEY', value_prefix: ' Key ' }],
    ['basic trims the user', form({ vendor: 'generic', auth_scheme: 'basic', auth_username: ' admin ' }), { scheme: 'basic', username: 'admin' }],
  ])('%s', (_, values, auth) => expect(buildSubmission(values, null).input.auth).toEqual(auth));

  it('keeps the stored reference when editing with empty fields, and the row id as target', () => {
    const existing = row({ id: 'old', backend: 'op', base_url: 'https://h', auth: { scheme: 'bearer' }, tags: ['t'] });
    const s = buildSubmission(sessionToForm(existing), existing);
    expect(s).toMatchObject({ targetId: 'old', enrol: null, input: { secret: null, tags: ['t'] } });
    expect(buildSubmission(form({ vendor: 'generic', auth_scheme: 'none', secret_value: 'k' }), null).input.secret).toBeNull();
  });
});

describe('credentials in a base URL query', () => {
  // The same table as the core's: names that only look alike, empty values and
  // a fragment keep their text.
  it.each([
    ['https://nb.example/api/', [], 'https://nb.example/api/'],
    ['https://nb.example/api/?api_key=K3y&page=2', ['api_key'], 'https://nb.example/api/?api_key=[REDACTED:url-query-secret]&page=2'],
    [
      'https://h/?Access-Token=t;password=p#token=frag',
      ['Access-Token', 'password'],
      'https://h/?Access-Token=[REDACTED:url-query-secret];password=[REDACTED:url-query-secret]#token=frag',
    ],
    ['https://h/?keyboard=us&bypass=1&publickey=AAAA&token=', [], 'https://h/?keyboard=us&bypass=1&publickey=AAAA&token='],
    ['https://h/?x&PASSWD=a=b', ['PASSWD'], 'https://h/?x&PASSWD=[REDACTED:url-query-secret]'],
  ])('%s', (url, names, masked) => {
    expect(secretQueryParameters(url)).toEqual(names);
    expect(maskSecretQuery(url)).toBe(masked);
  });

  it('shows a stored base URL with its credential masked', () => {
    expect(endpointBaseDisplay(row({ base_url: 'https://nb/api/?token=s3cr3t' }))).toBe('https://nb/api/?token=[REDACTED:url-query-secret]');
  });
});
