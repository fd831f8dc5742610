// The Account tab of the settings dialog.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useRef, useState } from 'react';
import { accountDataQuery, queryKeys } from '../ipc/queries';
import * as cmd from '../ipc/commands';
import { notifyFailure, notifySuccess } from '../notify/toast';
import { accountTabCase } from './account';
import './account.css';

export function AccountTab() {
  // Opening the page asks again after a failure, as the account chip cannot.
  const account = useQuery({ ...accountDataQuery, retryOnMount: true });
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  // One run at a time, whatever the clicks.
  const running = useRef(false);
  const shown = accountTabCase(account);

  if (shown.kind === 'not-configured') return <p className="dialog-text">{shown.text}</p>;
  if (shown.kind === 'signed-out') {
    return <p className="dialog-text">You are not signed in. Use the account chip in the sidebar footer to sign in.</p>;
  }

  const signOut = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await cmd.cloudSignout();
      await queryClient.refetchQueries({ queryKey: queryKeys.cloudMe });
      notifySuccess('Signed out');
    } catch (e) {
      notifyFailure('Sign out failed', e);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div className="account-tab">
      <dl className="account-rows">
        <dt>User ID</dt>
        <dd className="mono">{shown.me.user_id}</dd>
        <dt>Organization</dt>
        <dd className="mono">{shown.me.org_id ?? ''}</dd>
      </dl>
      <button type="button" className="button" data-testid="account-signout-button" disabled={busy} onClick={() => void signOut()}>
        {busy ? 'Signing out...' : 'Sign out'}
      </button>
    </div>
  );
}
