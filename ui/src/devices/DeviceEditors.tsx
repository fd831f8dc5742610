// The dialogs that change devices and groups: new and edit device over one form,
// the bulk editor, and the new-group and rename-group dialogs.
import { zodResolver } from '@hookform/resolvers/zod';
import { useQuery } from '@tanstack/react-query';
import { RotateCcw } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Controller, useForm, type UseFormReturn } from 'react-hook-form';
import { z } from 'zod';
import { openFileDialog } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { authProfilesQuery, devicesQuery, monospaceFontsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { AuthProfileMeta, DeviceMeta } from '../ipc/types';
import { notifyFailedWith, notifySuccess } from '../notify/toast';
import { ui } from '../store';
import { AuthProfileDialog } from './AuthProfiles';
import { ErrorLine, Field, FormDialog, useRunner } from './DialogParts';
import * as F from './forms';
import { AccentColorPicker, GroupPicker, JumpHostPicker, TagsInput, VendorPicker } from './pickers';
import { devicesWord, groupPrefixes, jumpChain, jumpHostOptions } from './tree';

const refetch = (...keys: ReadonlyArray<readonly unknown[]>) =>
  Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));

// Runs a command with its toasts; rethrows so the dialog keeps its error line.
async function mutate(fn: () => Promise<unknown>, success: string, failure: string, keys: ReadonlyArray<readonly unknown[]>) {
  try {
    await fn();
  } catch (e) {
    notifyFailedWith(failure, e);
    throw e;
  }
  notifySuccess(success);
  void refetch(...keys);
}

function FontSuggestions({ id }: { id: string }) {
  const fonts = useQuery(monospaceFontsQuery);
  return (
    <datalist id={id}>
      {(fonts.data ?? []).map((f) => (
        <option key={f} value={f} />
      ))}
    </datalist>
  );
}

const profileText = (p: AuthProfileMeta) => `${p.name} (${p.username}@${p.backend})`;

// Test of the chosen profile's credential, for the backends where a quick check
// says something useful before connecting.
function ProfileCheck({ profile }: { profile: AuthProfileMeta | undefined }) {
  const [state, setState] = useState<{ busy: boolean; ok?: string; err?: string }>({ busy: false });
  useEffect(() => setState({ busy: false }), [profile?.name]);
  if (!profile) return null;
  if (profile.backend === 'env') {
    return (
      <p className="field-help">
        Set the env var before launching Corvane. Verify in a shell: <code>echo $VAR</code>.
      </p>
    );
  }
  if (profile.backend !== 'ssh_agent' && profile.backend !== 'op') return null;
  const test = async () => {
    setState({ busy: true });
    try {
      const r = await cmd.testSecretResolve(profile.name);
      setState({ busy: false, ok: profile.backend === 'ssh_agent' ? 'Agent reachable.' : `Resolved value (${r.length} bytes).` });
    } catch (e) {
      setState({ busy: false, err: e instanceof Error ? e.message : String(e) });
    }
  };
  return (
    <div className="profile-check">
      <button type="button" className="button" disabled={state.busy} onClick={() => void test()}>
        {state.busy ? 'Testing...' : 'Test connection'}
      </button>
      {state.ok && <p className="field-help">{state.ok}</p>}
      {state.err && (
        <pre className="error-box error-box--failure" role="alert">
          {state.err}
        </pre>
      )}
    </div>
  );
}

type Section = F.DeviceTab;

