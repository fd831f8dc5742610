// The import wizard: pick a source file, map the logins it needs to auth
// profiles, review the proposed devices, and add them in one all-or-nothing
// import. It replaces the workspace while the store's importOpen is set; its
// state lives here and is dropped when it closes, so closing writes nothing.
// NetBox sync is a step of its own, opened from the source step.
import { useQuery } from '@tanstack/react-query';
import { useVirtualizer } from '@tanstack/react-virtual';
import { FileInput, X } from 'lucide-react';
import { useEffect, useMemo, useReducer, useRef, useState, type Dispatch } from 'react';
import { errorText } from '../bridge/errors';
import { openFileDialog } from '../bridge/plugins';
import { AuthProfileDialog } from '../devices/AuthProfiles';
import { GroupPicker, VendorPicker } from '../devices/pickers';
import * as cmd from '../ipc/commands';
import { authProfilesQuery, devicesQuery, groupsQuery, queryKeys, sshKeyProbeQuery } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { AuthProfileInput, AuthProfileMeta } from '../ipc/types';
import { notifyError, notifyFailedWith, notifyInfo, notifySuccess } from '../notify/toast';
import { ui } from '../store';
import './import.css';
import { ConfirmNetBoxDeletes, NetBoxSyncStep } from './NetBoxSyncStep';
import {
  IMPORT_SOURCES,
  buildNetBoxPayload,
  STEP_LABELS,
  identityReadiness,
  importReducer,
  initialImportState,
  isValidRow,
  planCommit,
  plural,
  profileNameFor,
  validateImportRows,
  type ImportAction,
  type ImportIdentityMeta,
  type ImportPreview,
  type ImportSourceChoice,
  type ImportState,
  type KeyVerdict,
} from './importState';

type Dispatcher = Dispatch<ImportAction>;

const refetchInventory = () =>
  Promise.all([
    queryClient.invalidateQueries({ queryKey: queryKeys.devices }),
    queryClient.invalidateQueries({ queryKey: queryKeys.groups }),
    queryClient.invalidateQueries({ queryKey: queryKeys.authProfiles }),
  ]);

