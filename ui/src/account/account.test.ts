import { describe, expect, it } from 'vitest';
import type { MeResponse } from '../ipc/types';
import { accountTabCase, chipCase, classifyAccountError, signinErrorText, termsGateShown, type AccountQueryView } from './account';

const me: MeResponse = { user_id: 'u-1', org_id: 'o-1', requires_terms_acceptance: true, terms_version: '2026-01' };
const SIGNED_OUT = 'Not signed in — complete the sign-in flow first';
const EXPIRED = 'Authentication required — please sign in again';
const TLS = 'TLS certificate not trusted (tls_trust)';
const NOT_CONFIGURED = 'Cloud account is not available: this build names no cloud service';

const pending: AccountQueryView = { isPending: true, isError: false, error: null, data: undefined };
const ok = (data: MeResponse = me): AccountQueryView => ({ isPending: false, isError: false, error: null, data });
// A failed read, possibly over data cached from an earlier success.
const failed = (error: unknown, data?: MeResponse): AccountQueryView => ({ isPending: false, isError: true, error, data });

describe('account failures', () => {
  it.each([
    [SIGNED_OUT, 'signed-out'],
    [EXPIRED, 'signed-out'],
    [new Error(EXPIRED), 'signed-out'],
    [TLS, 'untrusted-certificate'],
    ['request failed: tls_trust while talking to api', 'untrusted-certificate'],
    [NOT_CONFIGURED, 'not-configured'],
    // Only a text that begins with the phrase counts.
    ['Error: Not signed in', 'other'],
    ['connection refused', 'other'],
    [{ code: 7 }, 'other'],
  ])('%j is %s', (error, expected) => {
    expect(classifyAccountError(error)).toBe(expected);
  });
});

describe('sign-in failure texts', () => {
  it.each([
    ['missing_state', 'The browser callback was missing the security state token.'],
    ['missing_access', 'The browser callback was missing an access token.'],
    ['missing_refresh', 'The browser callback was missing a refresh token.'],
    ['state_mismatch', "The security state didn't match — the callback may have come from a stale browser tab."],
    ['token_store_failed', "Couldn't save the new tokens to the OS keychain. Check that the keychain is unlocked."],
    ['rate_limited', 'Sign-in failed: rate_limited'],
    ["couldn't open browser: no handler", "Sign-in failed: couldn't open browser: no handler"],
    // Names every object has are not codes of the table.
    ['toString', 'Sign-in failed: toString'],
    ['__proto__', 'Sign-in failed: __proto__'],
    ['', 'Sign-in failed: '],
  ])('%j', (code, text) => {
    expect(signinErrorText(code)).toBe(text);
  });
});

describe('the account chip', () => {
  it.each<[string, string, AccountQueryView, ReturnType<typeof chipCase>]>([
    ['loading', 'connected', pending, { kind: 'loading' }],
    ['signed out', 'connected', failed(SIGNED_OUT), { kind: 'signin' }],
    ['expired, with the old account cached', 'connected', failed(EXPIRED, me), { kind: 'signin' }],
    ['untrusted certificate', 'connected', failed(TLS), { kind: 'untrusted-certificate' }],
    ['another failure', 'connected', failed('service unavailable (HTTP 503)'), { kind: 'error', text: 'service unavailable (HTTP 503)' }],
    ['signed in', 'connected', ok(), { kind: 'account', me }],
    ['offline beats cached account data', 'disconnected', ok(), { kind: 'offline' }],
    ['offline beats loading', 'disconnected', pending, { kind: 'offline' }],
    ['offline beats a failure', 'disconnected', failed(SIGNED_OUT), { kind: 'offline' }],
    ['no cloud service: nothing', 'connected', failed(NOT_CONFIGURED), { kind: 'hidden' }],
    ['no cloud service, offline: still nothing', 'disconnected', failed(NOT_CONFIGURED), { kind: 'hidden' }],
  ])('%s', (_name, network, query, expected) => {
    expect(chipCase(network, query)).toEqual(expected);
  });
});

describe('the terms gate and the Account tab', () => {
  it.each<[string, AccountQueryView, boolean]>([
    ['terms to accept', ok(), true],
    ['terms accepted', ok({ ...me, requires_terms_acceptance: false }), false],
    ['flag absent', ok({ user_id: 'u-1' }), false],
    ['loading', pending, false],
    ['signed out after the gate was shown', failed(SIGNED_OUT, me), false],
    // A passing failure keeps the gate: it is no reason to show the workspace.
    ['service hiccup with the gate cached', failed('service unavailable (HTTP 503)', me), true],
  ])('gate: %s', (_name, query, shown) => {
    expect(termsGateShown(query)).toBe(shown);
  });

  it.each<[string, AccountQueryView, ReturnType<typeof accountTabCase>]>([
    ['signed in', ok(), { kind: 'account', me }],
    ['loading', pending, { kind: 'signed-out' }],
    ['any failure, even with data cached', failed('service unavailable (HTTP 503)', me), { kind: 'signed-out' }],
    ['no cloud service', failed(NOT_CONFIGURED), { kind: 'not-configured', text: NOT_CONFIGURED }],
  ])('tab: %s', (_name, query, expected) => {
    expect(accountTabCase(query)).toEqual(expected);
  });
});
