// Form values, validation and the records the device, group and auth profile
// editors send. The inventory validates again; these rules catch most mistakes
// before a round trip.
import { z } from 'zod';
import type { AuthProfileInput, AuthProfileMeta, DeviceInput, DeviceMeta, SecretRef } from '../ipc/types';
import { VENDOR_TAG } from './vendors';

// The shell's content security policy forbids eval; without this zod probes for
// it with new Function and the page reports a violation.
z.config({ jitless: true });

export { COLOR_LABELS, customVendor, isCustomColor, isLightColor, vendorLabel, VENDOR_TAG, VENDORS } from './vendors';

// ---- devices ----

export const FONT_SIZE_MESSAGE = '8–32, or 0 for the global default';

export const DeviceFormSchema = z.object({
  id: z
    .string()
    .min(1, 'ID is required')
    .regex(/^[A-Za-z0-9_-]+$/, 'letters, digits, underscore, hyphen only'),
  // A host of blanks names no machine; the text is still sent as entered.
  host: z.string().refine((v) => v.trim().length > 0, 'Host is required'),
  port: z.number({ error: '1-65535' }).int('1-65535').min(1, '1-65535').max(65535, '1-65535'),
  vendor: z.string().min(1, 'Vendor is required').regex(VENDOR_TAG, 'lowercase letters, digits, underscores only'),
  group: z.string(),
  color: z.string(),
  tags: z.array(z.string()),
  auth: z.string().min(1, 'Auth profile is required'),
  syntax_highlighting: z.boolean(),
  quick_copy_paste: z.boolean(),
  font_family: z.string(),
  font_size: z
    .number({ error: FONT_SIZE_MESSAGE })
    .int(FONT_SIZE_MESSAGE)
    .refine((n) => n === 0 || (n >= 8 && n <= 32), FONT_SIZE_MESSAGE),
  bold_color: z.boolean(),
  jump_via: z.string(),
  forward_agent: z.boolean(),
});

export type DeviceFormValues = z.infer<typeof DeviceFormSchema>;

export function newDeviceDefaults(group?: string | null): DeviceFormValues {
  return {
    id: '',
    host: '',
    port: 22,
    // No default: the vendor decides what the agent may run, so the user chooses.
    vendor: '',
    group: group ?? '',
    color: '',
    tags: [],
    auth: '',
    syntax_highlighting: false,
    quick_copy_paste: false,
    font_family: '',
    font_size: 0,
    bold_color: false,
    jump_via: '',
    forward_agent: false,
  };
}

export function deviceToForm(d: DeviceMeta): DeviceFormValues {
  return {
    id: d.id,
    host: d.host,
    port: d.port,
    vendor: d.vendor || 'unknown',
    group: d.group ?? '',
    color: d.color ?? '',
    tags: [...(d.tags ?? [])],
    auth: d.auth,
    syntax_highlighting: d.syntax_highlighting === true,
    quick_copy_paste: d.quick_copy_paste === true,
    font_family: d.font_family ?? '',
    font_size: d.font_size ?? 0,
    bold_color: d.bold_color === true,
    jump_via: d.jump_via ?? '',
    forward_agent: d.forward_agent === true,
  };
}

const flag = (v: boolean) => (v ? true : null);

// The record the new-device dialog sends; the edit dialog adds the two fields the
// form does not show.
export function formToDeviceInput(v: DeviceFormValues): DeviceInput {
  return {
    id: v.id,
    host: v.host,
    port: v.port,
    vendor: v.vendor,
    group: v.group.trim() || null,
    color: v.color || null,
    tags: v.tags,
    auth: v.auth,
    syntax_highlighting: flag(v.syntax_highlighting),
    quick_copy_paste: flag(v.quick_copy_paste),
    font_family: v.font_family.trim() ? v.font_family : null,
    font_size: v.font_size === 0 ? null : v.font_size,
    bold_color: flag(v.bold_color),
    netbox_id: null,
    jump_via: v.jump_via || null,
    forward_agent: flag(v.forward_agent),
  };
}

export function formToUpdateInput(v: DeviceFormValues, current: DeviceMeta): DeviceInput {
  return { ...formToDeviceInput(v), allow_weak_crypto: current.allow_weak_crypto, netbox_id: current.netbox_id };
}