// The sign-in of a new device, made in the same dialog: saved as an auth
// profile named after the device, which other devices can then pick.
function InlineProfileFields({
  idPrefix,
  values,
  errors,
  profileName,
  onChange,
}: {
  idPrefix: string;
  values: F.InlineProfileValues;
  errors: Partial<Record<'username' | 'key_path', string>>;
  profileName: string;
  onChange(v: F.InlineProfileValues): void;
}) {
  const id = (f: string) => `${idPrefix}-inline-${f}`;
  const set = (change: Partial<F.InlineProfileValues>) => onChange({ ...values, ...change });
  const browse = async () => {
    const picked = await openFileDialog({ title: 'Choose your SSH private key', multiple: false }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) set({ key_path: path });
  };
  return (
    <div className="inline-profile" data-testid="inline-profile">
      <div className="field-row">
        <Field id={id('username')} label="Username" error={errors.username}>
          <input
            id={id('username')}
            className="input"
            placeholder="admin"
            autoComplete="off"
            aria-invalid={Boolean(errors.username)}
            value={values.username}
            onChange={(e) => set({ username: e.target.value })}
          />
        </Field>
        <Field id={id('backend')} label="Sign in with">
          <select id={id('backend')} className="input" value={values.backend} onChange={(e) => set({ backend: e.target.value as F.InlineBackend })}>
            {F.INLINE_BACKENDS.map((b) => (
              <option key={b} value={b}>
                {F.BACKENDS.find((x) => x.value === b)!.label}
              </option>
            ))}
          </select>
        </Field>
      </div>
      {values.backend === 'keyring' && (
        <Field id={id('password')} label="Password" help="Kept in your system keychain, never in the inventory file. You can also leave it blank and enter it later.">
          <input
            id={id('password')}
            type="password"
            autoComplete="new-password"
            className="input"
            value={values.password}
            onChange={(e) => set({ password: e.target.value })}
          />
        </Field>
      )}
      {values.backend === 'ssh_key' && (
        <>
          <Field id={id('key')} label="Private key file" error={errors.key_path}>
            <div className="field-inline">
              <input
                id={id('key')}
                className="input"
                placeholder="e.g. ~/.ssh/id_ed25519"
                aria-invalid={Boolean(errors.key_path)}
                value={values.key_path}
                onChange={(e) => set({ key_path: e.target.value })}
              />
              <button type="button" className="button" onClick={() => void browse()}>
                Browse…
              </button>
            </div>
          </Field>
          <Field id={id('passphrase')} label="Key passphrase (only if encrypted)" help="Kept in your system keychain.">
            <input
              id={id('passphrase')}
              type="password"
              autoComplete="new-password"
              className="input"
              value={values.passphrase}
              onChange={(e) => set({ passphrase: e.target.value })}
            />
          </Field>
        </>
      )}
      <p className="field-help">
        Saved as the auth profile <span className="mono">{profileName}</span>, which other devices can use too.
      </p>
    </div>
  );
}

interface InlineProfile {
  values: F.InlineProfileValues;
  errors: Partial<Record<'username' | 'key_path', string>>;
  profileName: string;
  onChange(v: F.InlineProfileValues): void;
}

