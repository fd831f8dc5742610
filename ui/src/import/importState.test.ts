import { describe, expect, it } from 'vitest';
import { fixtureDevices } from '../bridge/fake/fixtures';
import type { DeviceMeta } from '../ipc/types';
import {
  identityReadiness,
  importReducer,
  initialImportState,
  planCommit,
  profileNameFor,
  resolveJumpHost,
  rowsFromPreview,
  validateImportRows,
  type ImportRow,
  type JumpCandidate,
  type PreviewRow,
} from './importState';

const previewRow = (id: string, over: Partial<PreviewRow> = {}): PreviewRow => ({
  id,
  host: `${id}.lab`,
  port: 22,
  username: null,
  vendor: 'unknown',
  group: null,
  jump_host: null,
  identity_key: 'user:|',
  collides: false,
  ...over,
});

const row = (id: string, over: Partial<ImportRow> = {}): ImportRow => ({
  key: id,
  include: true,
  id,
  host: `${id}.lab`,
  port: 22,
  vendor: 'junos',
  group: '',
  auth: 'lab',
  identityKey: 'user:|',
  username: null,
  jumpHost: null,
  ...over,
});

describe('validateImportRows', () => {
  it.each<[string, Partial<ImportRow>, string[]]>([
    ['a clean row', {}, []],
    ['an empty name', { id: '' }, ['Name is required']],
    ['a name with a dot', { id: 'r1.lab' }, ['Name allows letters, digits, _ and - only']],
    ['an existing name', { id: 'bastion' }, ['A device with this name already exists']],
    ['a blank host', { host: '  ' }, ['Host is required']],
    ['port 0', { port: 0 }, ['Port must be 1–65535']],
    ['an empty port', { port: NaN }, ['Port must be 1–65535']],
    ['a fractional port', { port: 22.5 }, ['Port must be 1–65535']],
    ['an upper-case vendor', { vendor: 'Junos' }, ['Invalid vendor tag']],
    ['an empty vendor', { vendor: '' }, []],
    ['no profile', { auth: '' }, ['Pick an auth profile']],
    [
      'everything wrong, in order',
      { id: 'a b', host: '', port: 70000, vendor: 'x-y', auth: '' },
      ['Name allows letters, digits, _ and - only', 'Host is required', 'Port must be 1–65535', 'Invalid vendor tag', 'Pick an auth profile'],
    ],
  ])('%s', (_, over, expected) => {
    const errors = validateImportRows([row('r1', over)], ['bastion']);
    expect(errors.get('r1')).toEqual(expected);
  });

  it('flags both rows of a duplicate name until one is excluded; excluded rows have no errors', () => {
    const rows = [row('a', { key: '0' }), row('a', { key: '1' })];
    expect([...validateImportRows(rows, []).values()]).toEqual([['Duplicate name within this import'], ['Duplicate name within this import']]);
    const errors = validateImportRows([rows[0], { ...rows[1], include: false }], []);
    expect(errors.get('0')).toEqual([]);
    expect(errors.has('1')).toBe(false);
  });
});

describe('resolveJumpHost', () => {
  const candidates: JumpCandidate[] = [
    { id: 'core1', host: '10.0.0.1', port: 22 },
    { id: 'v6', host: '2001:db8::1', port: 2222 },
    { id: 'v6b', host: '2001:db8::1', port: 22 },
    { id: 'twin-a', host: 'twin', port: 22 },
    { id: 'twin-b', host: 'twin', port: 22 },
    { id: 'alt', host: 'alt.lab', port: 2200 },
  ];
  it.each<[string, string | null]>([
    ['core1', 'core1'],
    ['admin@core1', 'core1'],
    ['core1:22', 'core1'],
    ['core1:2222', null],
    ['10.0.0.1', 'core1'],
    ['ops@10.0.0.1:22', 'core1'],
    ['user@[2001:db8::1]:2222', 'v6'],
    ['[2001:db8::1]:22', 'v6b'],
    ['[2001:db8::1]', null],
    ['twin', null],
    ['alt.lab', 'alt'],
    ['alt.lab:22', null],
    ['unknown.host', null],
    ['  ', null],
    ['self', null],
  ])('%s → %s', (text, expected) => {
    expect(resolveJumpHost(text, [...candidates, { id: 'self', host: 's', port: 22 }], 'self')).toBe(expected);
  });
});

describe('planCommit', () => {
  const existing = fixtureDevices as DeviceMeta[];
  it('sends valid rows only, with trimmed hosts and groups and resolved jump hosts', () => {
    const rows = [
      row('a', { host: ' a.lab ', group: ' g/h ', jumpHost: 'bastion.lab' }),
      row('b', { auth: '' }),
      row('c', { include: false }),
      row('d', { jumpHost: 'nowhere' }),
    ];
    const plan = planCommit(rows, validateImportRows(rows, existing.map((d) => d.id)), existing);
    expect(plan.devices.map((d) => [d.id, d.host, d.group, d.jump_via])).toEqual([
      ['a', 'a.lab', 'g/h', 'bastion'],
      ['d', 'd.lab', null, null],
    ]);
    expect(plan.devices[0]).toMatchObject({ color: null, tags: [], auth: 'lab', syntax_highlighting: null, quick_copy_paste: null });
    expect(plan.unresolved).toBe(1);
  });

  it('drops jump hosts that form a cycle or a chain longer than four hops', () => {
    const pair = [row('x', { jumpHost: 'y' }), row('y', { jumpHost: 'x' })];
    let plan = planCommit(pair, validateImportRows(pair, []), []);
    expect(plan.devices.map((d) => d.jump_via)).toEqual([null, null]);
    expect(plan.unresolved).toBe(2);

    // j1 → j2 → … → j6: only the rows whose chain stays within four hops keep theirs.
    const chain = [1, 2, 3, 4, 5, 6].map((n) => row(`j${n}`, { jumpHost: n < 6 ? `j${n + 1}` : null }));
    plan = planCommit(chain, validateImportRows(chain, []), []);
    expect(plan.devices.map((d) => d.jump_via)).toEqual([null, 'j3', 'j4', 'j5', 'j6', null]);
    expect(plan.unresolved).toBe(1);

    // Through an existing device's jump_via back to the importing row.
    const back = [row('n', { jumpHost: 'core-sw1' })];
    const devices = existing.map((d) => (d.id === 'bastion' ? { ...d, jump_via: 'n' } : d));
    plan = planCommit(back, validateImportRows(back, []), devices);
    expect(plan.devices[0].jump_via).toBeNull();
  });
});

