// The Policies tab: the user's policy folder (read at the next launch), the
// vendors loaded and what the loader flagged.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import * as cmd from '../ipc/commands';
import { policySettingsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyFailure, notifySuccess } from '../notify/toast';
import { LoadFailure, SettingRow, useOneAtATime } from './SettingsParts';

export function PoliciesTab() {
  const settings = useQuery({ ...policySettingsQuery, refetchOnMount: 'always' });
  const s = settings.data;
  const [dir, setDir] = useState('');
  const { busy, run } = useOneAtATime();
  // Refilled whenever the settings arrive, so the field shows what is saved.
  useEffect(() => {
    if (s) setDir(s.user_dir ?? '');
  }, [s]);

  const save = () =>
    run(async () => {
      const t = dir.trim();
      try {
        await cmd.setUserPoliciesDir(t === '' ? null : t);
        await queryClient.invalidateQueries({ queryKey: queryKeys.policySettings });
        notifySuccess('Policy directory saved', { description: 'Restart Corvane to load the change.' });
      } catch (e) {
        notifyFailure("Couldn't save policy directory", e);
      }
    });

  return (
    <div className="settings-rows" data-testid="policies-tab">
      <p className="text-sm text-muted">
        Bring Your Own Policy. Point Corvane at a folder of <code>&lt;vendor&gt;.yaml</code> files to add read-only
        commands to a built-in vendor or define your own (e.g. <code>fortios</code>). Your additions can never weaken a
        built-in block — config mode, write commands, and shell escapes stay blocked — and a custom vendor still requires
        per-command approval. The folder may live on a shared drive for team use. Changes apply on next launch.
      </p>
      {settings.isError && !s && <LoadFailure error={settings.error} />}
      {s?.env_override ? (
        <div className="settings-box" data-testid="policies-env-override">
          <div>Set by the CORVANE_USER_POLICIES environment variable:</div>
          <div className="mono settings-path">{s.user_dir ?? ''}</div>
          <div className="text-xs text-muted">Unset the variable to manage the folder here.</div>
        </div>
      ) : (
        <div className="field">
          <label className="field-label" htmlFor="policy-user-dir">
            User policy folder
          </label>
          <div className="settings-folder">
            <input
              id="policy-user-dir"
              className="input settings-wide-input"
              placeholder="/Volumes/nas/corvane-policies"
              value={dir}
              onChange={(e) => setDir(e.target.value)}
            />
            <button type="button" className="button" disabled={busy} onClick={() => void save()}>
              Save
            </button>
          </div>
          <div className="field-help">Leave empty for none. Saved changes load on the next launch.</div>
        </div>
      )}
      {/* Under its label, wrapping: a long list never runs over the label. */}
      <SettingRow
        title="Loaded vendors"
        below={
          <p className="mono settings-wrap" data-testid="policies-vendors">
            {s && s.vendors.length > 0 ? s.vendors.join(', ') : 'none'}
          </p>
        }
      />
      {s && s.warnings.length > 0 && (
        <div className="settings-box settings-box--amber" role="status" data-testid="policies-warnings">
          <div className="font-medium">Policy warnings ({s.warnings.length})</div>
          <ul className="settings-warnings">
            {s.warnings.map((w, i) => (
              <li key={i} className="mono text-xs">
                {w}
              </li>
            ))}
          </ul>
          <div className="text-xs">The built-in policies still loaded; only the flagged user files were skipped or adjusted.</div>
        </div>
      )}
    </div>
  );
}