function DeviceFormSections({
  form,
  devices,
  profiles,
  show,
  idPrefix,
  inline,
}: {
  form: UseFormReturn<F.DeviceFormValues>;
  devices: DeviceMeta[];
  profiles: AuthProfileMeta[];
  show: (s: Section) => boolean;
  idPrefix: string;
  inline?: InlineProfile;
}) {
  const { register, control, watch, setValue, formState } = form;
  const errors = formState.errors;
  const id = (f: string) => `${idPrefix}-${f}`;
  const [newProfile, setNewProfile] = useState(false);
  const formId = watch('id');
  const auth = watch('auth');
  const jump = watch('jump_via');
  const byId = useMemo(() => new Map(devices.map((d) => [d.id, d])), [devices]);
  const jumpOptions = useMemo(() => jumpHostOptions(devices, formId), [devices, formId]);
  const groups = useMemo(() => groupPrefixes(devices), [devices]);
  const path = jump ? [...jumpChain(jump, byId)].reverse() : [];

  return (
    <>
      <section hidden={!show('connection')} className="form-section" aria-label="Connection">
        <Field id={id('id')} label="Friendly Name" help="Unique within the inventory — shown on the session tab." error={errors.id?.message}>
          <input id={id('id')} className="input" placeholder="Router1" aria-invalid={Boolean(errors.id)} {...register('id')} />
        </Field>
        <div className="field-row">
          <Field id={id('host')} label="Host" error={errors.host?.message}>
            <input id={id('host')} className="input" placeholder="172.20.1.35" aria-invalid={Boolean(errors.host)} {...register('host')} />
          </Field>
          <Field id={id('port')} label="SSH Port" error={errors.port?.message}>
            <Controller
              control={control}
              name="port"
              render={({ field }) => (
                <input
                  id={id('port')}
                  type="number"
                  min={1}
                  max={65535}
                  className="input input--port"
                  aria-invalid={Boolean(errors.port)}
                  value={Number.isNaN(field.value) ? '' : field.value}
                  onChange={(e) => field.onChange(e.target.value === '' ? Number.NaN : Number(e.target.value))}
                  onBlur={field.onBlur}
                />
              )}
            />
          </Field>
        </div>
        <Field
          id={id('vendor')}
          label="Vendor — Policy Gate"
          help="Decides which commands the AI assistant may run on this device."
          error={errors.vendor?.message}
        >
          <Controller
            control={control}
            name="vendor"
            render={({ field }) => (
              <VendorPicker id={id('vendor')} labelledBy={id('vendor-label')} value={field.value} onChange={field.onChange} invalid={Boolean(errors.vendor)} />
            )}
          />
        </Field>
        <Field id={id('auth')} label="Auth profile" error={errors.auth?.message}>
          <div className="field-inline">
            <Controller
              control={control}
              name="auth"
              render={({ field }) => (
                <select
                  id={id('auth')}
                  className="input"
                  aria-invalid={Boolean(errors.auth)}
                  value={field.value}
                  onChange={field.onChange}
                  onBlur={field.onBlur}
                >
                  <option value="">Pick an auth profile</option>
                  {inline && <option value={F.INLINE_PROFILE}>New sign-in for this device…</option>}
                  {profiles.map((p) => (
                    <option key={p.name} value={p.name}>
                      {profileText(p)}
                    </option>
                  ))}
                </select>
              )}
            />
            <button type="button" className="button" onClick={() => setNewProfile(true)}>
              + New
            </button>
          </div>
          {profiles.length === 0 && !inline && <p className="field-help">No profiles yet — create one with "+ New".</p>}
          <ProfileCheck profile={profiles.find((p) => p.name === auth)} />
        </Field>
        {inline && auth === F.INLINE_PROFILE && <InlineProfileFields idPrefix={idPrefix} {...inline} />}
        <Field
          id={id('jump')}
          label="Jump host"
          help={
            jump
              ? `Path: You → ${path.join(' → ')} → this device`
              : 'Tunnel this connection through another inventory device (SSH ProxyJump).'
          }
        >
          <div className="field-inline">
            <Controller
              control={control}
              name="jump_via"
              render={({ field }) => (
                <JumpHostPicker id={id('jump')} labelledBy={id('jump-label')} value={field.value} onChange={field.onChange} options={jumpOptions} allowDirect />
              )}
            />
            {jump && (
              <button
                type="button"
                className="icon-button"
                aria-label="Reset to direct connection"
                title="Reset to direct connection"
                onClick={() => setValue('jump_via', '', { shouldDirty: true })}
              >
                <RotateCcw size={14} />
              </button>
            )}
          </div>
        </Field>
        <div className="field">
          <label className="check">
            <input type="checkbox" {...register('forward_agent')} /> Forward SSH agent
          </label>
          <p className="field-help">
            Let programs on this host authenticate with your local SSH agent (for a bastion you work on — not needed for the
            jump-host setting above).
          </p>
          <p className="field-warning">
            While connected, an administrator on this host can use every key your agent holds. Enable only on hosts you trust.
          </p>
        </div>
      </section>

      <section hidden={!show('organization')} className="form-section" aria-label="Organization">
        <Field id={id('group')} label="Group/Folder" help="Pick an existing group, or type a new path and choose Create. Use / to nest.">
          <Controller
            control={control}
            name="group"
            render={({ field }) => <GroupPicker id={id('group')} labelledBy={id('group-label')} value={field.value} onChange={field.onChange} groups={groups} />}
          />
        </Field>
        <Field id={id('tags')} label="Tags" help="Free-form labels for filtering — e.g. prod, core, datacenter-3. Enter to add.">
          <Controller control={control} name="tags" render={({ field }) => <TagsInput id={id('tags')} value={field.value} onChange={field.onChange} />} />
        </Field>
      </section>

      <section hidden={!show('appearance')} className="form-section" aria-label="Appearance">
        <div className="field">
          <span className="field-label">Accent color</span>
          <Controller control={control} name="color" render={({ field }) => <AccentColorPicker value={field.value} onChange={field.onChange} />} />
          <p className="field-help">
            A quick visual cue for which device you are on — tints the sidebar row, session tab, and terminal edge. Optional.
          </p>
        </div>
        <div className="field">
          <label className="check">
            <input type="checkbox" {...register('bold_color')} /> Bold accent
          </label>
          <p className="field-help">
            Render the accent as a louder background tint on the session tab and pane, not just the thin edge. Needs an accent color set above.
          </p>
        </div>
        <Field
          id={id('font-family')}
          label="Terminal font"
          help="Override the terminal font for this device only. Leave blank to use the global font (Settings → General)."
        >
          <input id={id('font-family')} className="input" list={id('fonts')} placeholder="Use the global font" {...register('font_family')} />
          <FontSuggestions id={id('fonts')} />
        </Field>
        <Field id={id('font-size')} label="Font size" help="Blank uses the global size; otherwise 8–32." error={errors.font_size?.message}>
          <Controller
            control={control}
            name="font_size"
            render={({ field }) => (
              <input
                id={id('font-size')}
                type="number"
                min={0}
                max={32}
                className="input input--port"
                placeholder="Global"
                aria-invalid={Boolean(errors.font_size)}
                value={field.value === 0 || Number.isNaN(field.value) ? '' : field.value}
                onChange={(e) => field.onChange(e.target.value === '' ? 0 : Number(e.target.value))}
                onBlur={field.onBlur}
              />
            )}
          />
        </Field>
      </section>

      <section hidden={!show('terminal')} className="form-section" aria-label="Terminal">
        <div className="field">
          <label className="check">
            <input type="checkbox" {...register('syntax_highlighting')} /> Syntax highlighting
          </label>
          <p className="field-help">
            Color interface states, BGP states, IP/MAC/VLAN, and severity keywords. Per-device — other connections are unaffected.
          </p>
        </div>
        <div className="field">
          <label className="check">
            <input type="checkbox" {...register('quick_copy_paste')} /> Quick copy/paste
          </label>
          <p className="field-help">Auto-copy selected text to the clipboard; middle-click and right-click paste. Multi-line pastes still confirm.</p>
        </div>
      </section>

      <AuthProfileDialog
        open={newProfile}
        mode="add"
        onClose={() => setNewProfile(false)}
        onCreated={(name) => setValue('auth', name, { shouldValidate: true, shouldDirty: true })}
      />
    </>
  );
}

