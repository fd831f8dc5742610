import { boot, calls, emitEvent, expect, setReply, storeState, test } from './fixtures';
import type { Page } from '@playwright/test';
import type { FakeReply } from '../src/bridge/fake/fixtures';

const SIGNED_OUT = 'Not signed in — complete the sign-in flow first';
const NOT_CONFIGURED = 'Cloud account is not available: this build names no cloud service';
const URL_A = 'https://corvane.app/auth/desktop?state=aaaa';
const URL_B = 'https://corvane.app/auth/desktop?state=bbbb';
const account = { user_id: 'u-42', org_id: 'org-7', requires_terms_acceptance: false, notices: [] };
const gated = {
  ...account,
  requires_terms_acceptance: true,
  terms_version: '2026-03',
  terms_url: 'https://corvane.app/legal/terms-2026-03',
  privacy_url: 'https://corvane.app/legal/privacy-2026-03',
};

function hold(page: Page, cmd: string) {
  return page.evaluate((c) => window.__corvaneFake!.hold(c), cmd);
}
function release(page: Page, cmd: string, reply?: FakeReply) {
  return page.evaluate(([c, r]) => window.__corvaneFake!.release(c as string, r as FakeReply | undefined), [cmd, reply] as const);
}
function heldCount(page: Page, cmd: string) {
  return page.evaluate((c) => window.__corvaneFake!.heldCount(c), cmd);
}
function setPlugin(page: Page, key: string, reply: FakeReply) {
  return page.evaluate(([k, r]) => (window.__corvaneFake!.plugins[k as string] = r as FakeReply), [key, reply] as const);
}
async function openedUrls(page: Page): Promise<unknown[]> {
  const all = await calls(page);
  return all.filter((c) => c.kind === 'plugin' && c.plugin === 'opener' && c.op === 'open_url').map((c) => c.args?.url);
}
const count = async (page: Page, cmd: string) => (await calls(page, cmd)).length;

async function openSignin(page: Page) {
  await page.getByTestId('sidebar').getByRole('button', { name: 'Sign in', exact: true }).click();
  return page.getByRole('dialog', { name: 'Sign in to Corvane Cloud' });
}

