// The Network tab: strict TLS, read at the next launch.
import { useQuery } from '@tanstack/react-query';
import * as cmd from '../ipc/commands';
import { networkSettingsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyFailure, notifySuccess } from '../notify/toast';
import { LoadFailure, OnOffSwitch, SettingRow, useOneAtATime } from './SettingsParts';

export function NetworkTab() {
  const settings = useQuery({ ...networkSettingsQuery, refetchOnMount: 'always' });
  const s = settings.data;
  const { busy, run } = useOneAtATime();

  const toggle = () =>
    run(async () => {
      if (!s) return;
      const enabled = !s.strict_tls;
      try {
        await cmd.setStrictTls(enabled);
        await queryClient.invalidateQueries({ queryKey: queryKeys.networkSettings });
        notifySuccess(enabled ? 'Strict TLS enabled' : 'Strict TLS disabled', {
          description: 'Restart Corvane to apply the change.',
        });
      } catch (e) {
        notifyFailure("Couldn't update Strict TLS", e);
      }
    });

  return (
    <div className="settings-rows" data-testid="network-tab">
      <SettingRow
        testId="network-strict-tls-row"
        title="Strict TLS"
        help={
          <>
            When <em>off</em> (default), Corvane trusts your operating system's certificate store, so it keeps working
            on networks that inspect TLS traffic — a corporate firewall's certificate installed in your system store is
            honored. When <em>on</em>, Corvane trusts only the built-in public certificate authorities and refuses any
            inspected connection. Changes apply on next launch.
          </>
        }
        below={
          s?.env_override && (
            <p className="text-xs text-muted settings-env-note">
              Set by the CORVANE_STRICT_TLS environment variable — unset it to manage Strict TLS here.
            </p>
          )
        }
      >
        <OnOffSwitch
          checked={s?.strict_tls === true}
          label="Strict TLS"
          testId="network-strict-tls-toggle"
          disabled={busy || !s || s.env_override}
          onChange={() => void toggle()}
        />
      </SettingRow>
      {settings.isError && !s && <LoadFailure error={settings.error} />}
      <div className="settings-box settings-box--amber">
        <div className="font-medium">Inspected networks can read your AI traffic.</div>
        <div className="text-xs">
          With Strict TLS off on a network that inspects TLS, the proxy can read the prompts Corvane sends to the AI
          (your device output) and, if you bring your own provider key (BYOK), that key. This is expected on a
          corporate-managed network; turn Strict TLS on to refuse it. Device SSH connections use a separate trust model
          and are unaffected.
        </div>
      </div>
    </div>
  );
}