export function ImportView() {
  const [state, dispatch] = useReducer(importReducer, undefined, initialImportState);
  // Typed passphrases stay in this view only, as typed, until they are enrolled.
  const [passphrases, setPassphrases] = useState<Record<string, string>>({});
  const devices = useQuery(devicesQuery).data ?? [];
  const existingIds = useMemo(() => new Set(devices.map((d) => d.id)), [devices]);
  const errors = useMemo(() => validateImportRows(state.rows, existingIds), [state.rows, existingIds]);
  const validCount = state.rows.filter((r) => isValidRow(r, errors)).length;
  const netboxPlan = useMemo(
    () => buildNetBoxPayload(state.rows, errors, state.netbox, devices),
    [state.rows, errors, state.netbox, devices],
  );
  const [confirmDeletes, setConfirmDeletes] = useState(false);

  const applyNetBox = async () => {
    setConfirmDeletes(false);
    const { payload } = netboxPlan;
    dispatch({ type: 'COMMIT_START' });
    try {
      const r = (await cmd.applyNetboxSync(payload)) as { added: number; updated: number; deleted: number };
      notifySuccess(`NetBox sync applied — ${r.added} added, ${r.updated} updated, ${r.deleted} deleted`);
      void refetchInventory();
      ui().expandGroups(payload.adds.flatMap((d) => (d.group ? [d.group] : [])));
      if (payload.adds[0]) ui().setActiveDeviceId(payload.adds[0].id);
      ui().closeImport();
    } catch (e) {
      dispatch({ type: 'COMMIT_ERR', message: errorText(e) });
      notifyError(`NetBox sync failed: ${errorText(e)}`);
    }
  };
  const commitNetBox = () => {
    if (netboxPlan.payload.deletes.length > 0) setConfirmDeletes(true);
    else void applyNetBox();
  };

  const commit = async () => {
    dispatch({ type: 'COMMIT_START' });
    const plan = planCommit(state.rows, errors, devices);
    try {
      const r = (await cmd.importConnections(plan.devices)) as { added?: number } | null;
      const added = r?.added ?? plan.devices.length;
      notifySuccess(`Imported ${added} ${plural(added, 'device', 'devices')}`);
      if (plan.unresolved > 0) {
        notifyInfo(
          plan.unresolved === 1
            ? '1 jump-host reference couldn’t be matched unambiguously to an imported or existing device and was left unset'
            : `${plan.unresolved} jump-host references couldn’t be matched unambiguously to an imported or existing device and were left unset`,
        );
      }
      void refetchInventory();
      ui().expandGroups(plan.devices.flatMap((d) => (d.group ? [d.group] : [])));
      if (plan.devices[0]) ui().setActiveDeviceId(plan.devices[0].id);
      ui().closeImport();
    } catch (e) {
      dispatch({ type: 'COMMIT_ERR', message: errorText(e) });
      notifyFailedWith('Import failed', e);
    }
  };

  return (
    <section className="import-view" aria-label="Import connections">
      <header className="import-header">
        <FileInput size={16} aria-hidden />
        <h1 className="import-title">Import connections</h1>
        <span className="import-step" data-testid="import-step">
          {STEP_LABELS[state.step]}
        </span>
        <button type="button" className="icon-button import-close" aria-label="Cancel import" title="Cancel" onClick={() => ui().closeImport()}>
          <X size={16} aria-hidden />
        </button>
      </header>
      <div className="import-body">
        {state.step === 'source' && <ImportSourceStep state={state} dispatch={dispatch} />}
        {state.step === 'credentials' && (
          <CredentialMappingStep state={state} dispatch={dispatch} passphrases={passphrases} setPassphrases={setPassphrases} />
        )}
        {state.step === 'preview' && <ImportReviewStep state={state} dispatch={dispatch} errors={errors} existingIds={existingIds} />}
        {state.step === 'netbox' && (
          <NetBoxSyncStep
            state={state}
            dispatch={dispatch}
            review={<ImportReviewStep state={state} dispatch={dispatch} errors={errors} existingIds={existingIds} />}
          />
        )}
      </div>
      {state.commitError !== null && (
        <div className="import-commit-error" role="alert">
          Import failed — nothing was written. {state.commitError}
        </div>
      )}
      {state.step !== 'source' && (
        <footer className="import-footer">
          <button
            type="button"
            className="button"
            onClick={() => dispatch({ type: 'GOTO', step: state.step === 'preview' ? 'credentials' : 'source' })}
            disabled={state.committing}
          >
            Back
          </button>
          {state.step === 'credentials' && (
            <button type="button" className="button button--primary" onClick={() => dispatch({ type: 'SEED_AUTH_DEFAULTS' })}>
              Continue to review
            </button>
          )}
          {state.step === 'preview' && (
            <button
              type="button"
              className="button button--primary"
              data-testid="import-commit"
              disabled={validCount === 0 || state.committing}
              onClick={() => void commit()}
            >
              {state.committing ? 'Importing…' : `Import ${validCount}`}
            </button>
          )}
          {state.step === 'netbox' && (
            <button
              type="button"
              className="button button--primary"
              data-testid="netbox-commit"
              disabled={netboxPlan.count === 0 || state.committing || state.netbox.fetching}
              onClick={commitNetBox}
            >
              {state.committing ? 'Applying…' : `Apply ${netboxPlan.count} ${plural(netboxPlan.count, 'change', 'changes')}`}
            </button>
          )}
        </footer>
      )}
      <ConfirmNetBoxDeletes
        ids={netboxPlan.payload.deletes}
        open={confirmDeletes}
        onConfirm={() => void applyNetBox()}
        onClose={() => setConfirmDeletes(false)}
      />
    </section>
  );
}

// ---- source ----