test.describe('the sign-in dialog', () => {
  test('starts, opens the browser, waits, and closes on success with the account read again', async ({ page }) => {
    const { errors } = await boot(page, { config: { hold: ['cloud_signin_start'], replies: { cloud_signin_start: { ok: URL_A } } } });
    const dialog = await openSignin(page);
    await expect(dialog).toContainText(
      "Corvane opens your default browser to complete sign-in. Come back to this window when you're done.",
    );
    await expect(dialog.getByRole('status')).toHaveText('Preparing the sign-in URL...');
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeDisabled();
    expect(await openedUrls(page)).toEqual([]);

    await release(page, 'cloud_signin_start');
    await expect(dialog.getByRole('status')).toHaveText('Waiting for browser sign-in...');
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeEnabled();
    await expect(dialog).toContainText("The browser tab didn't open?");
    await expect.poll(() => openedUrls(page)).toEqual([URL_A]);
    await dialog.getByRole('link', { name: 'Open it again' }).click();
    await expect.poll(() => openedUrls(page)).toEqual([URL_A, URL_A]);
    // A failing opener on the second try is ignored.
    await setPlugin(page, 'opener.open_url', { err: 'not allowed' });
    await dialog.getByRole('link', { name: 'Open it again' }).click();
    await expect(dialog.getByRole('status')).toHaveText('Waiting for browser sign-in...');

    const readsBefore = await count(page, 'cloud_me');
    await setReply(page, 'cloud_me', { ok: account });
    await emitEvent(page, 'cloud:signin-success');
    await expect(dialog).toBeHidden();
    await expect(page.getByRole('button', { name: 'Account' })).toHaveText('Signed in');
    expect(await count(page, 'cloud_me')).toBeGreaterThan(readsBefore);
    expect(await count(page, 'cloud_signin_start')).toBe(1);
    // The core consumed the state itself: a success is no cancellation.
    expect(await count(page, 'cloud_signin_cancel')).toBe(0);
    expect(await storeState(page, 'signinDialogOpen')).toBe(false);
    expect(errors).toEqual([]);
  });

  test('shows each callback failure by its text, unknown codes as they came', async ({ page }) => {
    await boot(page);
    const dialog = await openSignin(page);
    await expect(dialog.getByRole('status')).toHaveText('Waiting for browser sign-in...');
    const cases = [
      ['missing_state', 'The browser callback was missing the security state token.'],
      ['missing_access', 'The browser callback was missing an access token.'],
      ['missing_refresh', 'The browser callback was missing a refresh token.'],
      ['state_mismatch', "The security state didn't match — the callback may have come from a stale browser tab."],
      ['token_store_failed', "Couldn't save the new tokens to the OS keychain. Check that the keychain is unlocked."],
      ['rate_limited', 'Sign-in failed: rate_limited'],
    ];
    const alert = dialog.getByRole('alert');
    for (const [code, text] of cases) {
      await emitEvent(page, 'cloud:signin-error', code);
      await expect(alert).toHaveText(`Sign-in failed${text}`);
    }
    await expect(dialog.getByRole('button')).toHaveText(['Close', 'Retry']);

    await dialog.getByRole('button', { name: 'Retry' }).click();
    await expect(dialog.getByRole('status')).toHaveText('Waiting for browser sign-in...');
    expect(await count(page, 'cloud_signin_start')).toBe(2);
    // The Retry button is gone with the focus it had; Tab stays in the dialog.
    await page.keyboard.press('Tab');
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);

    await emitEvent(page, 'cloud:signin-error', 'state_mismatch');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await expect(dialog).toBeHidden();
    expect(await count(page, 'cloud_signin_cancel')).toBe(1);

    // Once closed the dialog no longer listens; the next opening starts clean.
    await emitEvent(page, 'cloud:signin-error', 'missing_state');
    const again = await openSignin(page);
    await expect(again.getByRole('status')).toHaveText('Waiting for browser sign-in...');
  });

  test.describe('start and browser failures carry the prefix', () => {
    for (const { name, reply, plugin, text } of [
      {
        name: 'the core refuses to start',
        reply: { err: 'OS RNG must be available' },
        plugin: null,
        text: 'Sign-in failed: OS RNG must be available',
      },
      {
        name: 'the browser does not open',
        reply: null,
        plugin: { err: 'URL is not allowed' },
        text: "Sign-in failed: couldn't open browser: URL is not allowed",
      },
    ]) {
      test(name, async ({ page }) => {
        await boot(page);
        if (reply) await setReply(page, 'cloud_signin_start', reply);
        if (plugin) await setPlugin(page, 'opener.open_url', plugin);
        const dialog = await openSignin(page);
        await expect(dialog.getByRole('alert')).toHaveText(`Sign-in failed${text}`);
      });
    }
  });

  test('Retry while an earlier start is pending: only the newest URL reaches the browser', async ({ page }) => {
    await boot(page, { config: { hold: ['cloud_signin_start'] } });
    const dialog = await openSignin(page);
    await emitEvent(page, 'cloud:signin-error', 'state_mismatch');
    await dialog.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => heldCount(page, 'cloud_signin_start')).toBe(2);
    // The first attempt's answer arrives while the second is still out.
    await release(page, 'cloud_signin_start', { ok: URL_A });
    await expect(dialog.getByRole('status')).toHaveText('Preparing the sign-in URL...');
    await release(page, 'cloud_signin_start', { ok: URL_B });
    await expect(dialog.getByRole('status')).toHaveText('Waiting for browser sign-in...');
    await expect.poll(() => openedUrls(page)).toEqual([URL_B]);
    await dialog.getByRole('link', { name: 'Open it again' }).click();
    await expect.poll(() => openedUrls(page)).toEqual([URL_B, URL_B]);
  });

  test('Escape, Tab and a double click', async ({ page }) => {
    await boot(page);
    // A double click on the chip opens one dialog with one attempt.
    await page.getByTestId('sidebar').getByRole('button', { name: 'Sign in', exact: true }).dblclick();
    const dialog = page.getByRole('dialog', { name: 'Sign in to Corvane Cloud' });
    await expect(dialog.getByRole('status')).toHaveText('Waiting for browser sign-in...');
    expect(await count(page, 'cloud_signin_start')).toBe(1);

    // Tab stays inside the dialog.
    const link = dialog.getByRole('link', { name: 'Open it again' });
    const cancel = dialog.getByRole('button', { name: 'Cancel' });
    await link.focus();
    await page.keyboard.press('Tab');
    await expect(cancel).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(link).toBeFocused();
    await page.keyboard.press('Shift+Tab');
    await expect(cancel).toBeFocused();

    await page.keyboard.press('Escape');
    await expect(dialog).toBeHidden();
    expect(await count(page, 'cloud_signin_cancel')).toBe(1);
  });

  test('a double click slow enough for the dialog to open between its clicks keeps the dialog', async ({ page }) => {
    await page.clock.install();
    await boot(page);
    const chip = page.getByTestId('sidebar').getByRole('button', { name: 'Sign in', exact: true });
    const box = (await chip.boundingBox())!;
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.mouse.click(x, y);
    const dialog = page.getByRole('dialog', { name: 'Sign in to Corvane Cloud' });
    await expect(dialog).toBeVisible();
    // The dialog watches for clicks outside from its next tick on; the second
    // click lands on its overlay.
    await page.clock.runFor(100);
    await page.mouse.click(x, y);
    await page.clock.runFor(100);
    await expect(dialog).toBeVisible();
    // A click outside well after the opening one still closes it.
    await page.clock.runFor(1000);
    await page.mouse.click(x, y);
    await expect(dialog).toBeHidden();
  });

  test('closed before the core answered: the late URL opens nothing and its state is cancelled', async ({ page }) => {
    await boot(page, { config: { hold: ['cloud_signin_start'] } });
    const dialog = await openSignin(page);
    await expect(dialog.getByRole('status')).toHaveText('Preparing the sign-in URL...');
    await page.keyboard.press('Escape');
    await expect(dialog).toBeHidden();
    expect(await count(page, 'cloud_signin_cancel')).toBe(1);
    await release(page, 'cloud_signin_start', { ok: URL_A });
    await expect.poll(() => count(page, 'cloud_signin_cancel')).toBe(2);
    expect(await openedUrls(page)).toEqual([]);
    await expect(dialog).toBeHidden();
  });

  test('a success that arrives after the dialog was closed still refreshes the account', async ({ page }) => {
    await boot(page);
    const dialog = await openSignin(page);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toBeHidden();
    await setReply(page, 'cloud_me', { ok: account });
    await emitEvent(page, 'cloud:signin-success');
    await expect(page.getByRole('button', { name: 'Account' })).toHaveText('Signed in');
    await expect(dialog).toBeHidden();
    // An error after success, out of order, changes nothing.
    await emitEvent(page, 'cloud:signin-error', 'state_mismatch');
    await expect(page.getByRole('dialog')).toHaveCount(0);
  });
});

