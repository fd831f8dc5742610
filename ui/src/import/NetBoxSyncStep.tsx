// The NetBox step of the import view: pick a NetBox API session, fetch its
// device list, and review new devices, drifted fields and devices NetBox no
// longer lists. Nothing is written until the footer's apply; NetBox itself is
// only read.
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { useQuery } from '@tanstack/react-query';
import { useRef, useState, type Dispatch, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { maskSecretQuery } from '../api/sessionForm';
import { isCertFailure, UntrustedCertificateDialog } from '../api/UntrustedCertificateDialog';
import * as cmd from '../ipc/commands';
import { apiSessionsQuery, authProfilesQuery } from '../ipc/queries';
import { plural, type ImportAction, type ImportState, type NetBoxSyncPreview, type StaleAction } from './importState';

interface ApiSessionRow {
  id: string;
  name: string;
  vendor: string;
  base_url?: string | null;
}

// A fetch that stopped at a certificate the system does not trust: the
// question to put to the user, and how to fetch again once it is trusted.
export interface UntrustedFetch {
  fingerprint: string;
  activeOnly: boolean;
}

// Fetches the preview into the view's state; a failure keeps the preview it
// had. A certificate the system refuses is handed to `onUntrusted` with its
// fingerprint, as an API request's is, rather than left as a transport error.
export async function fetchNetBox(
  dispatch: Dispatch<ImportAction>,
  sessionId: string,
  activeOnly: boolean,
  onUntrusted?: (u: UntrustedFetch) => void,
) {
  dispatch({ type: 'NETBOX_FETCH_START' });
  try {
    const preview = (await cmd.previewNetboxSync(sessionId, activeOnly)) as NetBoxSyncPreview;
    dispatch({ type: 'NETBOX_FETCH_OK', preview });
  } catch (e) {
    const message = errorText(e);
    if (onUntrusted && isCertFailure(message)) {
      let fp: unknown = null;
      try {
        fp = await cmd.apiPendingCert(sessionId);
      } catch {
        fp = null;
      }
      if (typeof fp === 'string' && fp !== '') {
        dispatch({
          type: 'NETBOX_FETCH_ERR',
          message: 'This NetBox presented a certificate your system doesn’t trust. Check its fingerprint, then trust it to fetch.',
        });
        onUntrusted({ fingerprint: fp, activeOnly });
        return;
      }
    }
    dispatch({ type: 'NETBOX_FETCH_ERR', message });
  }
}

type Tab = 'new' | 'changed' | 'stale';

export function NetBoxSyncStep({
  state,
  dispatch,
  review,
}: {
  state: ImportState;
  dispatch: Dispatch<ImportAction>;
  review: ReactNode;
}) {
  const nb = state.netbox;
  const sessions = ((useQuery(apiSessionsQuery).data ?? []) as ApiSessionRow[]).filter((s) => s.vendor === 'netbox');
  const profiles = useQuery(authProfilesQuery).data ?? [];
  const [tab, setTab] = useState<Tab>('new');
  const [showSkipped, setShowSkipped] = useState(false);
  const [untrusted, setUntrusted] = useState<UntrustedFetch | null>(null);
  const [trusting, setTrusting] = useState(false);
  const fetchFrom = (activeOnly: boolean) => {
    if (nb.sessionId) void fetchNetBox(dispatch, nb.sessionId, activeOnly, setUntrusted);
  };
  const trust = async () => {
    if (!untrusted || !nb.sessionId) return;
    setTrusting(true);
    try {
      await cmd.apiTrustCert(nb.sessionId, untrusted.fingerprint);
    } catch (e) {
      setUntrusted(null);
      dispatch({ type: 'NETBOX_FETCH_ERR', message: errorText(e) });
      return;
    } finally {
      setTrusting(false);
    }
    const again = untrusted.activeOnly;
    setUntrusted(null);
    fetchFrom(again);
  };
  const chosen = sessions.find((s) => s.id === nb.sessionId);
  const trustDialog = (
    <UntrustedCertificateDialog
      fingerprint={untrusted?.fingerprint ?? null}
      subject={chosen ? `NetBox at ${chosen.base_url ? maskSecretQuery(chosen.base_url) : chosen.name}` : 'This NetBox'}
      trusting={trusting}
      onCancel={() => setUntrusted(null)}
      onTrust={() => void trust()}
    />
  );
  const fetchError = nb.fetchError !== null && (
    <div className="import-parse-error" role="alert" data-testid="netbox-fetch-error">
      {nb.fetchError}
    </div>
  );

  if (!nb.preview) {
    const disabled = !nb.sessionId || nb.fetching;
    return (
      <div className="import-source netbox-step">
        <h2 className="import-heading">Sync from NetBox</h2>
        <p className="text-muted">
          Pulls the device list from your NetBox and diffs it against this inventory: new devices to import, drifted fields to accept, and
          stale entries to review. Nothing is written until you commit, and NetBox is never written at all.
        </p>
        {sessions.length === 0 ? (
          <p className="text-muted" data-testid="netbox-no-session">
            No NetBox API session yet. Add one in the APIs rail (New API controller → Vendor: NetBox), then come back here.
          </p>
        ) : (
          <>
            <label className="field-label" htmlFor="netbox-session-select">
              NetBox session
            </label>
            <select
              id="netbox-session-select"
              className="input import-select"
              value={nb.sessionId ?? ''}
              onChange={(e) => dispatch({ type: 'NETBOX_SET_SESSION', sessionId: e.target.value || null })}
            >
              <option value="" disabled>
                Pick the NetBox controller
              </option>
              {sessions.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name} · {s.base_url || s.id}
                </option>
              ))}
            </select>
            <div className="netbox-fetch-buttons">
              <button
                type="button"
                className="button button--primary"
                data-testid="netbox-fetch"
                disabled={disabled}
                onClick={() => fetchFrom(true)}
              >
                Fetch active devices
              </button>
              <button
                type="button"
                className="button"
                data-testid="netbox-fetch-all"
                disabled={disabled}
                onClick={() => fetchFrom(false)}
              >
                Fetch all statuses
              </button>
            </div>
            {nb.fetching && <p className="text-muted">Fetching from NetBox…</p>}
          </>
        )}
        {fetchError}
        {trustDialog}
      </div>
    );
  }

  const p = nb.preview;
  const deleting = Object.values(nb.staleActions).filter((a) => a === 'delete').length;
  const tabs: { id: Tab; label: string }[] = [
    { id: 'new', label: `New (${p.new.length})` },
    { id: 'changed', label: `Changed (${p.changed.length})` },
    { id: 'stale', label: `Stale (${p.stale.length})${deleting > 0 ? ` · ${deleting} to delete` : ''}` },
  ];
  return (
    <div className="netbox-step">
      <div className="import-counts" data-testid="netbox-summary">
        <span>
          Fetched {p.fetched} from NetBox: {p.new.length} new, {p.changed.length} changed, {p.stale.length} stale, {p.unchanged} unchanged
        </span>
        {p.skipped.length > 0 && (
          <button type="button" className="link-button" onClick={() => setShowSkipped((v) => !v)}>
            {p.skipped.length} not importable
          </button>
        )}
        <button
          type="button"
          className="button"
          data-testid="netbox-refetch"
          disabled={nb.fetching || !nb.sessionId}
          onClick={() => fetchFrom(true)}
        >
          {nb.fetching ? 'Fetching…' : 'Re-fetch'}
        </button>
      </div>
      {showSkipped && (
        <ul className="import-notes" aria-label="Not importable">
          {p.skipped.map((t, i) => (
            <li key={i}>{t}</li>
          ))}
        </ul>
      )}
      {fetchError}
      <div className="netbox-tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={`netbox-tab${tab === t.id ? ' netbox-tab--active' : ''}`}
            data-testid={`netbox-tab-${t.id}`}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="netbox-panel" role="tabpanel">
        {tab === 'new' &&
          (p.new.length === 0 ? (
            <p className="text-muted">Nothing new: every NetBox device is already in this inventory.</p>
          ) : (
            <>
              <div className="import-batch-bar">
                <label htmlFor="netbox-default-auth">Auth profile for imported devices</label>
                <select
                  id="netbox-default-auth"
                  className="input import-select"
                  value={nb.defaultAuth}
                  onChange={(e) => dispatch({ type: 'NETBOX_SEED_AUTH', profileName: e.target.value })}
                >
                  <option value="">Pick per row…</option>
                  {profiles.map((pr) => (
                    <option key={pr.name} value={pr.name}>
                      {pr.name} ({pr.username})
                    </option>
                  ))}
                </select>
                <span className="text-muted">NetBox holds no device credentials, so pick which saved profile these use.</span>
              </div>
              {review}
            </>
          ))}
        {tab === 'changed' &&
          (p.changed.length === 0 ? (
            <p className="text-muted">No drift: every matched device agrees with NetBox.</p>
          ) : (
            <ul className="netbox-cards">
              {p.changed.map((c) => (
                <li key={c.device_id} className="netbox-card" data-testid={`netbox-changed-${c.device_id}`}>
                  <strong>{c.device_id}</strong>
                  {c.refused && (
                    <span className="import-status-refused" data-testid={`netbox-refused-${c.device_id}`} title={c.refused}>
                      can’t apply as a whole: {c.refused}
                    </span>
                  )}
                  {c.changes.map((f) => (
                    <label key={f.field} className="netbox-change">
                      <input
                        type="checkbox"
                        data-testid={`netbox-change-${c.device_id}-${f.field}`}
                        checked={nb.changeAccepts[c.device_id]?.[f.field] ?? false}
                        onChange={() => dispatch({ type: 'NETBOX_TOGGLE_CHANGE', deviceId: c.device_id, field: f.field })}
                      />
                      <span className="netbox-field">{f.field}</span>
                      <s className="text-muted">{f.current === '' ? '(none)' : f.current}</s>
                      <span aria-hidden>→</span>
                      <span>{f.incoming}</span>
                    </label>
                  ))}
                </li>
              ))}
            </ul>
          ))}
        {tab === 'stale' &&
          (p.stale.length === 0 ? (
            <p className="text-muted">Nothing stale: every synced device still exists in NetBox.</p>
          ) : (
            <>
              <p className="text-muted">
                These devices carry a NetBox link that no longer matches anything in the pull. Keep leaves them untouched, Unlink clears the
                NetBox link, Delete removes the device from this inventory (confirmed before commit).
              </p>
              <ul className="netbox-cards">
                {p.stale.map((d) => {
                  const chosen = nb.staleActions[d.device_id] ?? 'keep';
                  const actions: [StaleAction, string][] = [
                    ['keep', 'Keep'],
                    ['unlink', 'Unlink'],
                    ['delete', 'Delete'],
                  ];
                  return (
                    <li key={d.device_id} className="netbox-card" data-testid={`netbox-stale-${d.device_id}`}>
                      <strong>{d.device_id}</strong>
                      <span className="text-muted">
                        {d.host} · NetBox id {d.netbox_id}
                      </span>
                      <span className="netbox-stale-actions">
                        {actions.map(([action, label]) => (
                          <button
                            key={action}
                            type="button"
                            aria-pressed={chosen === action}
                            className={`button${chosen === action ? (action === 'delete' ? ' button--destructive' : ' button--primary') : ''}`}
                            data-testid={`netbox-stale-${d.device_id}-${action}`}
                            onClick={() => dispatch({ type: 'NETBOX_SET_STALE', deviceId: d.device_id, action })}
                          >
                            {label}
                          </button>
                        ))}
                      </span>
                    </li>
                  );
                })}
              </ul>
            </>
          ))}
      </div>
      {trustDialog}
    </div>
  );
}

// Asked before an apply that deletes devices; nothing is sent until confirmed.
export function ConfirmNetBoxDeletes({
  ids,
  open,
  onConfirm,
  onClose,
}: {
  ids: string[];
  open: boolean;
  onConfirm(): void;
  onClose(): void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const n = ids.length;
  return (
    <AlertDialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="dialog-overlay" />
        <AlertDialog.Content
          className="dialog"
          data-testid="netbox-delete-dialog"
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            cancel.current?.focus();
          }}
        >
          <AlertDialog.Title className="dialog-title">
            Delete {n} {plural(n, 'device', 'devices')} from the inventory?
          </AlertDialog.Title>
          <AlertDialog.Description className="dialog-text">
            These devices are marked Delete in the Stale tab: {ids.join(', ')}. This removes them from Corvane only; NetBox is never written,
            and saved credentials in your keychain are untouched.
          </AlertDialog.Description>
          <div className="dialog-buttons">
            <button ref={cancel} type="button" className="button" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="button button--destructive" data-testid="netbox-confirm-deletes" onClick={onConfirm}>
              Delete and apply
            </button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