function ImportSourceStep({ state, dispatch }: { state: ImportState; dispatch: Dispatcher }) {
  const choose = async (source: ImportSourceChoice) => {
    let picked: string | string[] | null;
    try {
      picked = await openFileDialog({
        title: `Choose your ${source.label} file`,
        multiple: false,
        filters: source.extensions.length
          ? [
              { name: source.label, extensions: source.extensions },
              { name: 'All files', extensions: ['*'] },
            ]
          : undefined,
      });
    } catch (e) {
      dispatch({ type: 'PARSE_ERR', message: errorText(e) });
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    dispatch({ type: 'PARSE_START', format: source.value, path });
    try {
      const preview = (await cmd.previewImport(source.value, path)) as ImportPreview;
      if (!preview.rows.length) dispatch({ type: 'PARSE_ERR', message: 'No connections were found in that file.' });
      else dispatch({ type: 'PARSE_OK', rows: preview.rows, identities: preview.identities, warnings: preview.warnings });
    } catch (e) {
      dispatch({ type: 'PARSE_ERR', message: errorText(e) });
    }
  };
  return (
    <div className="import-source">
      <h2 className="import-heading">Import connections</h2>
      <p className="text-muted">
        Pick where your saved sessions come from. Corvane reads host, port, username, folder, and key-file paths — never your stored
        passwords.
      </p>
      <div className="import-source-list">
        {IMPORT_SOURCES.map((s) => (
          <button
            key={s.value}
            type="button"
            className="import-source-button"
            data-testid={`import-source-${s.value}`}
            disabled={state.parsing}
            onClick={() => void choose(s)}
          >
            <span className="import-source-label">{s.label}</span>
            <span className="text-muted">{s.hint}</span>
          </button>
        ))}
      </div>
      <div className="import-divider" role="separator" aria-label="Or sync from a live source">
        <span>Or sync from a live source</span>
      </div>
      <button type="button" className="import-source-button" data-testid="import-source-netbox" disabled={state.parsing} onClick={() => dispatch({ type: 'NETBOX_OPEN' })}>
        <span className="import-source-label">NetBox</span>
        <span className="text-muted">
          Diff a NetBox instance against this inventory: import new devices, accept drift, review stale ones
        </span>
      </button>
      {state.parsing && <p className="text-muted">Reading and analyzing…</p>}
      {state.parseError !== null && (
        <div className="import-parse-error" role="alert">
          {state.parseError}
        </div>
      )}
    </div>
  );
}

// ---- credentials ----

interface ProbeRow {
  path: string;
  verdict: KeyVerdict;
}

function CredentialMappingStep({
  state,
  dispatch,
  passphrases,
  setPassphrases,
}: {
  state: ImportState;
  dispatch: Dispatcher;
  passphrases: Record<string, string>;
  setPassphrases(f: (p: Record<string, string>) => Record<string, string>): void;
}) {
  const profiles = useQuery(authProfilesQuery).data ?? [];
  const keyPaths = useMemo(
    () =>
      [...new Set(state.identities.filter((i) => i.suggested_backend === 'ssh_key' && i.key_path).map((i) => i.key_path!))].sort(),
    [state.identities],
  );
  const probe = useQuery({ ...sshKeyProbeQuery(keyPaths), retry: false });
  const verdicts = useMemo(() => {
    const m = new Map<string, KeyVerdict>();
    for (const p of (probe.data ?? []) as ProbeRow[]) if (p?.verdict) m.set(p.path, p.verdict);
    return m;
  }, [probe.data]);
  const [creating, setCreating] = useState(false);
  const [editorFor, setEditorFor] = useState<ImportIdentityMeta | null>(null);

  // Logins that already have a profile of the same username are mapped to it.
  useEffect(() => {
    for (const i of state.identities) {
      if (state.credentialChoices[i.key]) continue;
      const match = profiles.find((p) => p.username === i.login);
      if (match) dispatch({ type: 'SET_CREDENTIAL', identityKey: i.key, profileName: match.name });
    }
  }, [profiles, state.identities]);

  const readiness = (i: ImportIdentityMeta) =>
    identityReadiness(i, Boolean(state.credentialChoices[i.key]), i.key_path ? verdicts.get(i.key_path) : undefined, passphrases[i.key]);
  const ready = state.identities.filter((i) => readiness(i) === 'ready');
  const waiting = state.identities.filter((i) => readiness(i) === 'needs-passphrase');

  const createKeyProfiles = async () => {
    setCreating(true);
    try {
      const taken = new Set(profiles.map((p) => p.name));
      const failures: string[] = [];
      let created = 0;
      for (const i of ready) {
        const name = profileNameFor(i.login, taken);
        const encrypted = i.key_path ? verdicts.get(i.key_path)?.status === 'encrypted' : false;
        const secret: AuthProfileInput['secret'] =
          i.suggested_backend === 'ssh_agent'
            ? { backend: 'ssh_agent', public_key_fingerprint: null }
            : {
                backend: 'ssh_key',
                path: i.key_path,
                passphrase: encrypted ? { backend: 'keyring', key: `corvane/${name}-passphrase` } : null,
              };
        try {
          await cmd.addAuthProfile(name, { username: i.login, secret });
          const typed = passphrases[i.key];
          // Enrolled exactly as typed: a passphrase may end in a space.
          if (encrypted && typed && typed.trim()) await cmd.enrollSecret(name, typed);
          dispatch({ type: 'SET_CREDENTIAL', identityKey: i.key, profileName: name });
          setPassphrases((p) => {
            const { [i.key]: _dropped, ...rest } = p;
            return rest;
          });
          created += 1;
        } catch (e) {
          failures.push(`${i.login}: ${errorText(e)}`);
        }
      }
      await queryClient.invalidateQueries({ queryKey: queryKeys.authProfiles });
      if (created > 0) notifySuccess(`Created ${created} key ${plural(created, 'profile', 'profiles')}`);
      if (failures.length > 0)
        notifyError(`${failures.length} ${plural(failures.length, 'profile', 'profiles')} couldn't be created`, {
          description: failures.join(' · '),
        });
    } catch (e) {
      notifyFailedWith("Couldn't create profiles", e);
    } finally {
      setCreating(false);
    }
  };

  const logins = state.identities.length;
  const connections = state.rows.length;
  return (
    <div className="import-credentials">
      <h2 className="import-heading">Map credentials</h2>
      <p className="text-muted">
        {logins} distinct {plural(logins, 'login', 'logins')} across {connections} connections. Key- and agent-based logins can be created for
        you in one click; point password logins at a profile (reuse one, or create a new one — you enter the secret once and it goes straight
        to your OS keychain).
      </p>
      {probe.isError && <p className="text-muted">Couldn't check your key files — you can still create profiles manually with “+ New”.</p>}
      {(ready.length > 0 || waiting.length > 0) && (
        <div className="import-batch-bar">
          <span>
            {ready.length > 0
              ? `${ready.length} key / agent ${plural(ready.length, 'login is', 'logins are')} ready to create automatically.`
              : 'Enter the passphrases below to create your encrypted-key profiles.'}
            {waiting.length > 0 &&
              ` ${waiting.length} encrypted ${plural(waiting.length, 'key needs', 'keys need')} a passphrase below.`}
          </span>
          <button
            type="button"
            className="button button--primary"
            data-testid="cred-batch-create"
            disabled={creating || ready.length === 0}
            onClick={() => void createKeyProfiles()}
          >
            {creating ? 'Creating…' : `Create ${ready.length} key ${plural(ready.length, 'profile', 'profiles')}`}
          </button>
        </div>
      )}
      <ul className="import-identities">
        {state.identities.map((i) => {
          const verdict = i.key_path ? verdicts.get(i.key_path) : undefined;
          const chosen = state.credentialChoices[i.key] ?? '';
          return (
            <li key={i.key} className="import-identity" data-testid={`cred-row-${i.key}`}>
              <div className="import-identity-head">
                <span className="mono">{i.login}</span>
                <span className="text-muted">
                  {i.count} {plural(i.count, 'device', 'devices')}
                </span>
                <IdentityBadge identity={i} verdict={verdict} probing={probe.isFetching} probeFailed={probe.isError} />
              </div>
              <p className="text-muted import-identity-desc">{describeIdentity(i)}</p>
              <div className="import-identity-controls">
                <ProfileSelect
                  testId={`cred-select-${i.key}`}
                  value={chosen}
                  profiles={profiles}
                  placeholder="Reuse existing profile…"
                  onChange={(name) => dispatch({ type: 'SET_CREDENTIAL', identityKey: i.key, profileName: name })}
                />
                <button type="button" className="button" onClick={() => setEditorFor(i)}>
                  + New
                </button>
              </div>
              {profiles.length === 0 && <p className="text-muted">No profiles yet — create one with “+ New”.</p>}
              {!chosen && verdict?.status === 'encrypted' && (
                <div className="import-passphrase">
                  <input
                    type="password"
                    className="input"
                    placeholder="Key passphrase"
                    aria-label={`Key passphrase for ${i.login}`}
                    data-testid={`cred-passphrase-${i.key}`}
                    autoComplete="off"
                    value={passphrases[i.key] ?? ''}
                    onChange={(e) => {
                      const value = e.target.value;
                      setPassphrases((p) => ({ ...p, [i.key]: value }));
                    }}
                  />
                  <span className="text-muted">Encrypted key — saved to your OS keychain, never the inventory file.</span>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <AuthProfileDialog
        open={editorFor !== null}
        mode="add"
        suggestion={editorFor ? { backend: editorFor.suggested_backend, ssh_key_path: editorFor.key_path, username: editorFor.login } : null}
        focusSecret
        onClose={() => setEditorFor(null)}
        onCreated={(name) => {
          if (editorFor) dispatch({ type: 'SET_CREDENTIAL', identityKey: editorFor.key, profileName: name });
        }}
      />
    </div>
  );
}

function describeIdentity(i: ImportIdentityMeta): string {
  if (i.suggested_backend === 'ssh_key') return i.key_path ? `SSH key — ${i.key_path}` : 'SSH key';
  if (i.suggested_backend === 'ssh_agent') return 'Public-key / SSH agent — no secret to enter';
  return "Password — you'll enroll it once";
}

function IdentityBadge({
  identity,
  verdict,
  probing,
  probeFailed,
}: {
  identity: ImportIdentityMeta;
  verdict: KeyVerdict | undefined;
  probing: boolean;
  probeFailed: boolean;
}) {
  if (identity.suggested_backend === 'ssh_agent') return <span className="import-badge">agent</span>;
  if (identity.suggested_backend !== 'ssh_key' || !identity.key_path || probeFailed) return null;
  if (!verdict) return probing ? <span className="import-badge">checking…</span> : null;
  switch (verdict.status) {
    case 'unencrypted':
      return <span className="import-badge import-badge--ok">key ready</span>;
    case 'encrypted':
      return <span className="import-badge">encrypted</span>;
    case 'unparseable':
      return (
        <span className="import-badge import-badge--bad" title={verdict.hint}>
          can’t read key
        </span>
      );
    case 'unreadable':
      return (
        <span className="import-badge import-badge--bad" title={verdict.detail}>
          not on this machine
        </span>
      );
  }
}

function ProfileSelect({
  value,
  profiles,
  placeholder,
  onChange,
  testId,
  label,
}: {
  value: string;
  profiles: AuthProfileMeta[];
  placeholder: string;
  onChange(name: string): void;
  testId?: string;
  label?: string;
}) {
  return (
    <select className="input import-select" data-testid={testId} aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{placeholder}</option>
      {profiles.map((p) => (
        <option key={p.name} value={p.name}>
          {p.name} ({p.username}, {p.backend})
        </option>
      ))}
    </select>
  );
}

// ---- review ----

const ROW_HEIGHT = 40;

function ImportReviewStep({
  state,
  dispatch,
  errors,
  existingIds,
}: {
  state: ImportState;
  dispatch: Dispatcher;
  errors: Map<string, string[]>;
  existingIds: Set<string>;
}) {
  const profiles = useQuery(authProfilesQuery).data ?? [];
  const storedGroups = useQuery(groupsQuery).data ?? [];
  const devices = useQuery(devicesQuery).data ?? [];
  const groups = useMemo(
    () => [...new Set([...storedGroups, ...devices.flatMap((d) => (d.group ? [d.group] : []))])].sort(),
    [storedGroups, devices],
  );
  const [showNotes, setShowNotes] = useState(false);
  const scroller = useRef<HTMLDivElement | null>(null);
  const virtualizer = useVirtualizer({
    count: state.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });

  const included = state.rows.filter((r) => r.include).length;
  const conflicts = state.rows.filter((r) => existingIds.has(r.id)).length;
  const withErrors = state.rows.filter((r) => r.include && (errors.get(r.key)?.length ?? 0) > 0).length;
  const allSelected = state.rows.length > 0 && state.selected.size === state.rows.length;
  const selectedCount = state.selected.size;

  return (
    <div className="import-review">
      <div className="import-counts" data-testid="import-counts">
        <span>{included} to import</span>
        {conflicts > 0 && <span>{conflicts} name conflict(s) skipped</span>}
        {withErrors > 0 && <span className="import-count-errors">{withErrors} with errors</span>}
        {state.warnings.length > 0 && (
          <button type="button" className="link-button" onClick={() => setShowNotes((v) => !v)}>
            {state.warnings.length} note(s)
          </button>
        )}
      </div>
      {showNotes && (
        <ul className="import-notes" aria-label="Import notes">
          {state.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      {selectedCount > 0 && (
        <div className="import-bulk-bar" data-testid="import-bulk-bar">
          <span>{selectedCount} selected</span>
          <span aria-hidden>·</span>
          <span>Set</span>
          <VendorPicker value="" onChange={(v) => dispatch({ type: 'BULK_SET', field: 'vendor', value: v })} />
          <GroupPicker value="" groups={groups} onChange={(v) => dispatch({ type: 'BULK_SET', field: 'group', value: v })} />
          <ProfileSelect
            value=""
            profiles={profiles}
            placeholder="Auth profile…"
            label="Auth profile for the selected rows"
            onChange={(v) => v && dispatch({ type: 'BULK_SET', field: 'auth', value: v })}
          />
          <span aria-hidden>·</span>
          <button type="button" className="button" onClick={() => dispatch({ type: 'BULK_INCLUDE', include: true })}>
            Include
          </button>
          <button type="button" className="button" onClick={() => dispatch({ type: 'BULK_INCLUDE', include: false })}>
            Exclude
          </button>
          <button type="button" className="link-button" onClick={() => dispatch({ type: 'CLEAR_SELECT' })}>
            Clear selection
          </button>
        </div>
      )}
      <div className="import-table" role="table" aria-label="Connections to import" aria-rowcount={state.rows.length + 1}>
        <div className="import-table-scroll" ref={scroller}>
          <div className="import-row import-row--head" role="row">
            <span role="columnheader" title="Include in import">
              ✓
            </span>
            <span role="columnheader">
              <input
                type="checkbox"
                aria-label="Select all rows"
                checked={allSelected}
                onChange={(e) =>
                  dispatch(e.target.checked ? { type: 'SELECT_KEYS', keys: state.rows.map((r) => r.key) } : { type: 'CLEAR_SELECT' })
                }
              />
            </span>
            <span role="columnheader">Name</span>
            <span role="columnheader">Host</span>
            <span role="columnheader">Port</span>
            <span role="columnheader">Vendor</span>
            <span role="columnheader">Group</span>
            <span role="columnheader">Auth</span>
            <span role="columnheader">Status</span>
          </div>
          <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
            {virtualizer.getVirtualItems().map((item) => {
              const r = state.rows[item.index];
              const rowErrors = errors.get(r.key) ?? [];
              const exists = existingIds.has(r.id);
              const patch = (p: Partial<typeof r>) => dispatch({ type: 'PATCH_ROW', key: r.key, patch: p });
              return (
                <div
                  key={r.key}
                  role="row"
                  aria-rowindex={item.index + 2}
                  data-testid={`import-row-${r.key}`}
                  className={`import-row${r.include ? '' : ' import-row--excluded'}${r.include && exists ? ' import-row--conflict' : ''}`}
                  style={{ position: 'absolute', top: 0, left: 0, right: 0, height: ROW_HEIGHT, transform: `translateY(${item.start}px)` }}
                >
                  <span role="cell">
                    <input type="checkbox" aria-label={`Include ${r.id}`} checked={r.include} onChange={() => dispatch({ type: 'TOGGLE_INCLUDE', key: r.key })} />
                  </span>
                  <span role="cell">
                    <input
                      type="checkbox"
                      aria-label={`Select ${r.id}`}
                      checked={state.selected.has(r.key)}
                      onChange={() => dispatch({ type: 'TOGGLE_SELECT', key: r.key })}
                    />
                  </span>
                  <span role="cell">
                    <input className="input" aria-label={`Name for ${r.host}`} value={r.id} onChange={(e) => patch({ id: e.target.value })} />
                  </span>
                  <span role="cell">
                    <input className="input" aria-label={`Host for ${r.id}`} value={r.host} onChange={(e) => patch({ host: e.target.value })} />
                  </span>
                  <span role="cell">
                    <input
                      className="input input--port"
                      type="number"
                      aria-label={`Port for ${r.id}`}
                      value={Number.isNaN(r.port) ? '' : r.port}
                      onChange={(e) => patch({ port: e.target.value === '' ? NaN : Number(e.target.value) })}
                    />
                  </span>
                  <span role="cell">
                    <VendorPicker value={r.vendor} onChange={(v) => patch({ vendor: v })} />
                  </span>
                  <span role="cell">
                    <GroupPicker value={r.group} groups={groups} onChange={(v) => patch({ group: v })} />
                  </span>
                  <span role="cell">
                    <ProfileSelect value={r.auth} profiles={profiles} placeholder="Auth…" label={`Auth profile for ${r.id}`} onChange={(v) => patch({ auth: v })} />
                  </span>
                  <span role="cell" className="import-status" data-testid={`import-status-${r.key}`}>
                    {!r.include && r.refused ? (
                      <span className="import-status-refused" title={r.refused}>
                        can’t import: {r.refused}
                      </span>
                    ) : !r.include ? (
                      <span className="text-muted">skipped</span>
                    ) : rowErrors.length > 0 ? (
                      <span className="import-status-errors" title={rowErrors.join('\n')} aria-label={rowErrors.join('\n')}>
                        ● {rowErrors.length}
                      </span>
                    ) : exists ? (
                      'exists'
                    ) : (
                      'ok'
                    )}
                  </span>
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}
