import { describe, expect, it } from 'vitest';
import type { DeviceMeta } from '../ipc/types';
import * as F from './forms';

const valid = { ...F.newDeviceDefaults(), id: 'r1', host: '10.0.0.1', vendor: 'junos', auth: 'lab' };

describe('device form messages', () => {
  it.each([
    { change: {}, messages: {} },
    { change: { id: '' }, messages: { id: 'ID is required' } },
    { change: { id: 'core sw' }, messages: { id: 'letters, digits, underscore, hyphen only' } },
    { change: { host: '' }, messages: { host: 'Host is required' } },
    { change: { host: ' \t ' }, messages: { host: 'Host is required' } },
    { change: { port: 0 }, messages: { port: '1-65535' } },
    { change: { port: 70000 }, messages: { port: '1-65535' } },
    { change: { port: Number.NaN }, messages: { port: '1-65535' } },
    { change: { vendor: '' }, messages: { vendor: 'Vendor is required' } },
    { change: { vendor: 'FortiOS' }, messages: { vendor: 'lowercase letters, digits, underscores only' } },
    { change: { auth: '' }, messages: { auth: 'Auth profile is required' } },
    { change: { font_size: 5 }, messages: { font_size: '8–32, or 0 for the global default' } },
    { change: { font_size: 33 }, messages: { font_size: '8–32, or 0 for the global default' } },
    { change: { font_size: 0 }, messages: {} },
    { change: { font_size: 8 }, messages: {} },
  ])('$change', ({ change, messages }) => {
    expect(F.fieldMessages(F.DeviceFormSchema, { ...valid, ...change })).toEqual(messages);
  });

  it('the edit dialog opens the tab of the first invalid field in its fixed order', () => {
    expect(F.tabOfFirstError({ font_size: 1, jump_via: 1 })).toBe('appearance');
    expect(F.tabOfFirstError({ quick_copy_paste: 1, forward_agent: 1 })).toBe('terminal');
    expect(F.tabOfFirstError({ tags: 1, host: 1 })).toBe('connection');
  });
});

describe('a new device', () => {
  it('has no vendor until the user picks one', () => {
    expect(F.newDeviceDefaults().vendor).toBe('');
    expect(F.fieldMessages(F.DeviceFormSchema, { ...valid, vendor: F.newDeviceDefaults().vendor }).vendor).toBe('Vendor is required');
  });

  it.each([
    { id: 'core-sw1', taken: [], name: 'core-sw1' },
    { id: 'Core_SW 1', taken: [], name: 'core_sw-1' },
    { id: 'lab', taken: ['lab', 'lab-2'], name: 'lab-3' },
    { id: '---', taken: [], name: 'device' },
  ])('names its own sign-in profile after $id', ({ id, taken, name }) => {
    expect(F.inlineProfileName(id, taken)).toBe(name);
  });

  it('builds the same profile the profile editor would: keychain entry named after it, password enrolled', () => {
    const v = { ...F.inlineProfileDefaults(), username: ' admin ', password: 'pw' };
    const form = F.inlineProfileForm(v, 'core-sw1');
    expect(F.profileInput(form, 'core-sw1')).toEqual({ username: 'admin', secret: { backend: 'keyring', key: 'corvane/core-sw1' } });
    expect(F.valueToEnroll(form)).toBe('pw');
    const key = F.inlineProfileForm({ ...v, backend: 'ssh_key', key_path: '~/.ssh/id', password: 'ignored' }, 'r1');
    expect(F.profileInput(key, 'r1').secret).toEqual({ backend: 'ssh_key', path: '~/.ssh/id', passphrase: null });
    expect(F.valueToEnroll(key)).toBeNull();
    expect(F.inlineProfileProblems({ ...F.inlineProfileDefaults(), backend: 'ssh_key' })).toEqual({
      username: 'Username is required',
      key_path: 'Choose a private key file',
    });
  });
});

describe('device records sent', () => {
  it('a new device: trimmed group, flags as true or null, font size 0 as null, no weak-crypto key', () => {
    const input = F.formToDeviceInput({ ...valid, group: ' Lab/Core ', font_family: '  ', forward_agent: true, tags: ['a'] });
    expect(input).toEqual({
      id: 'r1',
      host: '10.0.0.1',
      port: 22,
      vendor: 'junos',
      group: 'Lab/Core',
      color: null,
      tags: ['a'],
      auth: 'lab',
      syntax_highlighting: null,
      quick_copy_paste: null,
      font_family: null,
      font_size: null,
      bold_color: null,
      netbox_id: null,
      jump_via: null,
      forward_agent: true,
    });
    expect(input).not.toHaveProperty('allow_weak_crypto');
  });

  it('an edit round-trips the record and keeps what the form does not show', () => {
    const d: DeviceMeta = {
      id: 'r1',
      host: 'h',
      port: 2222,
      vendor: 'cisco_ios',
      group: 'g',
      color: '#aabbcc',
      tags: ['t'],
      auth: 'lab',
      syntax_highlighting: true,
      quick_copy_paste: null,
      font_family: 'Fira Code',
      font_size: 14,
      bold_color: true,
      allow_weak_crypto: true,
      netbox_id: '42',
      jump_via: 'bastion',
      forward_agent: null,
    };
    expect(F.formToUpdateInput(F.deviceToForm(d), d)).toEqual(d);
  });

  it.each([
    { text: 'FortiOS', offer: { tag: 'fortios' } },
    { text: 'forti-os', offer: { invalid: true } },
    { text: 'junos', offer: null },
    { text: '  ', offer: null },
  ])('vendor text $text', ({ text, offer }) => {
    expect(F.customVendor(text)).toEqual(offer);
  });
});