// The tab that holds a field of the edit dialog, and the order the first invalid
// field is looked for in.
export const FIELD_TABS: Array<[keyof DeviceFormValues, DeviceTab]> = [
  ['id', 'connection'],
  ['host', 'connection'],
  ['port', 'connection'],
  ['vendor', 'connection'],
  ['auth', 'connection'],
  ['group', 'organization'],
  ['tags', 'organization'],
  ['color', 'appearance'],
  ['bold_color', 'appearance'],
  ['font_family', 'appearance'],
  ['font_size', 'appearance'],
  ['syntax_highlighting', 'terminal'],
  ['quick_copy_paste', 'terminal'],
  ['jump_via', 'connection'],
  ['forward_agent', 'connection'],
];
export type DeviceTab = 'connection' | 'organization' | 'appearance' | 'terminal';

export function tabOfFirstError(errors: Partial<Record<string, unknown>>): DeviceTab | null {
  return FIELD_TABS.find(([f]) => errors[f])?.[1] ?? null;
}

// ---- bulk edit ----

export type BulkFieldMode = 'leave' | 'set' | 'clear' | 'on' | 'off';

export interface BulkRows {
  vendor: { mode: 'leave' | 'set'; value: string };
  auth: { mode: 'leave' | 'set'; value: string };
  jump: { mode: 'leave' | 'set' | 'clear'; value: string };
  color: { mode: 'leave' | 'set'; value: string };
  bold: 'leave' | 'on' | 'off';
  syntax: 'leave' | 'on' | 'off';
  quick: 'leave' | 'on' | 'off';
  fontFamily: { mode: 'leave' | 'set' | 'clear'; value: string };
  fontSize: { mode: 'leave' | 'set' | 'clear'; value: string };
}

export const initialBulkRows = (): BulkRows => ({
  vendor: { mode: 'leave', value: '' },
  auth: { mode: 'leave', value: '' },
  jump: { mode: 'leave', value: '' },
  color: { mode: 'leave', value: '' },
  bold: 'leave',
  syntax: 'leave',
  quick: 'leave',
  fontFamily: { mode: 'leave', value: '' },
  fontSize: { mode: 'leave', value: '8' },
});

export const fontSizeValid = (text: string) => /^\d+$/.test(text.trim()) && +text >= 8 && +text <= 32;

export function bulkIncomplete(r: BulkRows): { fontFamily: boolean; fontSize: boolean; any: boolean } {
  const fontFamily = r.fontFamily.mode === 'set' && !r.fontFamily.value.trim();
  const fontSize = r.fontSize.mode === 'set' && !fontSizeValid(r.fontSize.value);
  const vendor = r.vendor.mode === 'set' && !VENDOR_TAG.test(r.vendor.value.trim().toLowerCase());
  const auth = r.auth.mode === 'set' && !r.auth.value;
  const jump = r.jump.mode === 'set' && !r.jump.value;
  return { fontFamily, fontSize, any: fontFamily || fontSize || vendor || auth || jump };
}

export function bulkAllLeave(r: BulkRows): boolean {
  return [r.vendor.mode, r.auth.mode, r.jump.mode, r.color.mode, r.bold, r.syntax, r.quick, r.fontFamily.mode, r.fontSize.mode].every(
    (m) => m === 'leave',
  );
}

const onOff = (mode: 'leave' | 'on' | 'off', was: boolean | null) => (mode === 'leave' ? was : mode === 'on' ? true : null);

// Every device's whole latest record with the rows that are not left as is
// applied over it.
export function bulkUpdates(
  devices: DeviceMeta[],
  latest: DeviceMeta[] | undefined,
  r: BulkRows,
): Array<{ id: string; input: DeviceInput }> {
  return devices.map((handed) => {
    const d = latest?.find((x) => x.id === handed.id) ?? handed;
    const input: DeviceInput = {
      id: d.id,
      host: d.host,
      port: d.port,
      vendor: r.vendor.mode === 'set' ? r.vendor.value.trim().toLowerCase() : d.vendor,
      group: d.group,
      color: r.color.mode === 'set' ? r.color.value || null : d.color,
      tags: d.tags,
      auth: r.auth.mode === 'set' ? r.auth.value : d.auth,
      syntax_highlighting: onOff(r.syntax, d.syntax_highlighting),
      quick_copy_paste: onOff(r.quick, d.quick_copy_paste),
      font_family:
        r.fontFamily.mode === 'set' ? r.fontFamily.value.trim() : r.fontFamily.mode === 'clear' ? null : d.font_family,
      font_size: r.fontSize.mode === 'set' ? Number(r.fontSize.value) : r.fontSize.mode === 'clear' ? null : d.font_size,
      bold_color: onOff(r.bold, d.bold_color),
      allow_weak_crypto: d.allow_weak_crypto,
      netbox_id: d.netbox_id,
      jump_via: r.jump.mode === 'set' ? r.jump.value : r.jump.mode === 'clear' ? null : d.jump_via,
      forward_agent: d.forward_agent,
    };
    return { id: d.id, input };
  });
}

