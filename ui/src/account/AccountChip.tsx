// The account chip at the foot of every sidebar, with the settings button beside it.
import * as Popover from '@radix-ui/react-popover';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Settings } from 'lucide-react';
import { useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { tip } from '../frame/Tooltips';
import { useNetworkState } from '../ipc/useNetworkState';
import * as cmd from '../ipc/commands';
import { accountDataQuery, queryKeys } from '../ipc/queries';
import type { MeResponse } from '../ipc/types';
import { ui } from '../store';
import { chipCase } from './account';
import './account.css';

export function SidebarFooter() {
  return (
    <div className="sidebar-footer">
      <AccountChip />
      <div className="footer-fill" />
      <button
        type="button"
        className="icon-button icon-button--square"
        aria-label="Settings"
        onClick={() => ui().openSettingsDialog()}
        {...tip('Settings', 'top')}
      >
        <Settings size={15} />
      </button>
    </div>
  );
}

export function AccountChip() {
  const network = useNetworkState();
  const account = useQuery(accountDataQuery);
  const shown = chipCase(network, account);
  switch (shown.kind) {
    case 'hidden':
      return null;
    case 'offline':
      return (
        <span className="account-chip account-chip--offline" role="status" aria-label="Corvane Cloud unreachable" data-testid="account-chip-offline">
          Offline
        </span>
      );
    case 'loading':
      return <span className="account-chip account-chip--loading" data-testid="account-chip-loading" aria-hidden />;
    case 'signin':
      return (
        <button type="button" className="button button--primary account-chip" onClick={() => ui().openSigninDialog()}>
          Sign in
        </button>
      );
    case 'untrusted-certificate':
      return (
        <div className="account-alert account-alert--warning" role="alert">
          <strong>Couldn't verify the server certificate</strong>
          <p>If you're on a network that inspects TLS traffic, disable Strict TLS or add your organization's CA.</p>
          <button type="button" className="button" onClick={() => ui().openSettingsDialog('network')}>
            Open Network settings
          </button>
        </div>
      );
    case 'error':
      return (
        <div className="account-alert account-alert--error" role="alert">
          {shown.text}
        </div>
      );
    case 'account':
      return <SignedInChip me={shown.me} />;
  }
}

function SignedInChip({ me }: { me: MeResponse }) {
  const queryClient = useQueryClient();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // One run at a time, whatever the clicks.
  const running = useRef(false);

  const signOut = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await cmd.cloudSignout();
    } catch (e) {
      setError(errorText(e));
      return;
    } finally {
      running.current = false;
      setBusy(false);
    }
    setOpen(false);
    await queryClient.refetchQueries({ queryKey: queryKeys.cloudMe });
  };

  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) setError(null);
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" className="account-chip account-chip--signed-in" aria-label="Account">
          Signed in
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content side="top" align="start" sideOffset={6} className="account-popover">
          <dl className="account-rows">
            <dt>User</dt>
            <dd className="mono">{me.user_id}</dd>
            <dt>Org</dt>
            <dd className="mono">{me.org_id ?? ''}</dd>
          </dl>
          {error && (
            <p className="dialog-error" role="alert">
              {error}
            </p>
          )}
          <button type="button" className="button" disabled={busy} onClick={() => void signOut()}>
            {busy ? 'Signing out...' : 'Sign out'}
          </button>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
