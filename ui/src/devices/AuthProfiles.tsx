// The auth profile manager and editor. A profile only says where a credential
// lives; a typed password or passphrase goes once to the core, which stores it in
// the keychain, and is never kept or read back here.
import { zodResolver } from '@hookform/resolvers/zod';
import { useQuery } from '@tanstack/react-query';
import { KeyRound, Pencil, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useForm } from 'react-hook-form';
import { openFileDialog } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { authProfileEnrolledQuery, authProfilesQuery, backendAvailabilityQuery, devicesQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { AuthProfileMeta } from '../ipc/types';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { notifyFailedWith, notifySuccess } from '../notify/toast';
import { ui, useInterface } from '../store';
import { ConfirmDeleteDialog, ErrorLine, Field, FormDialog, useRunner } from './DialogParts';
import * as F from './forms';

export interface AuthProfileDialogProps {
  open: boolean;
  mode: 'add' | 'edit';
  existing?: AuthProfileMeta | null;
  suggestion?: { backend?: string | null; ssh_key_path?: string | null; username?: string | null } | null;
  focusSecret?: boolean;
  onClose(): void;
  onCreated?(name: string): void;
}

// An edit that leaves the passphrase blank keeps an encrypted key's keychain
// reference: the profile list does not say whether one exists, so the key file
// itself is asked whether it is encrypted.
async function keepsPassphrase(existing: AuthProfileMeta | null | undefined, v: F.AuthProfileFormValues): Promise<boolean> {
  if (!existing || existing.backend !== 'ssh_key' || v.backend !== 'ssh_key' || v.ssh_key_passphrase.trim()) return false;
  try {
    const [probe] = (await cmd.probeSshKeys([v.ssh_key_path.trim()])) as Array<{ verdict?: { status?: string } }>;
    return probe?.verdict?.status === 'encrypted';
  } catch {
    return false;
  }
}

export function AuthProfileDialog({ open, mode, existing, suggestion, focusSecret, onClose, onCreated }: AuthProfileDialogProps) {
  const availability = useQuery({ ...backendAvailabilityQuery, enabled: open });
  const defaults = () => {
    const values = F.authProfileDefaults(existing ? { name: existing.name, profile: existing } : null, suggestion);
    // Setting the value of a keychain profile whose secret resolves to nothing: the
    // profile list does not carry the stored key, and that key holds no secret, so
    // the form offers the usual one and typing the secret is all that is left.
    if (focusSecret && existing?.backend === 'keyring' && values.backend === 'keyring') {
      values.keyring_key = F.keyringKey(existing.name);
    }
    return values;
  };
  const form = useForm<F.AuthProfileFormValues>({
    resolver: zodResolver(F.authProfileSchema(mode)),
    defaultValues: defaults(),
    mode: 'onSubmit',
    reValidateMode: 'onChange',
  });
  const { busy, error, setError, run } = useRunner();
  const secretRef = useRef<HTMLInputElement | null>(null);
  // Set once this dialog has added the profile: a retry after a failed enrolment
  // then updates that profile instead of adding it a second time.
  const saved = useRef<string | null>(null);
  useEffect(() => {
    if (!open) return;
    form.reset(defaults());
    setError(null);
    saved.current = null;
    if (focusSecret) {
      requestAnimationFrame(() => requestAnimationFrame(() => secretRef.current?.focus()));
    }
  }, [open]);
  const { register, formState, watch, setValue } = form;
  const errors = formState.errors;
  const backend = watch('backend');
  const status = availability.data?.[backend];
  const edit = mode === 'edit';

  const submit = form.handleSubmit(async (v) => {
    const name = edit ? existing!.name : (saved.current ?? v.name);
    const update = edit || saved.current !== null;
    await run(async () => {
      const input = F.profileInput(v, name, edit && (await keepsPassphrase(existing, v)));
      const enroll = F.valueToEnroll(v);
      try {
        if (update) await cmd.updateAuthProfile(name, input);
        else await cmd.addAuthProfile(name, input);
      } catch (e) {
        notifyFailedWith(update ? 'Failed to update auth profile' : 'Failed to add auth profile', e);
        throw e;
      }
      if (!update) saved.current = name;
      notifySuccess(update ? `Auth profile "${name}" updated` : `Auth profile "${name}" created`);
      const refreshed = queryClient.invalidateQueries({ queryKey: queryKeys.authProfiles });
      if (enroll !== null) {
        // The saved profile stays even when this fails; the error line says why.
        await cmd.enrollSecret(name, enroll);
        queryClient.setQueryData(['secretEnrolled', name], Date.now());
        void queryClient.invalidateQueries({ queryKey: queryKeys.authProfileEnrolled(name) });
        notifySuccess(v.backend === 'ssh_key' ? 'Passphrase saved' : 'Secret enrolled', {
          description: `Stored in the OS keychain for "${name}".`,
        });
      }
      // The typed secret leaves the form as soon as it has been handed over.
      setValue('secret_value', '');
      setValue('ssh_key_passphrase', '');
      // The caller selects the new name, which needs it among the listed profiles.
      if (!edit && onCreated) await refreshed.catch(() => {});
      onClose();
      if (!edit) onCreated?.(name);
    });
  });

  const secretField = register('secret_value');
  const passphraseField = register('ssh_key_passphrase');
  const browse = async () => {
    const picked = await openFileDialog({ title: 'Choose your SSH private key', multiple: false }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) setValue('ssh_key_path', path, { shouldValidate: formState.isSubmitted });
  };

  return (
    <FormDialog
      open={open}
      onClose={onClose}
      busy={busy}
      wide
      testId="auth-profile-dialog"
      title={edit ? 'Edit auth profile' : 'New auth profile'}
      description={
        <>
          The profile is a <em>reference</em> to where the credential lives — the actual secret never enters the inventory file.
        </>
      }
    >
      <form onSubmit={(e) => { e.stopPropagation(); void submit(e); }} noValidate className="dialog-form">
        <div className="dialog-scroll">
          {!edit && (
            <Field id="ap-name" label="Corvane Friendly Name" help="Stable, human-readable identifier. Devices reference it by name." error={errors.name?.message}>
              <input id="ap-name" className="input" placeholder="lab-pw" aria-invalid={Boolean(errors.name)} {...register('name')} />
            </Field>
          )}
          <Field id="ap-username" label="Username" error={errors.username?.message}>
            <input id="ap-username" className="input" placeholder="root" aria-invalid={Boolean(errors.username)} {...register('username')} />
          </Field>
          <Field id="ap-backend" label="Secret backend">
            <select id="ap-backend" className="input" {...register('backend')}>
              {F.BACKENDS.map((b) => (
                <option key={b.value} value={b.value}>
                  {b.label}
                </option>
              ))}
            </select>
            {status?.status === 'needs_install' && <p className="field-warning">⚠ {status.hint}</p>}
          </Field>

          {backend === 'keyring' && (
            <>
              <Field
                id="ap-keyring-key"
                label="OS Keyring Friendly Name"
                help={
                  edit
                    ? 'The name of the entry in your system keychain.'
                    : 'The name of the entry in your system keychain. Leave it blank to use the name shown.'
                }
                error={errors.keyring_key?.message}
              >
                <input
                  id="ap-keyring-key"
                  className="input"
                  placeholder={edit ? 'corvane/lab-pw' : F.keyringKey(watch('name') || 'lab-pw')}
                  aria-invalid={Boolean(errors.keyring_key)}
                  {...register('keyring_key')}
                />
              </Field>
              <Field
                id="ap-secret"
                label="Password Value"
                help="Saved in your system keychain when you save the profile. Corvane never shows it again."
              >
                <input
                  id="ap-secret"
                  type="password"
                  autoComplete="new-password"
                  className="input"
                  data-testid="auth-profile-secret-value"
                  placeholder={edit ? '(leave blank to keep the existing value)' : 'Required to enroll; can fill later'}
                  {...secretField}
                  ref={(el) => {
                    secretField.ref(el);
                    secretRef.current = el;
                  }}
                />
              </Field>
            </>
          )}

          {backend === 'prompt' && (
            <div className="note">
              <p className="font-medium">Nothing is stored</p>
              <p>
                Corvane will ask for the credential each time you connect and keep it only for that connection — no keychain entry, no file. This is the
                backend to use for one-time codes (TOTP, RSA, Duo), PAM/CyberArk account menus, or any device whose policy forbids stored passwords.
              </p>
              <p>Devices using this profile are skipped by “Launch all” — each one needs you present to answer its prompt.</p>
            </div>
          )}

          {backend === 'ssh_agent' && (
            <Field id="ap-fingerprint" label="Public-key fingerprint (optional)" help="Pin to a specific agent key. Leave blank to let the agent pick.">
              <input id="ap-fingerprint" className="input" placeholder="SHA256:..." {...register('ssh_agent_fingerprint')} />
            </Field>
          )}

          {backend === 'op' && (
            <Field id="ap-op" label="1Password reference" error={errors.op_reference?.message}>
              <input id="ap-op" className="input" placeholder="op://Vault/Item/password" aria-invalid={Boolean(errors.op_reference)} {...register('op_reference')} />
            </Field>
          )}

          {backend === 'env' && (
            <Field id="ap-env" label="Environment variable name" help="Headless / CI use. Not recommended for interactive desktop." error={errors.env_var?.message}>
              <input id="ap-env" className="input" placeholder="CORVANE_LAB_PW" aria-invalid={Boolean(errors.env_var)} {...register('env_var')} />
            </Field>
          )}

          {backend === 'ssh_key' && (
            <>
              <Field
                id="ap-key-path"
                label="Private key file"
                help="OpenSSH, PEM, or PuTTY .ppk. The file stays on disk — only its path is saved."
                error={errors.ssh_key_path?.message}
              >
                <div className="field-inline">
                  <input id="ap-key-path" className="input" placeholder="e.g. ~/.ssh/id_ed25519" aria-invalid={Boolean(errors.ssh_key_path)} {...register('ssh_key_path')} />
                  <button type="button" className="button" onClick={() => void browse()}>
                    Browse…
                  </button>
                </div>
              </Field>
              <Field id="ap-passphrase" label="Key passphrase (only if encrypted)" help="Saved to the OS keychain after the profile is created. Never enters the inventory file.">
                <input
                  id="ap-passphrase"
                  type="password"
                  autoComplete="new-password"
                  className="input"
                  placeholder={edit ? '(blank = keep / unencrypted)' : 'Leave blank for an unencrypted key'}
                  {...passphraseField}
                  ref={(el) => {
                    passphraseField.ref(el);
                    if (backend === 'ssh_key') secretRef.current = el;
                  }}
                />
              </Field>
            </>
          )}
        </div>
        <ErrorLine text={error} />
        <div className="dialog-buttons">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>
            {busy ? 'Saving...' : 'Save'}
          </button>
        </div>
      </form>
    </FormDialog>
  );
}

function ProfileRow({
  profile,
  users,
  onEdit,
  onDelete,
}: {
  profile: AuthProfileMeta;
  users: string[];
  onEdit(focusSecret: boolean): void;
  onDelete(): void;
}) {
  const [showUsers, setShowUsers] = useState(false);
  const keyring = profile.backend === 'keyring';
  const enrolled = useQuery(authProfileEnrolledQuery(profile.name, keyring));
  return (
    <li className="profile-row" data-testid={`auth-profile-row-${profile.name}`}>
      <div className="profile-main">
        <div className="profile-line">
          <span className="mono font-medium">{profile.name}</span>
          <span className="badge">{profile.backend}</span>
          {keyring && enrolled.isError && (
            <button
              type="button"
              className="chip chip--warning"
              data-testid={`auth-profile-not-enrolled-${profile.name}`}
              title="Click to set the secret value"
              onClick={() => onEdit(true)}
            >
              Secret not enrolled · Set value
            </button>
          )}
          {users.length > 0 ? (
            <button type="button" className="link-button text-xs" aria-expanded={showUsers} onClick={() => setShowUsers((s) => !s)}>
              Used by {users.length}
            </button>
          ) : (
            <span className="text-xs text-muted">Unused</span>
          )}
        </div>
        <div className="text-xs text-muted">{profile.username}</div>
        {showUsers && <div className="text-xs mono">{users.join(', ')}</div>}
      </div>
      <button type="button" className="icon-button" aria-label={`Edit ${profile.name}`} onClick={() => onEdit(false)}>
        <Pencil size={14} />
      </button>
      <button type="button" className="icon-button" aria-label={`Delete ${profile.name}`} onClick={onDelete}>
        <Trash2 size={14} />
      </button>
    </li>
  );
}

type EditorState = { mode: 'add' } | { mode: 'edit'; profile: AuthProfileMeta; focusSecret: boolean } | null;

function DeleteProfileDialog({ target, users, onClose }: { target: string | null; users: string[]; onClose(): void }) {
  const remove = async () => {
    if (!target) return;
    await cmd.deleteAuthProfile(target);
    notifySuccess(`Auth profile "${target}" deleted`);
    void queryClient.invalidateQueries({ queryKey: queryKeys.authProfiles });
  };
  if (users.length === 0)
    return (
      <ConfirmDeleteDialog
        open={target !== null}
        title={`Delete ${target ?? ''}?`}
        description="The profile will be removed from the inventory. The secret in its backend (keychain entry, agent identity, etc.) is unaffected."
        onConfirm={remove}
        onClose={onClose}
        confirmTestId="auth-profile-delete-confirm"
      />
    );
  const one = users.length === 1;
  return (
    <Modal open={target !== null} role="alertdialog" testId="auth-profile-delete-dialog" onDismiss={onClose}>
      <ModalTitle className="dialog-title">Can't delete {target}</ModalTitle>
      <ModalDescription className="dialog-text">
        {one ? '1 device references this profile:' : `${users.length} devices reference this profile:`}
      </ModalDescription>
      <ul className="id-list">
        {users.map((id) => (
          <li key={id} className="mono">
            {id}
          </li>
        ))}
      </ul>
      <p className="dialog-text">
        {one ? 'Reassign that device to a different profile before deleting.' : 'Reassign those devices to a different profile before deleting.'}
      </p>
      <div className="dialog-buttons">
        <button type="button" className="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}

export function AuthProfileManager() {
  const open = useInterface((s) => s.authProfileManagerOpen);
  const profiles = useQuery({ ...authProfilesQuery, enabled: open });
  const devices = useQuery({ ...devicesQuery, enabled: open });
  const [editor, setEditor] = useState<EditorState>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const usersOf = (name: string) => (devices.data ?? []).filter((d) => d.auth === name).map((d) => d.id);
  const list = profiles.data ?? [];
  const close = () => ui().closeAuthProfileManager();
  const NewButton = () => (
    <button type="button" className="button button--primary" data-testid="auth-profile-add" onClick={() => setEditor({ mode: 'add' })}>
      New profile
    </button>
  );
  return (
    <>
      <FormDialog
        open={open}
        onClose={close}
        wide
        testId="auth-profile-manager"
        title={
          <span className="title-with-icon">
            <KeyRound size={16} aria-hidden /> Auth profiles
          </span>
        }
        description="Profiles are inventory references; the actual secret lives in its backend (OS keychain, SSH agent, 1Password, etc.) and never enters the inventory file."
      >
        <div className="manager-bar">
          <span className="text-sm text-muted">{list.length === 1 ? '1 profile' : `${list.length} profiles`}</span>
          <NewButton />
        </div>
        {profiles.isPending ? (
          <p className="empty-text">Loading profiles...</p>
        ) : list.length === 0 ? (
          <div className="empty-state">
            <KeyRound size={24} aria-hidden />
            <p className="font-medium">No auth profiles yet</p>
            <p className="text-sm text-muted">Create a profile so devices can reference it for SSH credentials.</p>
            <NewButton />
          </div>
        ) : (
          <ul className="profile-list" data-testid="auth-profile-list">
            {list.map((p) => (
              <ProfileRow
                key={p.name}
                profile={p}
                users={usersOf(p.name)}
                onEdit={(focusSecret) => setEditor({ mode: 'edit', profile: p, focusSecret })}
                onDelete={() => setDeleting(p.name)}
              />
            ))}
          </ul>
        )}
      </FormDialog>
      <AuthProfileDialog
        open={editor !== null}
        mode={editor?.mode ?? 'add'}
        existing={editor?.mode === 'edit' ? editor.profile : null}
        focusSecret={editor?.mode === 'edit' && editor.focusSecret}
        onClose={() => setEditor(null)}
      />
      <DeleteProfileDialog target={deleting} users={deleting ? usersOf(deleting) : []} onClose={() => setDeleting(null)} />
    </>
  );
}