function useDeviceForm(defaults: F.DeviceFormValues) {
  return useForm<F.DeviceFormValues>({
    resolver: zodResolver(F.DeviceFormSchema),
    defaultValues: defaults,
    mode: 'onSubmit',
    reValidateMode: 'onChange',
  });
}

function Buttons({ busy, onCancel, label, busyLabel }: { busy: boolean; onCancel(): void; label: string; busyLabel: string }) {
  return (
    <div className="dialog-buttons">
      <button type="button" className="button" disabled={busy} onClick={onCancel}>
        Cancel
      </button>
      <button type="submit" className="button button--primary" disabled={busy}>
        {busy ? busyLabel : label}
      </button>
    </div>
  );
}

export function NewDeviceDialog({ open, group, onClose }: { open: boolean; group?: string | null; onClose(): void }) {
  const devices = useQuery(devicesQuery);
  const profiles = useQuery(authProfilesQuery);
  const form = useDeviceForm(F.newDeviceDefaults(group));
  const { busy, error, setError, run } = useRunner();
  const [inline, setInline] = useState(F.inlineProfileDefaults);
  const [inlineErrors, setInlineErrors] = useState<InlineProfile['errors']>({});
  // The profile this dialog made (and whether its secret is stored), so a retry
  // after a refused add neither makes it twice nor loses the password.
  const made = useRef<{ name: string; enrolled: boolean } | null>(null);
  const noProfiles = profiles.isSuccess && profiles.data.length === 0;
  useEffect(() => {
    if (open) {
      form.reset(F.newDeviceDefaults(group));
      setError(null);
      setInline(F.inlineProfileDefaults());
      setInlineErrors({});
      made.current = null;
    }
  }, [open, group, form, setError]);
  // The first device has no profile to pick: its sign-in is made here.
  useEffect(() => {
    if (open && noProfiles && form.getValues('auth') === '') form.setValue('auth', F.INLINE_PROFILE);
  }, [open, noProfiles, form]);
  const deviceId = form.watch('id');
  const taken = (profiles.data ?? []).map((p) => p.name);
  const profileName = made.current?.name ?? F.inlineProfileName(deviceId, taken);

  const makeProfile = async (name: string) => {
    const values = F.inlineProfileForm(inline, name);
    if (!made.current) {
      try {
        await cmd.addAuthProfile(name, F.profileInput(values, name));
      } catch (e) {
        notifyFailedWith('Failed to add auth profile', e);
        throw e;
      }
      made.current = { name, enrolled: false };
      notifySuccess(`Auth profile "${name}" created`);
      await refetch(queryKeys.authProfiles);
    }
    const secret = F.valueToEnroll(values);
    if (secret !== null && !made.current.enrolled) {
      await cmd.enrollSecret(name, secret);
      made.current.enrolled = true;
      queryClient.setQueryData(['secretEnrolled', name], Date.now());
      void queryClient.invalidateQueries({ queryKey: queryKeys.authProfileEnrolled(name) });
    }
    return name;
  };

  const submit = form.handleSubmit(async (v) => {
    const withInline = v.auth === F.INLINE_PROFILE;
    if (withInline) {
      const problems = F.inlineProfileProblems(inline);
      setInlineErrors(problems);
      if (Object.keys(problems).length > 0) return;
    }
    const ok = await run(async () => {
      const auth = withInline ? await makeProfile(profileName) : v.auth;
      const input = F.formToDeviceInput({ ...v, auth });
      await mutate(() => cmd.addDevice(input), `Device "${v.id}" added`, 'Failed to add device', [queryKeys.devices]);
    });
    if (ok) {
      form.reset(F.newDeviceDefaults(group));
      onClose();
    }
  });
  return (
    <FormDialog
      open={open}
      onClose={onClose}
      busy={busy}
      wide
      testId="new-device-dialog"
      title="New device"
      description="Add a host you connect to. Its sign-in is an auth profile, which other devices can share; passwords stay in your system keychain."
    >
      <form onSubmit={submit} noValidate className="dialog-form">
        <div className="dialog-scroll">
          <DeviceFormSections
            form={form}
            devices={devices.data ?? []}
            profiles={profiles.data ?? []}
            show={() => true}
            idPrefix="new-device"
            inline={{
              values: inline,
              errors: inlineErrors,
              profileName,
              onChange: (next) => {
                setInline(next);
                if (Object.keys(inlineErrors).length > 0) setInlineErrors(F.inlineProfileProblems(next));
              },
            }}
          />
        </div>
        <ErrorLine text={error} />
        <Buttons busy={busy} onCancel={onClose} label="Save" busyLabel="Saving..." />
      </form>
    </FormDialog>
  );
}

