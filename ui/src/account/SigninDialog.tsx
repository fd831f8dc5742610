// The sign-in dialog: hands the sign-in to the system browser and waits for the
// deep-link callback the core reports as an event.
import { useQueryClient } from '@tanstack/react-query';
import { Loader2, ShieldCheck } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { openExternalUrl } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import { useEvent } from '../ipc/useEvent';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { ui, useInterface } from '../store';
import { signinErrorText } from './account';
import './account.css';

export type SigninState = { kind: 'starting' } | { kind: 'waiting'; url: string } | { kind: 'error'; reason: string };

function cancelInCore() {
  cmd.cloudSigninCancel().catch(() => {});
}

function closeDialog() {
  cancelInCore();
  ui().closeSigninDialog();
}

// Mounted for the whole life of the window. A success always refreshes the
// account, even one that arrives after the dialog was closed: the tokens are
// stored by then and the chip would otherwise say "Sign in" for half an hour.
export function SigninDialogHost() {
  const open = useInterface((s) => s.signinDialogOpen);
  const queryClient = useQueryClient();
  useEvent('cloud:signin-success', () => {
    void queryClient.refetchQueries({ queryKey: queryKeys.cloudMe });
    if (ui().signinDialogOpen) ui().closeSigninDialog();
  });
  return open ? <SigninDialog /> : null;
}

// The second click of the double click that opened the dialog lands on its
// overlay; taken as a click outside, it would close the dialog at once.
const DOUBLE_CLICK_MS = 500;

function SigninDialog() {
  const [state, setState] = useState<SigninState>({ kind: 'starting' });
  const openedAt = useRef(performance.now());
  // Only the newest attempt may change the state or open the browser.
  const attempt = useRef(0);

  const start = useCallback(() => {
    const mine = ++attempt.current;
    const current = () => mine === attempt.current;
    setState({ kind: 'starting' });
    cmd.cloudSigninStart().then(
      (url) => {
        if (!current()) {
          // Closed before the core answered: the state it just made pending is
          // nobody's, unless a new dialog has started its own since.
          if (!ui().signinDialogOpen) cancelInCore();
          return;
        }
        setState({ kind: 'waiting', url });
        openExternalUrl(url).catch((e) => {
          if (current()) setState({ kind: 'error', reason: `couldn't open browser: ${errorText(e)}` });
        });
      },
      (e) => {
        if (current()) setState({ kind: 'error', reason: errorText(e) });
      },
    );
  }, []);

  useEffect(() => {
    start();
    return () => {
      attempt.current++;
    };
  }, [start]);

  useEvent<unknown>('cloud:signin-error', (payload) => {
    setState({ kind: 'error', reason: typeof payload === 'string' ? payload : errorText(payload) });
  });

  return (
    <Modal
      open
      onDismiss={closeDialog}
      testId="signin-dialog"
      onPointerDownOutside={(e) => {
        if (performance.now() - openedAt.current < DOUBLE_CLICK_MS) e.preventDefault();
      }}
    >
      <ModalTitle className="dialog-title signin-title">
        <ShieldCheck size={18} aria-hidden /> Sign in to Corvane Cloud
      </ModalTitle>
      <ModalDescription className="dialog-text">
        Corvane opens your default browser to complete sign-in. Come back to this window when you're done.
      </ModalDescription>
      <SigninBody state={state} />
      <div className="dialog-buttons">
        {state.kind === 'error' ? (
          <>
            <button type="button" className="button" onClick={closeDialog}>
              Close
            </button>
            <button type="button" className="button button--primary" onClick={start}>
              Retry
            </button>
          </>
        ) : (
          <button type="button" className="button" disabled={state.kind === 'starting'} onClick={closeDialog}>
            Cancel
          </button>
        )}
      </div>
    </Modal>
  );
}

function SigninBody({ state }: { state: SigninState }) {
  if (state.kind === 'starting') {
    return (
      <p className="signin-progress" role="status">
        <Loader2 size={16} className="spin" aria-hidden /> Preparing the sign-in URL...
      </p>
    );
  }
  if (state.kind === 'waiting') {
    const url = state.url;
    return (
      <div className="signin-waiting">
        <p className="signin-progress" role="status">
          <Loader2 size={16} className="spin" aria-hidden /> Waiting for browser sign-in...
        </p>
        <p className="dialog-text">
          The browser tab didn't open?{' '}
          <a
            href={url}
            className="link"
            onClick={(e) => {
              e.preventDefault();
              openExternalUrl(url).catch(() => {});
            }}
          >
            Open it again
          </a>
        </p>
      </div>
    );
  }
  return (
    <div className="account-alert account-alert--error" role="alert">
      <strong>Sign-in failed</strong>
      <p>{signinErrorText(state.reason)}</p>
    </div>
  );
}
