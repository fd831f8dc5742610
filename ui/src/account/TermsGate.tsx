// Covers the workspace until the signed-in user has accepted the current terms.
import { useQueryClient } from '@tanstack/react-query';
import { ShieldCheck } from 'lucide-react';
import { useRef, useState } from 'react';
import { openExternalUrl } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import type { MeResponse } from '../ipc/types';
import { useWebLinks } from '../lib/links';
import { notifyError, notifyFailure } from '../notify/toast';
import './account.css';

type Running = null | 'agree' | 'signout';

export function TermsGate({ me }: { me: MeResponse }) {
  const links = useWebLinks();
  const queryClient = useQueryClient();
  const [running, setRunning] = useState<Running>(null);
  // One run at a time, whatever the clicks.
  const busy = useRef(false);
  const refetch = () => queryClient.refetchQueries({ queryKey: queryKeys.cloudMe });

  const run = async (what: Exclude<Running, null>, action: () => Promise<unknown>, failTitle: string) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(what);
    try {
      await action();
      await refetch();
    } catch (e) {
      notifyFailure(failTitle, e);
    } finally {
      busy.current = false;
      setRunning(null);
    }
  };

  const agree = () => {
    const version = me.terms_version;
    if (!version) {
      notifyError("Couldn't record acceptance", { description: 'Missing terms version — try again in a moment.' });
      return;
    }
    void run('agree', () => cmd.cloudAcceptTerms(version), "Couldn't record acceptance");
  };

  const open = (url: string | null | undefined, fallback: string | undefined) => {
    const target = url || fallback;
    if (target) openExternalUrl(target).catch(() => {});
  };

  return (
    <main className="workspace terms-gate" data-testid="terms-gate">
      <section className="terms-card" aria-labelledby="terms-gate-heading">
        <ShieldCheck size={32} aria-hidden className="terms-icon" />
        <h1 id="terms-gate-heading" className="panel-title">
          Review our Terms &amp; Privacy
        </h1>
        <p>
          Before you continue, please review and accept our Terms of Service and Privacy Policy. You only need to do
          this once.
        </p>
        <div className="terms-links">
          <button type="button" className="button button--ghost" data-testid="terms-gate-open-terms" onClick={() => open(me.terms_url, links?.terms)}>
            Read the Terms of Service
          </button>
          <button type="button" className="button button--ghost" data-testid="terms-gate-open-privacy" onClick={() => open(me.privacy_url, links?.privacy)}>
            Read the Privacy Policy
          </button>
        </div>
        <div className="dialog-buttons">
          <button
            type="button"
            className="button"
            data-testid="terms-gate-signout"
            disabled={running !== null}
            onClick={() => void run('signout', () => cmd.cloudSignout(), 'Sign out failed')}
          >
            Sign out
          </button>
          <button type="button" className="button button--primary" data-testid="terms-gate-agree" disabled={running !== null} onClick={agree}>
            {running === 'agree' ? 'Recording…' : 'I Agree'}
          </button>
        </div>
      </section>
    </main>
  );
}
