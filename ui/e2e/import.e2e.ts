import type { Page } from '@playwright/test';
import { boot, calls, expect, setReply, storeState, test } from './fixtures';

const KEY = '/home/u/.ssh/id_ed25519';
const ENC = '/home/u/.ssh/id_enc';

const previewRow = (id: string, identity_key: string, over: Record<string, unknown> = {}) => ({
  id,
  host: `${id}.lab`,
  port: 22,
  username: null,
  vendor: 'unknown',
  group: null,
  jump_host: null,
  identity_key,
  collides: false,
  ...over,
});

const preview = {
  rows: [
    previewRow('core-sw1', 'user:netops|', { collides: true }),
    previewRow('r1', 'user:netops|', { group: 'imported/site-a', vendor: 'junos' }),
    previewRow('r2', `user:lab|${KEY}`, { jump_host: 'admin@r1' }),
    previewRow('r3', `user:enc|${ENC}`, { port: 2222 }),
  ],
  identities: [
    { key: 'user:netops|', login: 'netops', count: 2, auth_kind: 'unknown', suggested_backend: 'keyring', key_path: null },
    { key: `user:lab|${KEY}`, login: 'lab', count: 1, auth_kind: 'public_key_file', suggested_backend: 'ssh_key', key_path: KEY },
    { key: `user:enc|${ENC}`, login: 'enc', count: 1, auth_kind: 'public_key_file', suggested_backend: 'ssh_key', key_path: ENC },
  ],
  warnings: ['row 6: skipped (no host)'],
};

async function openWizard(page: Page, replies: Record<string, unknown> = {}) {
  await boot(page, {
    config: {
      plugins: { 'dialog.open': { ok: '/tmp/hosts.csv' } },
      replies: {
        preview_import: { ok: preview },
        probe_ssh_keys: {
          ok: [
            { path: ENC, verdict: { status: 'encrypted' } },
            { path: KEY, verdict: { status: 'unencrypted' } },
          ],
        },
        import_connections: { ok: { added: 3 } },
        ...replies,
      } as never,
    },
  });
  await page.getByRole('button', { name: 'Import connections' }).first().click();
  await expect(page.getByTestId('import-step')).toHaveText('1 · Source');
}