describe('bulk edit', () => {
  const base = (id: string, more: Partial<DeviceMeta> = {}): DeviceMeta => ({
    id,
    host: `${id}.lab`,
    port: 22,
    vendor: 'junos',
    group: 'g',
    color: 'red',
    tags: ['x'],
    auth: 'lab',
    syntax_highlighting: true,
    quick_copy_paste: true,
    font_family: 'Mono',
    font_size: 12,
    bold_color: true,
    allow_weak_crypto: true,
    netbox_id: null,
    jump_via: null,
    forward_agent: true,
    ...more,
  });

  it('bold off alone sends every full record with only bold_color null, from the latest cache', () => {
    const handed = [base('a'), base('b')];
    const latest = [base('a', { host: 'renamed.lab' }), base('b')];
    const rows = { ...F.initialBulkRows(), bold: 'off' as const };
    expect(F.bulkUpdates(handed, latest, rows)).toEqual([
      { id: 'a', input: { ...base('a', { host: 'renamed.lab' }), bold_color: null } },
      { id: 'b', input: { ...base('b'), bold_color: null } },
    ]);
  });

  it('set and clear rows override their fields', () => {
    const rows: F.BulkRows = {
      ...F.initialBulkRows(),
      vendor: { mode: 'set', value: ' Cisco_IOS ' },
      jump: { mode: 'clear', value: '' },
      color: { mode: 'set', value: '' },
      fontFamily: { mode: 'clear', value: '' },
      fontSize: { mode: 'set', value: '16' },
    };
    const [u] = F.bulkUpdates([base('a', { jump_via: 'j' })], undefined, rows);
    expect(u.input).toMatchObject({ vendor: 'cisco_ios', jump_via: null, color: null, font_family: null, font_size: 16 });
  });

  it.each([
    { name: 'all leave', rows: {}, allLeave: true, incomplete: false },
    { name: 'font size 7', rows: { fontSize: { mode: 'set', value: '7' } }, allLeave: false, incomplete: true },
    { name: 'font size 8.5', rows: { fontSize: { mode: 'set', value: '8.5' } }, allLeave: false, incomplete: true },
    { name: 'blank font family', rows: { fontFamily: { mode: 'set', value: ' ' } }, allLeave: false, incomplete: true },
    { name: 'vendor with a hyphen', rows: { vendor: { mode: 'set', value: 'forti-os' } }, allLeave: false, incomplete: true },
    { name: 'no jump host', rows: { jump: { mode: 'set', value: '' } }, allLeave: false, incomplete: true },
    { name: 'jump clear', rows: { jump: { mode: 'clear', value: '' } }, allLeave: false, incomplete: false },
  ])('$name', ({ rows, allLeave, incomplete }) => {
    const r = { ...F.initialBulkRows(), ...rows } as F.BulkRows;
    expect(F.bulkAllLeave(r)).toBe(allLeave);
    expect(F.bulkIncomplete(r).any).toBe(incomplete);
  });
});

describe('group path messages', () => {
  it.each([
    { path: 'Lab/Junos', message: undefined },
    { path: '', message: 'Group path is required' },
    { path: 'Lab/', message: "Don't include leading or trailing slashes" },
    { path: '/Lab', message: "Don't include leading or trailing slashes" },
    { path: 'Lab/ /Core', message: "Group names can't be empty (no '//' or blank segments)" },
    { path: 'Lab//Core', message: "Group names can't be empty (no '//' or blank segments)" },
  ])('"$path"', ({ path, message }) => {
    expect(F.fieldMessages(F.GroupPathSchema, path)._).toBe(message);
  });
});