describe('batch key profiles', () => {
  it('names profiles after the login, free among existing ones', () => {
    const taken = new Set(['lab', 'ops']);
    expect(['Lab', 'ops', ' Ops Team!! ', '***', '', 'a--b', 'lab'].map((l) => profileNameFor(l, taken))).toEqual([
      'lab-2',
      'ops-2',
      'ops-team',
      'key',
      'key-2',
      'a-b',
      'lab-3',
    ]);
  });

  it('an identity is ready when an agent, an unencrypted key, or an encrypted key with a passphrase typed', () => {
    const id = (suggested_backend: string, key_path: string | null = '/k') => ({ key: 'k', login: 'u', count: 1, suggested_backend, key_path });
    expect(identityReadiness(id('ssh_agent', null), false, undefined, undefined)).toBe('ready');
    expect(identityReadiness(id('ssh_agent', null), true, undefined, undefined)).toBeNull();
    expect(identityReadiness(id('ssh_key'), false, { status: 'unencrypted' }, undefined)).toBe('ready');
    expect(identityReadiness(id('ssh_key'), false, { status: 'encrypted' }, '   ')).toBe('needs-passphrase');
    expect(identityReadiness(id('ssh_key'), false, { status: 'encrypted' }, ' pass ')).toBe('ready');
    expect(identityReadiness(id('ssh_key'), false, { status: 'unreadable' }, undefined)).toBeNull();
    expect(identityReadiness(id('ssh_key'), false, undefined, undefined)).toBeNull();
    expect(identityReadiness(id('keyring', null), false, undefined, undefined)).toBeNull();
  });
});

describe('the wizard state', () => {
  it('builds rows from a preview, colliding ones excluded, and seeds auth from the choices', () => {
    let s = importReducer(initialImportState(), { type: 'PARSE_START', format: 'csv', path: '/f.csv' });
    expect(s).toMatchObject({ parsing: true, format: 'csv', sourcePath: '/f.csv' });
    s = importReducer(s, {
      type: 'PARSE_OK',
      rows: [previewRow('a', { group: 'g', identity_key: 'k1' }), previewRow('b', { collides: true, identity_key: 'k2' })],
      identities: [],
      warnings: ['w'],
    });
    expect(s.step).toBe('credentials');
    expect(s.rows.map((r) => [r.key, r.include, r.group, r.auth])).toEqual([
      ['0', true, 'g', ''],
      ['1', false, '', ''],
    ]);
    s = importReducer(s, { type: 'SET_CREDENTIAL', identityKey: 'k1', profileName: 'lab' });
    s = importReducer(s, { type: 'PATCH_ROW', key: '1', patch: { auth: 'mine' } });
    s = importReducer(s, { type: 'SEED_AUTH_DEFAULTS' });
    expect(s.step).toBe('preview');
    expect(s.rows.map((r) => r.auth)).toEqual(['lab', 'mine']);
  });

  it('a row the inventory would refuse starts excluded, keeps its reason as its error once included, and an edit clears it', () => {
    const reason = "host of device 'b' 'b\\u000Ax' holds the control or line-separator character U+000A";
    let s = { ...initialImportState(), rows: rowsFromPreview([previewRow('a'), previewRow('b', { refused: reason })]) };
    expect(s.rows.map((r) => [r.include, r.refused])).toEqual([
      [true, null],
      [false, reason],
    ]);
    s = importReducer(s, { type: 'TOGGLE_INCLUDE', key: '1' });
    expect(validateImportRows(s.rows, []).get('1')).toEqual([reason, 'Pick an auth profile']);
    s = importReducer(s, { type: 'PATCH_ROW', key: '1', patch: { host: '10.0.0.2' } });
    expect(validateImportRows(s.rows, []).get('1')).toEqual(['Pick an auth profile']);
  });

  it('bulk changes touch the selected rows only', () => {
    let s = { ...initialImportState(), rows: rowsFromPreview([previewRow('a'), previewRow('b'), previewRow('c')]) };
    s = importReducer(s, { type: 'SELECT_KEYS', keys: ['0', '2'] });
    s = importReducer(s, { type: 'TOGGLE_SELECT', key: '2' });
    s = importReducer(s, { type: 'BULK_SET', field: 'vendor', value: 'nxos' });
    s = importReducer(s, { type: 'BULK_INCLUDE', include: false });
    expect(s.rows.map((r) => [r.vendor, r.include])).toEqual([
      ['nxos', false],
      ['unknown', true],
      ['unknown', true],
    ]);
    s = importReducer(s, { type: 'COMMIT_START' });
    s = importReducer(s, { type: 'COMMIT_ERR', message: 'no' });
    expect([s.committing, s.commitError]).toEqual([false, 'no']);
  });
});