test.describe('import wizard', () => {
  test('source → credentials → review: batch key profiles, then one import of the valid rows', async ({ page }) => {
    await openWizard(page);
    await expect(page.getByRole('separator', { name: 'Or sync from a live source' })).toBeVisible();
    await expect(page.getByTestId('import-source-netbox')).toHaveText(
      'NetBoxDiff a NetBox instance against this inventory: import new devices, accept drift, review stale ones',
    );
    await page.getByTestId('import-source-csv').click();
    await expect(page.getByTestId('import-step')).toHaveText('2 · Credentials');
    const chooser = (await calls(page)).find((c) => c.kind === 'plugin' && c.op === 'open');
    expect(chooser?.args).toMatchObject({
      title: 'Choose your CSV file',
      filters: [
        { name: 'CSV', extensions: ['csv'] },
        { name: 'All files', extensions: ['*'] },
      ],
    });
    expect((await calls(page, 'preview_import')).map((c) => c.args)).toEqual([{ source: 'csv', path: '/tmp/hosts.csv' }]);
    await expect(page.getByText('3 distinct logins across 4 connections.', { exact: false })).toBeVisible();

    // The password login reuses the profile with its username; the key logins wait.
    await expect(page.getByTestId('cred-select-user:netops|')).toHaveValue('lab');
    await expect(page.getByText('1 key / agent login is ready to create automatically. 1 encrypted key needs a passphrase below.')).toBeVisible();
    const create = page.getByTestId('cred-batch-create');
    await expect(create).toHaveText('Create 1 key profile');
    await page.getByTestId(`cred-passphrase-user:enc|${ENC}`).fill(' two words ');
    await expect(create).toHaveText('Create 2 key profiles');
    await create.click();
    await expect(page.getByText('Created 2 key profiles')).toBeVisible();
    expect((await calls(page, 'add_auth_profile')).map((c) => c.args)).toEqual([
      { name: 'lab-2', input: { username: 'lab', secret: { backend: 'ssh_key', path: KEY, passphrase: null } } },
      {
        name: 'enc',
        input: {
          username: 'enc',
          secret: { backend: 'ssh_key', path: ENC, passphrase: { backend: 'keyring', key: 'corvane/enc-passphrase' } },
        },
      },
    ]);
    // Enrolled as typed, surrounding spaces included.
    expect((await calls(page, 'enroll_secret')).map((c) => c.args)).toEqual([{ profileName: 'enc', value: ' two words ' }]);

    await page.getByRole('button', { name: 'Continue to review' }).click();
    await expect(page.getByTestId('import-step')).toHaveText('3 · Review & import');
    await expect(page.getByTestId('import-counts')).toContainText('3 to import');
    await expect(page.getByTestId('import-counts')).toContainText('1 name conflict(s) skipped');
    await expect(page.getByTestId('import-status-0')).toHaveText('skipped');
    await page.getByRole('button', { name: '1 note(s)' }).click();
    await expect(page.getByText('row 6: skipped (no host)')).toBeVisible();

    // Including the conflicting row shows its error and keeps the count of valid rows.
    await page.getByLabel('Include core-sw1').check();
    await expect(page.getByTestId('import-status-0').locator('.import-status-errors')).toHaveAttribute('title', 'A device with this name already exists');
    await expect(page.getByTestId('import-commit')).toHaveText('Import 3');
    await page.getByLabel('Include core-sw1').uncheck();

    await page.getByTestId('import-commit').click();
    await expect(page.getByText('Imported 3 devices')).toBeVisible();
    await expect(page.getByTestId('import-step')).toHaveCount(0);
    const [sent] = await calls(page, 'import_connections');
    const devices = (sent.args as { devices: Array<Record<string, unknown>> }).devices;
    expect(devices.map((d) => [d.id, d.host, d.port, d.vendor, d.group, d.auth, d.jump_via])).toEqual([
      ['r1', 'r1.lab', 22, 'junos', 'imported/site-a', 'lab', null],
      ['r2', 'r2.lab', 22, 'unknown', null, 'lab-2', 'r1'],
      ['r3', 'r3.lab', 2222, 'unknown', null, 'enc', null],
    ]);
    expect(await storeState(page, 'activeDeviceId')).toBe('r1');
    expect(await storeState(page, 'importOpen')).toBe(false);
  });

  test('a refused import keeps the review and shows the commit-error strip', async ({ page }) => {
    await openWizard(page, { import_connections: { err: "device id 'r1' is already in use" } });
    await page.getByTestId('import-source-csv').click();
    await page.getByRole('button', { name: 'Continue to review' }).click();
    // Rows without a profile are not valid: give every row the lab profile.
    await page.getByLabel('Select all rows').check();
    await expect(page.getByTestId('import-bulk-bar')).toContainText('4 selected');
    await page.getByLabel('Auth profile for the selected rows').selectOption('lab');
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await page.getByTestId('import-commit').click();
    await expect(page.getByRole('alert').filter({ hasText: 'Import failed — nothing was written.' })).toHaveText(
      "Import failed — nothing was written. device id 'r1' is already in use",
    );
    await expect(page.getByText("Import failed: device id 'r1' is already in use")).toBeVisible();
    await expect(page.getByTestId('import-step')).toHaveText('3 · Review & import');
    await expect(page.getByTestId('import-commit')).toHaveText('Import 3');
  });

  test('parse failures stay on the source step; closing at any step sends nothing', async ({ page }) => {
    await openWizard(page, { preview_import: { ok: { rows: [], identities: [], warnings: [] } } });
    await page.getByTestId('import-source-ssh_config').click();
    await expect(page.getByRole('alert')).toHaveText('No connections were found in that file.');
    const chooser = (await calls(page)).filter((c) => c.kind === 'plugin' && c.op === 'open').at(-1);
    expect(chooser?.args).toMatchObject({ title: 'Choose your OpenSSH config file' });
    expect((chooser?.args as { filters?: unknown }).filters).toBeUndefined();
    await setReply(page, 'preview_import', { err: 'CSV parse error: missing required `host` column' });
    await page.getByTestId('import-source-csv').click();
    await expect(page.getByRole('alert')).toHaveText('CSV parse error: missing required `host` column');

    await setReply(page, 'preview_import', { ok: preview });
    await page.getByTestId('import-source-csv').click();
    await expect(page.getByTestId('import-step')).toHaveText('2 · Credentials');
    await page.getByRole('button', { name: 'Cancel import' }).click();
    await expect(page.getByTestId('import-step')).toHaveCount(0);
    await page.getByRole('button', { name: 'Import connections' }).first().click();
    await expect(page.getByTestId('import-step')).toHaveText('1 · Source');
    expect(await calls(page, 'import_connections')).toEqual([]);
    expect(await calls(page, 'add_auth_profile')).toEqual([]);
  });
});