const TABS: Array<[Section, string]> = [
  ['connection', 'Connection'],
  ['organization', 'Organization'],
  ['appearance', 'Appearance'],
  ['terminal', 'Terminal'],
];

export function EditDeviceDialog({ device, onClose }: { device: DeviceMeta | null; onClose(): void }) {
  const devices = useQuery(devicesQuery);
  const profiles = useQuery(authProfilesQuery);
  // The record follows the cache while the dialog is open.
  const current = (device && devices.data?.find((d) => d.id === device.id)) ?? device;
  const form = useDeviceForm(current ? F.deviceToForm(current) : F.newDeviceDefaults());
  const [tab, setTab] = useState<Section>('connection');
  const { busy, error, setError, run } = useRunner();
  const key = current ? JSON.stringify(current) : '';
  useEffect(() => {
    if (!current) return;
    form.reset(F.deviceToForm(current));
    setError(null);
  }, [key]);
  useEffect(() => {
    if (device) setTab('connection');
  }, [device]);
  const submit = form.handleSubmit(
    async (v) => {
      if (!current) return;
      const input = F.formToUpdateInput(v, current);
      const ok = await run(() =>
        mutate(() => cmd.updateDevice(current.id, input), `Device "${current.id}" updated`, 'Failed to update device', [queryKeys.devices]),
      );
      if (ok && input.id !== current.id) ui().renameDevice(current.id, input.id);
      if (ok) onClose();
    },
    (errors) => {
      const t = F.tabOfFirstError(errors);
      if (t) setTab(t);
    },
  );
  return (
    <FormDialog
      open={device !== null}
      onClose={onClose}
      busy={busy}
      wide
      testId="edit-device-dialog"
      title="Edit device"
      description="Renaming the ID rewrites it across the inventory. The mutation is atomic."
    >
      <form onSubmit={submit} noValidate className="dialog-form">
        <div className="vertical-tabs">
          <div role="tablist" aria-orientation="vertical" aria-label="Device settings" className="vertical-tab-list">
            {TABS.map(([t, label]) => (
              <button key={t} type="button" role="tab" aria-selected={tab === t} className={`vertical-tab${tab === t ? ' is-active' : ''}`} onClick={() => setTab(t)}>
                {label}
              </button>
            ))}
          </div>
          <div className="dialog-scroll" role="tabpanel">
            <DeviceFormSections form={form} devices={devices.data ?? []} profiles={profiles.data ?? []} show={(s) => s === tab} idPrefix="edit-device" />
          </div>
        </div>
        <ErrorLine text={error} />
        <Buttons busy={busy} onCancel={onClose} label="Save" busyLabel="Saving..." />
      </form>
    </FormDialog>
  );
}

