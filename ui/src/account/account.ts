// What the account views decide from the account-data query and the sign-in events.
import { errorText, isAccountProblem } from '../bridge/errors';
import type { MeResponse } from '../ipc/types';

// The core's answer when this build names no cloud service: then nothing about
// the account is offered at all.
const NOT_CONFIGURED_PREFIX = 'Cloud account is not available';

export type AccountFailure = 'signed-out' | 'untrusted-certificate' | 'not-configured' | 'other';

export function classifyAccountError(e: unknown): AccountFailure {
  if (isAccountProblem(e)) return 'signed-out';
  const text = errorText(e);
  if (text.includes('tls_trust')) return 'untrusted-certificate';
  if (text.startsWith(NOT_CONFIGURED_PREFIX)) return 'not-configured';
  return 'other';
}

const SIGNIN_ERROR_TEXT: Record<string, string> = {
  missing_state: 'The browser callback was missing the security state token.',
  missing_access: 'The browser callback was missing an access token.',
  missing_refresh: 'The browser callback was missing a refresh token.',
  state_mismatch: "The security state didn't match — the callback may have come from a stale browser tab.",
  token_store_failed: "Couldn't save the new tokens to the OS keychain. Check that the keychain is unlocked.",
};

// The text shown for a sign-in failure: the callback codes have their own text,
// anything else (an unknown code, a start failure) is shown as it came.
export function signinErrorText(reason: string): string {
  return Object.hasOwn(SIGNIN_ERROR_TEXT, reason) ? SIGNIN_ERROR_TEXT[reason] : `Sign-in failed: ${reason}`;
}

// The parts of a query result the account views read.
export interface AccountQueryView {
  isPending: boolean;
  isError: boolean;
  error: unknown;
  data: MeResponse | undefined;
}

export type ChipCase =
  | { kind: 'hidden' }
  | { kind: 'offline' }
  | { kind: 'loading' }
  | { kind: 'signin' }
  | { kind: 'untrusted-certificate' }
  | { kind: 'error'; text: string }
  | { kind: 'account'; me: MeResponse };

// The first chip case that applies. A failed read wins over cached data, so a
// sign-out shows "Sign in" although the last account is still in the cache.
export function chipCase(networkState: string, q: AccountQueryView): ChipCase {
  if (q.isError && classifyAccountError(q.error) === 'not-configured') return { kind: 'hidden' };
  if (networkState === 'disconnected') return { kind: 'offline' };
  if (q.isError) {
    const failure = classifyAccountError(q.error);
    if (failure === 'signed-out') return { kind: 'signin' };
    if (failure === 'untrusted-certificate') return { kind: 'untrusted-certificate' };
    return { kind: 'error', text: errorText(q.error) };
  }
  if (q.isPending || !q.data) return { kind: 'loading' };
  return { kind: 'account', me: q.data };
}

// The terms gate covers the workspace while the account asks for acceptance; a
// failed read that says the user is signed out ends it, even with data cached.
export function termsGateShown(q: AccountQueryView): boolean {
  if (q.data?.requires_terms_acceptance !== true) return false;
  return !(q.isError && classifyAccountError(q.error) === 'signed-out');
}

export type AccountTabCase =
  | { kind: 'not-configured'; text: string }
  | { kind: 'signed-out' }
  | { kind: 'account'; me: MeResponse };

export function accountTabCase(q: AccountQueryView): AccountTabCase {
  if (q.isError && classifyAccountError(q.error) === 'not-configured') {
    return { kind: 'not-configured', text: errorText(q.error) };
  }
  if (q.isError || !q.data) return { kind: 'signed-out' };
  return { kind: 'account', me: q.data };
}