// ---- groups ----

export const GroupPathSchema = z
  .string()
  .min(1, { message: 'Group path is required', abort: true })
  .refine((p) => !p.startsWith('/') && !p.endsWith('/'), {
    message: "Don't include leading or trailing slashes",
    abort: true,
  })
  .refine((p) => p.split('/').every((s) => s.trim().length > 0), "Group names can't be empty (no '//' or blank segments)");

// ---- auth profiles ----

export const BACKENDS = [
  { value: 'keyring', label: 'OS keychain (passwords)' },
  { value: 'ssh_agent', label: 'SSH agent (ssh-agent, 1Password, etc.)' },
  { value: 'ssh_key', label: 'SSH key file' },
  { value: 'op', label: '1Password CLI (op)' },
  { value: 'env', label: 'Environment variable' },
  { value: 'prompt', label: 'Ask me each time (interactive / MFA)' },
] as const;
export type SecretBackendChoice = (typeof BACKENDS)[number]['value'];
export const isBackendChoice = (v: unknown): v is SecretBackendChoice => BACKENDS.some((b) => b.value === v);

export interface AuthProfileFormValues {
  name: string;
  username: string;
  backend: SecretBackendChoice;
  keyring_key: string;
  ssh_agent_fingerprint: string;
  ssh_key_path: string;
  ssh_key_passphrase: string;
  op_reference: string;
  env_var: string;
  secret_value: string;
}

// The name is fixed (and hidden) in edit mode: a stored name that breaks today's
// rules must not block editing the profile behind an invisible message.
export function authProfileSchema(mode: 'add' | 'edit') {
  const name =
    mode === 'add'
      ? z
          .string()
          .min(1, { message: 'Name is required', abort: true })
          .regex(/^[a-z0-9_-]+$/, 'lowercase letters, digits, underscore, hyphen only')
      : z.string();
  return z
    .object({
      name,
      username: z.string().min(1, 'Username is required'),
      backend: z.enum(BACKENDS.map((b) => b.value) as [SecretBackendChoice, ...SecretBackendChoice[]]),
      keyring_key: z.string(),
      ssh_agent_fingerprint: z.string(),
      ssh_key_path: z.string(),
      ssh_key_passphrase: z.string(),
      op_reference: z.string(),
      env_var: z.string(),
      secret_value: z.string(),
    })
    .superRefine((v, ctx) => {
      const fail = (path: keyof AuthProfileFormValues, message: string) =>
        ctx.addIssue({ code: 'custom', path: [path], message });
      // A new profile names its keychain entry after itself when left blank; an
      // edit must say which entry it uses, since the profile list does not.
      if (mode === 'edit' && v.backend === 'keyring' && !v.keyring_key.trim()) fail('keyring_key', 'Keyring key is required');
      if (v.backend === 'op' && !v.op_reference.trim().startsWith('op://'))
        fail('op_reference', 'Must be an op:// reference');
      if (v.backend === 'env' && !/^[A-Z][A-Z0-9_]*$/.test(v.env_var.trim()))
        fail('env_var', 'Must be an UPPER_SNAKE env var name');
      if (v.backend === 'ssh_key' && !v.ssh_key_path.trim()) fail('ssh_key_path', 'Choose a private key file');
    });
}

export function authProfileDefaults(
  existing: { name: string; profile: Pick<AuthProfileMeta, 'username' | 'backend' | 'key_path'> } | null,
  suggestion?: { backend?: string | null; ssh_key_path?: string | null; username?: string | null } | null,
): AuthProfileFormValues {
  const backend = existing
    ? isBackendChoice(existing.profile.backend)
      ? existing.profile.backend
      : 'keyring'
    : isBackendChoice(suggestion?.backend)
      ? suggestion.backend
      : 'keyring';
  return {
    name: existing?.name ?? '',
    username: existing ? existing.profile.username : (suggestion?.username ?? ''),
    backend,
    keyring_key: '',
    ssh_agent_fingerprint: '',
    ssh_key_path: (existing ? existing.profile.key_path : suggestion?.ssh_key_path) ?? '',
    ssh_key_passphrase: '',
    op_reference: '',
    env_var: '',
    secret_value: '',
  };
}