// ---- bulk edit ----

const MODE_LABEL: Record<F.BulkFieldMode, string> = { leave: 'Leave as is', set: 'Set', clear: 'Clear', on: 'On', off: 'Off' };

function BulkRow<M extends F.BulkFieldMode>({
  rowId,
  label,
  help,
  modes,
  mode,
  onMode,
  children,
}: {
  rowId: string;
  label: string;
  help?: string;
  modes: M[];
  mode: M;
  onMode(m: M): void;
  children?: React.ReactNode;
}) {
  return (
    <div className="bulk-row">
      <div className="bulk-row-head">
        <span className="field-label" id={`${rowId}-label`}>
          {label}
        </span>
        <div role="radiogroup" aria-labelledby={`${rowId}-label`} className="segmented">
          {modes.map((m) => (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={mode === m}
              data-testid={`${rowId}-${m}`}
              className={`segment${mode === m ? ' is-active' : ''}`}
              onClick={() => onMode(m)}
            >
              {MODE_LABEL[m]}
            </button>
          ))}
        </div>
      </div>
      {help && <p className="field-help">{help}</p>}
      {mode === 'set' && children}
    </div>
  );
}

export function BulkEditDialog({ devices, onClose }: { devices: DeviceMeta[] | null; onClose(): void }) {
  const all = useQuery(devicesQuery);
  const profiles = useQuery(authProfilesQuery);
  const [rows, setRows] = useState<F.BulkRows>(F.initialBulkRows);
  const { busy, error, setError, run } = useRunner();
  useEffect(() => {
    if (devices) {
      setRows(F.initialBulkRows());
      setError(null);
    }
  }, [devices, setError]);
  const list = devices ?? [];
  const n = list.length;
  const ids = list.map((d) => d.id);
  const jumpOptions = useMemo(() => {
    const sel = new Set(ids);
    const everyone = all.data ?? [];
    const byId = new Map(everyone.map((d) => [d.id, d]));
    return everyone.filter((d) => !sel.has(d.id) && !jumpChain(d.id, byId).some((x) => sel.has(x)));
  }, [all.data, ids.join('\n')]);
  const incomplete = F.bulkIncomplete(rows);
  const disabled = busy || F.bulkAllLeave(rows) || incomplete.any;
  const patch = (p: Partial<F.BulkRows>) => setRows((r) => ({ ...r, ...p }));
  const apply = async () => {
    const updates = F.bulkUpdates(list, all.data, rows);
    const ok = await run(async () => {
      let count = 0;
      try {
        count = await cmd.bulkUpdateDevices(updates);
      } catch (e) {
        notifyFailedWith('Bulk edit failed', e);
        throw e;
      }
      notifySuccess(`${count} ${devicesWord(count)} updated`);
      void refetch(queryKeys.devices);
    });
    if (ok) onClose();
  };
  const shown = ids.slice(0, 5).join(', ') + (n > 5 ? ` +${n - 5} more` : '');
  return (
    <FormDialog
      open={devices !== null}
      onClose={onClose}
      busy={busy}
      wide
      testId="bulk-edit-dialog"
      title={`Edit ${n} devices`}
      description={
        <>
          {shown}
          <br />
          Rows left on “Leave as is” don’t change anything. Changes apply to all selected devices in one transaction — if any device fails, nothing is written.
        </>
      }
    >
      <div className="dialog-scroll">
        <BulkRow
          rowId="bulk-vendor-mode"
          label="Vendor"
          help="Assigns the policy pack the agent's command gate uses for these devices."
          modes={['leave', 'set']}
          mode={rows.vendor.mode}
          onMode={(mode) => patch({ vendor: { ...rows.vendor, mode } })}
        >
          <VendorPicker labelledBy="bulk-vendor-mode-label" value={rows.vendor.value} onChange={(value) => patch({ vendor: { ...rows.vendor, value } })} />
        </BulkRow>
        <BulkRow rowId="bulk-auth-mode" label="Auth profile" modes={['leave', 'set']} mode={rows.auth.mode} onMode={(mode) => patch({ auth: { ...rows.auth, mode } })}>
          <select
            className="input"
            aria-labelledby="bulk-auth-mode-label"
            value={rows.auth.value}
            onChange={(e) => patch({ auth: { ...rows.auth, value: e.target.value } })}
          >
            <option value="">Pick an auth profile</option>
            {(profiles.data ?? []).map((p) => (
              <option key={p.name} value={p.name}>
                {profileText(p)}
              </option>
            ))}
          </select>
        </BulkRow>
        <BulkRow
          rowId="bulk-jump-mode"
          label="Jump host"
          help="Set: tunnel every selected device through one jump host (SSH ProxyJump). Clear: connect them all directly."
          modes={['leave', 'set', 'clear']}
          mode={rows.jump.mode}
          onMode={(mode) => patch({ jump: { ...rows.jump, mode } })}
        >
          <JumpHostPicker
            labelledBy="bulk-jump-mode-label"
            value={rows.jump.value}
            onChange={(value) => patch({ jump: { ...rows.jump, value } })}
            options={jumpOptions}
            allowDirect={false}
            emptyText="No eligible devices — a jump host can't be in this selection."
          />
        </BulkRow>
        <BulkRow
          rowId="bulk-color-mode"
          label="Accent color"
          help="Set mode: pick a palette color, a custom color, or None to clear."
          modes={['leave', 'set']}
          mode={rows.color.mode}
          onMode={(mode) => patch({ color: { ...rows.color, mode } })}
        >
          <AccentColorPicker value={rows.color.value} onChange={(value) => patch({ color: { ...rows.color, value } })} />
        </BulkRow>
        <BulkRow
          rowId="bulk-bold-mode"
          label="Bold accent"
          help="Renders the accent as a louder background tint on the tab."
          modes={['leave', 'on', 'off']}
          mode={rows.bold}
          onMode={(bold) => patch({ bold })}
        />
        <BulkRow rowId="bulk-syntax-mode" label="Syntax highlighting" modes={['leave', 'on', 'off']} mode={rows.syntax} onMode={(syntax) => patch({ syntax })} />
        <BulkRow
          rowId="bulk-quick-mode"
          label="Quick copy/paste"
          help="SecureCRT-style: selection auto-copies; right/middle click pastes."
          modes={['leave', 'on', 'off']}
          mode={rows.quick}
          onMode={(quick) => patch({ quick })}
        />
        <BulkRow
          rowId="bulk-font-family-mode"
          label="Terminal font"
          help="Set a family, or Clear to return every selected device to the global font."
          modes={['leave', 'set', 'clear']}
          mode={rows.fontFamily.mode}
          onMode={(mode) => patch({ fontFamily: { ...rows.fontFamily, mode } })}
        >
          <input
            className="input"
            aria-labelledby="bulk-font-family-mode-label"
            list="bulk-fonts"
            placeholder="e.g. JetBrains Mono"
            aria-invalid={incomplete.fontFamily}
            value={rows.fontFamily.value}
            onChange={(e) => patch({ fontFamily: { ...rows.fontFamily, value: e.target.value } })}
          />
          <FontSuggestions id="bulk-fonts" />
        </BulkRow>
        <BulkRow
          rowId="bulk-font-size-mode"
          label="Font size"
          help="8–32 px; Clear returns to the global size."
          modes={['leave', 'set', 'clear']}
          mode={rows.fontSize.mode}
          onMode={(mode) => patch({ fontSize: { ...rows.fontSize, mode } })}
        >
          <input
            className="input input--port"
            type="number"
            min={8}
            max={32}
            step={1}
            aria-labelledby="bulk-font-size-mode-label"
            aria-invalid={incomplete.fontSize}
            value={rows.fontSize.value}
            onChange={(e) => patch({ fontSize: { ...rows.fontSize, value: e.target.value } })}
          />
        </BulkRow>
      </div>
      <ErrorLine text={error} />
      <div className="dialog-buttons">
        <button type="button" className="button" disabled={busy} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button button--primary" disabled={disabled} onClick={() => void apply()}>
          {busy ? 'Applying…' : `Apply to ${n} devices`}
        </button>
      </div>
    </FormDialog>
  );
}