describe('auth profiles', () => {
  const add = (change: Partial<F.AuthProfileFormValues>) => ({
    ...F.authProfileDefaults(null),
    name: 'lab-pw',
    username: 'root',
    keyring_key: 'corvane/lab-pw',
    ...change,
  });

  it.each([
    { change: {}, messages: {} },
    { change: { name: '' }, messages: { name: 'Name is required' } },
    { change: { name: 'Lab PW' }, messages: { name: 'lowercase letters, digits, underscore, hyphen only' } },
    { change: { username: '' }, messages: { username: 'Username is required' } },
    // a blank keychain entry name takes the profile's default
    { change: { keyring_key: '  ' }, messages: {} },
    { change: { backend: 'op', op_reference: 'Vault/Item' }, messages: { op_reference: 'Must be an op:// reference' } },
    { change: { backend: 'op', op_reference: '  op://V/I/password ' }, messages: {} },
    { change: { backend: 'env', env_var: 'lab_pw' }, messages: { env_var: 'Must be an UPPER_SNAKE env var name' } },
    { change: { backend: 'env', env_var: ' LAB_PW ' }, messages: {} },
    { change: { backend: 'ssh_key', ssh_key_path: ' ' }, messages: { ssh_key_path: 'Choose a private key file' } },
    { change: { backend: 'prompt', keyring_key: '' }, messages: {} },
  ] as Array<{ change: Partial<F.AuthProfileFormValues>; messages: Record<string, string> }>)(
    '$change',
    ({ change, messages }) => {
      expect(F.fieldMessages(F.authProfileSchema('add'), add(change))).toEqual(messages);
    },
  );

  it('edit mode does not hold a stored name to the naming rule, but asks which keychain entry', () => {
    expect(F.fieldMessages(F.authProfileSchema('edit'), add({ name: 'Old Name' }))).toEqual({});
    expect(F.fieldMessages(F.authProfileSchema('edit'), add({ keyring_key: ' ' }))).toEqual({ keyring_key: 'Keyring key is required' });
  });

  it.each([
    { change: { backend: 'keyring', keyring_key: ' k ' }, secret: { backend: 'keyring', key: 'k' } },
    { change: { backend: 'keyring', keyring_key: ' ' }, secret: { backend: 'keyring', key: 'corvane/lab-key' } },
    { change: { backend: 'ssh_agent' }, secret: { backend: 'ssh_agent', public_key_fingerprint: null } },
    { change: { backend: 'op', op_reference: ' op://V/I/p ' }, secret: { backend: 'op', reference: 'op://V/I/p' } },
    { change: { backend: 'env', env_var: 'LAB_PW ' }, secret: { backend: 'env', var: 'LAB_PW' } },
    { change: { backend: 'prompt' }, secret: { backend: 'prompt' } },
    {
      change: { backend: 'ssh_key', ssh_key_path: '~/.ssh/id', ssh_key_passphrase: 'pp' },
      secret: { backend: 'ssh_key', path: '~/.ssh/id', passphrase: { backend: 'keyring', key: 'corvane/lab-key-passphrase' } },
    },
    {
      change: { backend: 'ssh_key', ssh_key_path: '~/.ssh/id' },
      secret: { backend: 'ssh_key', path: '~/.ssh/id', passphrase: null },
    },
  ] as Array<{ change: Partial<F.AuthProfileFormValues>; secret: unknown }>)('secret for $change.backend', ({ change, secret }) => {
    expect(F.buildSecretRef(add(change), 'lab-key')).toEqual(secret);
  });

  it.each([
    { change: { secret_value: ' pw ' }, value: 'pw' },
    { change: { secret_value: '' }, value: null },
    { change: { backend: 'ssh_key', ssh_key_passphrase: 'pp' }, value: 'pp' },
    { change: { backend: 'op', secret_value: 'ignored' }, value: null },
  ] as Array<{ change: Partial<F.AuthProfileFormValues>; value: string | null }>)('enrolled value for $change', ({ change, value }) => {
    expect(F.valueToEnroll(add(change))).toBe(value);
  });

  it('defaults take the existing profile, else a valid suggestion, else keyring', () => {
    expect(F.authProfileDefaults({ name: 'p', profile: { username: 'u', backend: 'ssh_key', key_path: '/k' } })).toMatchObject({
      name: 'p',
      username: 'u',
      backend: 'ssh_key',
      ssh_key_path: '/k',
    });
    expect(F.authProfileDefaults(null, { backend: 'ssh_agent', username: 'me' })).toMatchObject({ backend: 'ssh_agent', username: 'me' });
    expect(F.authProfileDefaults(null, { backend: 'bogus' }).backend).toBe('keyring');
    expect(F.authProfileDefaults({ name: 'p', profile: { username: 'u', backend: 'encrypted_file', key_path: null } }).backend).toBe(
      'keyring',
    );
  });
});

it.each([
  { hex: '#ffffff', light: true },
  { hex: '#3b82f6', light: false },
  { hex: '#a0a0a0', light: false },
  { hex: '#a1a1a1', light: true },
])('$hex counts as light: $light', ({ hex, light }) => {
  expect(F.isLightColor(hex)).toBe(light);
});