export const passphraseKey = (name: string) => `corvane/${name}-passphrase`;
export const keyringKey = (name: string) => `corvane/${name}`;

// keepPassphrase: an edit with a blank passphrase field keeps pointing at the
// keychain entry an encrypted key was enrolled under.
export function buildSecretRef(v: AuthProfileFormValues, name: string, keepPassphrase = false): SecretRef {
  switch (v.backend) {
    case 'keyring':
      // Left blank, the entry is named after the profile, as the field's placeholder shows.
      return { backend: 'keyring', key: v.keyring_key.trim() || keyringKey(name) };
    case 'ssh_agent':
      return { backend: 'ssh_agent', public_key_fingerprint: v.ssh_agent_fingerprint.trim() || null };
    case 'ssh_key':
      return {
        backend: 'ssh_key',
        path: v.ssh_key_path.trim(),
        passphrase:
          v.ssh_key_passphrase.trim() || keepPassphrase ? { backend: 'keyring', key: passphraseKey(name) } : null,
      };
    case 'op':
      return { backend: 'op', reference: v.op_reference.trim() };
    case 'env':
      return { backend: 'env', var: v.env_var.trim() };
    case 'prompt':
      return { backend: 'prompt' };
  }
}

export function profileInput(v: AuthProfileFormValues, name: string, keepPassphrase = false): AuthProfileInput {
  return { username: v.username, secret: buildSecretRef(v, name, keepPassphrase) };
}

// The value enrolled after the profile is saved, if any.
export function valueToEnroll(v: AuthProfileFormValues): string | null {
  const value = v.backend === 'keyring' ? v.secret_value.trim() : v.backend === 'ssh_key' ? v.ssh_key_passphrase.trim() : '';
  return value || null;
}

// The first message of each failing field, as the form shows them.
export function fieldMessages(schema: z.ZodType, values: unknown): Record<string, string> {
  const r = schema.safeParse(values);
  const out: Record<string, string> = {};
  if (r.success) return out;
  for (const issue of r.error.issues) {
    const key = issue.path.join('.') || '_';
    out[key] ??= issue.message;
  }
  return out;
}

// A sign-in made together with a new device: the backends that need nothing
// more than a username, a password or a key file.
export const INLINE_PROFILE = '__new__';
export const INLINE_BACKENDS = ['keyring', 'ssh_agent', 'ssh_key', 'prompt'] as const;
export type InlineBackend = (typeof INLINE_BACKENDS)[number];

export interface InlineProfileValues {
  username: string;
  backend: InlineBackend;
  password: string;
  key_path: string;
  passphrase: string;
}

export const inlineProfileDefaults = (): InlineProfileValues => ({
  username: '',
  backend: 'keyring',
  password: '',
  key_path: '',
  passphrase: '',
});

export function inlineProfileProblems(v: InlineProfileValues): Partial<Record<'username' | 'key_path', string>> {
  const out: Partial<Record<'username' | 'key_path', string>> = {};
  if (!v.username.trim()) out.username = 'Username is required';
  if (v.backend === 'ssh_key' && !v.key_path.trim()) out.key_path = 'Choose a private key file';
  return out;
}

// The profile's name: the device id in the profile naming rule, made unique.
export function inlineProfileName(deviceId: string, taken: Iterable<string>): string {
  const base =
    deviceId
      .toLowerCase()
      .replace(/[^a-z0-9_-]+/g, '-')
      .replace(/^-+|-+$/g, '') || 'device';
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
}

// The same form values the profile editor would have produced.
export function inlineProfileForm(v: InlineProfileValues, name: string): AuthProfileFormValues {
  return {
    ...authProfileDefaults(null),
    name,
    username: v.username.trim(),
    backend: v.backend,
    secret_value: v.backend === 'keyring' ? v.password : '',
    ssh_key_path: v.backend === 'ssh_key' ? v.key_path : '',
    ssh_key_passphrase: v.backend === 'ssh_key' ? v.passphrase : '',
  };
}