// ---- groups ----

const GroupForm = z.object({ path: F.GroupPathSchema });

function GroupPathDialog({
  open,
  title,
  description,
  label,
  help,
  initial,
  placeholder,
  submitLabel,
  busyLabel,
  onSubmit,
  onClose,
  testId,
}: {
  open: boolean;
  title: string;
  description: React.ReactNode;
  label: string;
  help: string;
  initial: string;
  placeholder?: string;
  submitLabel: string;
  busyLabel: string;
  onSubmit(path: string): Promise<void>;
  onClose(): void;
  testId: string;
}) {
  const form = useForm<{ path: string }>({
    resolver: zodResolver(GroupForm),
    defaultValues: { path: initial },
    mode: 'onSubmit',
    reValidateMode: 'onChange',
  });
  const { busy, error, setError, run } = useRunner();
  useEffect(() => {
    if (open) {
      form.reset({ path: initial });
      setError(null);
    }
  }, [open, initial, form, setError]);
  const message = form.formState.errors.path?.message;
  const submit = form.handleSubmit(async ({ path }) => {
    if (await run(() => onSubmit(path))) onClose();
  });
  return (
    <FormDialog open={open} onClose={onClose} busy={busy} title={title} description={description} testId={testId}>
      <form onSubmit={submit} noValidate className="dialog-form">
        <Field id={`${testId}-path`} label={label} help={help} error={message}>
          <input id={`${testId}-path`} className="input" placeholder={placeholder} aria-invalid={Boolean(message)} autoFocus {...form.register('path')} />
        </Field>
        <ErrorLine text={error} />
        <Buttons busy={busy} onCancel={onClose} label={submitLabel} busyLabel={busyLabel} />
      </form>
    </FormDialog>
  );
}

