// The first device: no profile exists yet, so its sign-in is made in the same
// dialog, and nothing is chosen for the user that decides what the agent may run.
import type { Page } from '@playwright/test';
import { boot, calls, expect, pickVendor, setReply, test } from './fixtures';

const empty = { config: { replies: { list_devices: { ok: [] }, list_auth_profiles: { ok: [] } } } };

async function openFirstDevice(page: Page) {
  await page.getByRole('button', { name: 'Add your first device' }).click();
  const dialog = page.getByRole('dialog', { name: 'New device' });
  await expect(dialog).toBeVisible();
  return dialog;
}

const sent = async (page: Page) =>
  (await calls(page))
    .filter((c) => c.kind === 'invoke' && ['add_auth_profile', 'enroll_secret', 'add_device'].includes(c.cmd!))
    .map((c) => [c.cmd, c.args]);

test.describe('the first device', () => {
  test('is added with its sign-in in one dialog: profile named after it, keychain entry defaulted, password stored', async ({ page }) => {
    await boot(page, empty);
    const dialog = await openFirstDevice(page);
    await expect(dialog.getByLabel('Auth profile')).toHaveValue('__new__');
    await expect(dialog.getByRole('button', { name: /Vendor — Policy Gate/ })).toContainText('Pick a vendor');
    await expect(dialog).not.toContainText('enroll_secret');
    await expect(dialog).not.toContainText('IPC');

    await dialog.getByLabel('Friendly Name').fill('Core_SW1');
    await dialog.getByLabel('Host', { exact: true }).fill('10.0.0.1');
    await pickVendor(page, dialog, 'Linux / Unix server (read-only commands, no shell syntax)');
    await dialog.getByLabel('Username').fill('admin');
    await dialog.getByLabel('Password', { exact: true }).fill('s3cret');
    await expect(dialog.getByTestId('inline-profile')).toContainText('Saved as the auth profile core_sw1');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog).toHaveCount(0);

    expect(await sent(page)).toEqual([
      ['add_auth_profile', { name: 'core_sw1', input: { username: 'admin', secret: { backend: 'keyring', key: 'corvane/core_sw1' } } }],
      ['enroll_secret', { profileName: 'core_sw1', value: 's3cret' }],
      ['add_device', { input: expect.objectContaining({ id: 'Core_SW1', vendor: 'linux', auth: 'core_sw1' }) }],
    ]);
  });

  test('asks for the vendor and the username instead of guessing them', async ({ page }) => {
    await boot(page, empty);
    const dialog = await openFirstDevice(page);
    await dialog.getByLabel('Friendly Name').fill('r1');
    await dialog.getByLabel('Host', { exact: true }).fill('10.0.0.1');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByText('Vendor is required')).toBeVisible();
    await pickVendor(page, dialog, 'Juniper Junos');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByText('Username is required')).toBeVisible();
    expect(await sent(page)).toEqual([]);
  });

  test('a refused add keeps the made profile: the retry neither makes it again nor asks for the password again', async ({ page }) => {
    await boot(page, empty);
    await setReply(page, 'add_device', { err: "device id 'r1' is already in use" });
    const dialog = await openFirstDevice(page);
    await dialog.getByLabel('Friendly Name').fill('r1');
    await dialog.getByLabel('Host', { exact: true }).fill('10.0.0.1');
    await pickVendor(page, dialog, 'Juniper Junos');
    await dialog.getByLabel('Sign in with').selectOption('ssh_agent');
    await dialog.getByLabel('Username').fill('netops');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByRole('alert')).toHaveText("device id 'r1' is already in use");

    await setReply(page, 'add_device', { ok: null });
    await dialog.getByLabel('Friendly Name').fill('r2');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog).toHaveCount(0);
    const log = await sent(page);
    expect(log.map(([cmd]) => cmd)).toEqual(['add_auth_profile', 'add_device', 'add_device']);
    expect(log[0][1]).toEqual({ name: 'r1', input: { username: 'netops', secret: { backend: 'ssh_agent', public_key_fingerprint: null } } });
    expect(log[2][1]).toMatchObject({ input: { id: 'r2', auth: 'r1' } });
  });
});