test.describe('the account chip', () => {
  test('shows the first case that applies, in every sidebar', async ({ page }) => {
    await boot(page, { config: { hold: ['cloud_me'] } });
    const footer = page.getByTestId('sidebar').locator('.sidebar-footer');
    await expect(footer.getByTestId('account-chip-loading')).toBeVisible();

    await page.evaluate((c) => window.__corvaneFake!.unhold(c), 'cloud_me');
    await release(page, 'cloud_me', { err: 'TLS certificate not trusted (tls_trust)' });
    const tls = footer.getByRole('alert');
    await expect(tls).toContainText("Couldn't verify the server certificate");
    await expect(tls).toContainText(
      "If you're on a network that inspects TLS traffic, disable Strict TLS or add your organization's CA.",
    );
    await tls.getByRole('button', { name: 'Open Network settings' }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await expect(settings.getByRole('tab', { name: 'Network' })).toHaveAttribute('aria-selected', 'true');
    await page.keyboard.press('Escape');
    await expect(settings).toBeHidden();
    expect(await storeState(page, 'settingsInitialTab')).toBe(null);

    // The square settings button opens the dialog on its first tab, from any sidebar.
    await page.getByRole('tab', { name: 'APIs' }).click();
    await footer.getByRole('button', { name: 'Settings', exact: true }).click();
    await expect(settings.getByRole('tab', { name: 'General' })).toHaveAttribute('aria-selected', 'true');
    await page.keyboard.press('Escape');
    await expect(settings).toBeHidden();
  });

  test('offline wins over cached account data and goes with the network', async ({ page }) => {
    await boot(page, { config: { replies: { cloud_me: { ok: account }, network_state: { ok: 'disconnected' } } } });
    const chip = page.getByTestId('account-chip-offline');
    await expect(chip).toHaveText('Offline');
    await expect(chip).toHaveAttribute('role', 'status');
    await expect(chip).toHaveAccessibleName('Corvane Cloud unreachable');
    await emitEvent(page, 'network:state-changed', { state: 'connected' });
    await expect(page.getByRole('button', { name: 'Account' })).toHaveText('Signed in');
  });

  test('another failure is shown as its text', async ({ page }) => {
    await boot(page, { config: { replies: { cloud_me: { err: 'service unavailable (HTTP 503)' } } } });
    await expect(page.locator('.sidebar-footer').getByRole('alert')).toHaveText('service unavailable (HTTP 503)');
  });

  test('the signed-in popover names the account and signs out; a failure stays in it', async ({ page }) => {
    await boot(page, { config: { replies: { cloud_me: { ok: account } } } });
    await page.getByRole('button', { name: 'Account' }).click();
    const popover = page.getByRole('dialog').filter({ hasText: 'u-42' });
    await expect(popover.locator('dt')).toHaveText(['User', 'Org']);
    await expect(popover.locator('dd.mono')).toHaveText(['u-42', 'org-7']);

    await setReply(page, 'cloud_signout', { err: 'service unavailable (HTTP 503)' });
    await popover.getByRole('button', { name: 'Sign out' }).click();
    await expect(popover.getByRole('alert')).toHaveText('service unavailable (HTTP 503)');
    await expect(page.getByRole('button', { name: 'Account' })).toBeVisible();

    await hold(page, 'cloud_signout');
    await popover.getByRole('button', { name: 'Sign out' }).click();
    await expect(popover.getByRole('button', { name: 'Signing out...' })).toBeDisabled();
    await setReply(page, 'cloud_signout', { ok: null });
    await setReply(page, 'cloud_me', { err: SIGNED_OUT });
    await release(page, 'cloud_signout');
    await expect(page.getByTestId('sidebar').getByRole('button', { name: 'Sign in', exact: true })).toBeVisible();
    await expect(popover).toBeHidden();
    expect(await count(page, 'cloud_signout')).toBe(2);
  });
});

test.describe('a build without a cloud service', () => {
  test('offers no sign-in and leaves everything else alone', async ({ page }) => {
    const { errors } = await boot(page, {
      config: { replies: { cloud_me: { err: NOT_CONFIGURED }, network_state: { ok: 'disconnected' } } },
    });
    await expect(page.getByRole('treeitem', { name: /edge-r1/ })).toBeVisible();
    const footer = page.locator('.sidebar-footer');
    await expect(footer.getByRole('button', { name: 'Settings', exact: true })).toBeVisible();
    await expect(footer.getByRole('button', { name: 'Sign in', exact: true })).toHaveCount(0);
    await expect(footer.getByRole('alert')).toHaveCount(0);
    await expect(page.getByTestId('account-chip-offline')).toHaveCount(0);

    await page.keyboard.press('Control+k');
    await expect(page.getByRole('option', { name: /Open settings/ })).toBeVisible();
    await expect(page.getByRole('option', { name: /Sign in to Corvane Cloud/ })).toHaveCount(0);
    await page.keyboard.press('Escape');

    await footer.getByRole('button', { name: 'Settings', exact: true }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('tab', { name: 'Account' }).click();
    await expect(settings.getByRole('tabpanel')).toHaveText(NOT_CONFIGURED);
    expect(await count(page, 'cloud_signin_start')).toBe(0);
    expect(errors).toEqual([]);
  });
});

test.describe('the terms gate', () => {
  async function bootGated(page: Page, me: object = gated) {
    // The account arrives after start, as it does from the real service.
    await boot(page, { config: { hold: ['cloud_me'] } });
    await setReply(page, 'cloud_me', { ok: me });
    await page.evaluate((c) => window.__corvaneFake!.unhold(c), 'cloud_me');
    await release(page, 'cloud_me');
    const gate = page.getByTestId('terms-gate');
    await expect(gate).toBeVisible();
    return gate;
  }

  test('covers the workspace, opens the documents and records acceptance', async ({ page }) => {
    const gate = await bootGated(page);
    await expect(gate.getByRole('heading')).toHaveText('Review our Terms & Privacy');
    await expect(gate).toContainText(
      'Before you continue, please review and accept our Terms of Service and Privacy Policy. You only need to do this once.',
    );
    await expect(page.getByRole('complementary', { name: 'Devices' })).toHaveCount(0);
    await expect(page.getByRole('complementary', { name: 'Chat panel' })).toHaveCount(0);
    await expect(page.getByRole('tablist', { name: 'Sidebar view' })).toHaveCount(0);

    await gate.getByTestId('terms-gate-open-terms').click();
    await gate.getByTestId('terms-gate-open-privacy').click();
    await expect.poll(() => openedUrls(page)).toEqual([gated.terms_url, gated.privacy_url]);

    await hold(page, 'cloud_accept_terms');
    await gate.getByTestId('terms-gate-agree').click();
    await expect(gate.getByTestId('terms-gate-agree')).toHaveText('Recording…');
    await expect(gate.getByTestId('terms-gate-agree')).toBeDisabled();
    await expect(gate.getByTestId('terms-gate-signout')).toBeDisabled();
    await setReply(page, 'cloud_me', { ok: account });
    await release(page, 'cloud_accept_terms');
    await expect(gate).toBeHidden();
    await expect(page.getByRole('complementary', { name: 'Devices' })).toBeVisible();
    expect((await calls(page, 'cloud_accept_terms')).map((c) => c.args)).toEqual([{ version: '2026-03' }]);
  });

  test('stays while the service still asks, and says why acceptance failed', async ({ page }) => {
    const gate = await bootGated(page);
    await setReply(page, 'cloud_accept_terms', { err: 'service unavailable (HTTP 503)' });
    await gate.getByTestId('terms-gate-agree').click();
    await expect(page.getByText("Couldn't record acceptance")).toBeVisible();
    await expect(page.getByText('service unavailable (HTTP 503)')).toBeVisible();
    await expect(gate.getByTestId('terms-gate-agree')).toHaveText('I Agree');
    await expect(gate.getByTestId('terms-gate-agree')).toBeEnabled();

    await setReply(page, 'cloud_accept_terms', { ok: null });
    await gate.getByTestId('terms-gate-agree').click();
    await expect.poll(() => count(page, 'cloud_accept_terms')).toBe(2);
    await expect(gate.getByTestId('terms-gate-agree')).toHaveText('I Agree');
    await expect(gate).toBeVisible();
  });

  test('without a terms version nothing is sent; the fallback pages open', async ({ page }) => {
    const gate = await bootGated(page, { ...gated, terms_version: '', terms_url: null, privacy_url: undefined });
    await gate.getByTestId('terms-gate-agree').click();
    await expect(page.getByText("Couldn't record acceptance")).toBeVisible();
    await expect(page.getByText('Missing terms version — try again in a moment.')).toBeVisible();
    expect(await count(page, 'cloud_accept_terms')).toBe(0);
    await gate.getByTestId('terms-gate-open-terms').click();
    await gate.getByTestId('terms-gate-open-privacy').click();
    await expect.poll(() => openedUrls(page)).toEqual(['https://corvane.app/terms', 'https://corvane.app/privacy']);
  });

  test('sign out ends the gate; a failed sign-out keeps it and says so', async ({ page }) => {
    const gate = await bootGated(page);
    await setReply(page, 'cloud_signout', { err: 'service unavailable (HTTP 503)' });
    await gate.getByTestId('terms-gate-signout').click();
    await expect(page.getByText('Sign out failed')).toBeVisible();
    await expect(gate).toBeVisible();

    await setReply(page, 'cloud_signout', { ok: null });
    await setReply(page, 'cloud_me', { err: SIGNED_OUT });
    await hold(page, 'cloud_signout');
    await gate.getByTestId('terms-gate-signout').dblclick();
    await expect(gate.getByTestId('terms-gate-agree')).toBeDisabled();
    await release(page, 'cloud_signout');
    await expect(gate).toBeHidden();
    await expect(page.getByTestId('sidebar').getByRole('button', { name: 'Sign in', exact: true })).toBeVisible();
    expect(await count(page, 'cloud_signout')).toBe(2);
  });

  test('the sign-in dialog stays reachable over the gate', async ({ page }) => {
    await bootGated(page);
    await page.evaluate(() =>
      (window as unknown as { __corvaneStore: { getState(): { openSigninDialog(): void } } }).__corvaneStore
        .getState()
        .openSigninDialog(),
    );
    await expect(page.getByRole('dialog', { name: 'Sign in to Corvane Cloud' })).toBeVisible();
  });
});

test.describe('the Account tab', () => {
  async function openTab(page: Page) {
    await page.locator('.sidebar-footer').getByRole('button', { name: 'Settings', exact: true }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('tab', { name: 'Account' }).click();
    return settings.getByRole('tabpanel');
  }

  test('names the account and signs out', async ({ page }) => {
    await boot(page, { config: { replies: { cloud_me: { ok: account } } } });
    const tab = await openTab(page);
    await expect(tab.locator('dt')).toHaveText(['User ID', 'Organization']);
    await expect(tab.locator('dd.mono')).toHaveText(['u-42', 'org-7']);

    await setReply(page, 'cloud_signout', { err: 'service unavailable (HTTP 503)' });
    await tab.getByTestId('account-signout-button').click();
    await expect(page.getByText('Sign out failed')).toBeVisible();
    await expect(tab.locator('dd.mono')).toHaveText(['u-42', 'org-7']);

    await setReply(page, 'cloud_signout', { ok: null });
    await hold(page, 'cloud_signout');
    await tab.getByTestId('account-signout-button').dblclick();
    await expect(tab.getByTestId('account-signout-button')).toHaveText('Signing out...');
    await expect(tab.getByTestId('account-signout-button')).toBeDisabled();
    await setReply(page, 'cloud_me', { err: SIGNED_OUT });
    await release(page, 'cloud_signout');
    await expect(page.getByText('Signed out', { exact: true })).toBeVisible();
    await expect(tab).toHaveText('You are not signed in. Use the account chip in the sidebar footer to sign in.');
    expect(await count(page, 'cloud_signout')).toBe(2);
  });

  test('signed out, or any failure, shows how to sign in', async ({ page }) => {
    await boot(page, { config: { replies: { cloud_me: { err: 'TLS certificate not trusted (tls_trust)' } } } });
    const tab = await openTab(page);
    await expect(tab).toHaveText('You are not signed in. Use the account chip in the sidebar footer to sign in.');
  });
});