export function NewGroupDialog({ open, parent, onClose }: { open: boolean; parent?: string | null; onClose(): void }) {
  return (
    <GroupPathDialog
      open={open}
      testId="new-group-dialog"
      title={parent ? 'New subgroup' : 'New group'}
      description="Create an empty group. It appears in the sidebar immediately; drag connections into it or add a device with this group."
      label="Group path"
      help="Use / to nest (e.g. Lab/Junos)."
      placeholder="e.g. Lab/Junos"
      initial={parent ? `${parent}/` : ''}
      submitLabel="Create"
      busyLabel="Creating..."
      onClose={onClose}
      onSubmit={(path) => mutate(() => cmd.addGroup(path), `Group "${path}" created`, 'Failed to create group', [queryKeys.groups, queryKeys.devices])}
    />
  );
}

export function RenameGroupDialog({ path, onClose }: { path: string | null; onClose(): void }) {
  return (
    <GroupPathDialog
      open={path !== null}
      testId="rename-group-dialog"
      title="Rename group"
      description={
        <>
          Renaming <strong>{path}</strong> updates every device whose group equals or starts with this path. Renaming into an existing group merges the
          devices.
        </>
      }
      label="New path"
      help="Use / to nest. Leave blank — never; use Edit Device to ungroup individual devices instead."
      initial={path ?? ''}
      submitLabel="Rename"
      busyLabel="Renaming..."
      onClose={onClose}
      onSubmit={(newPath) =>
        mutate(() => cmd.renameGroup(path ?? '', newPath), `Renamed group "${path}" → "${newPath}"`, 'Failed to rename group', [queryKeys.devices, queryKeys.groups])
      }
    />
  );
}
