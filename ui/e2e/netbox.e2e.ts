import type { Page } from '@playwright/test';
import { boot, calls, expect, setReply, test } from './fixtures';

const sessions = [
  { id: 'unifi', name: 'UniFi', vendor: 'unifi', kind: 'generic', base_url: 'https://unifi/api/', tags: [] },
  { id: 'nb', name: 'NetBox', vendor: 'netbox', kind: 'generic', base_url: 'https://netbox.lab/api/', tags: [] },
];

const preview = {
  new: [
    {
      netbox_id: '11',
      proposed_device_id: 'leaf-1',
      host: '10.2.0.1',
      name: 'leaf-1',
      status: 'active',
      vendor_tag: 'junos',
      group: 'dc2',
      tags: ['role:leaf'],
      collides: false,
    },
    {
      netbox_id: '12',
      proposed_device_id: 'core-sw1',
      host: '10.2.0.2',
      name: 'core-sw1',
      status: 'active',
      vendor_tag: 'unknown',
      group: null,
      tags: [],
      collides: true,
    },
  ],
  changed: [{ device_id: 'edge-r1', netbox_id: '3', changes: [{ field: 'host', current: 'edge-r1.lab', incoming: '10.0.0.33' }] }],
  stale: [
    { device_id: 'core-sw1', netbox_id: '4', host: '10.0.0.1' },
    { device_id: 'bastion', netbox_id: '5', host: 'bastion.lab' },
  ],
  unchanged: 3,
  skipped: ['NetBox device 9 (core switch) has no primary IP and no usable name — nothing to connect to'],
  warnings: [],
  fetched: 8,
};

async function openNetBox(page: Page, replies: Record<string, unknown> = {}) {
  await boot(page, {
    config: {
      replies: {
        list_api_sessions: { ok: sessions },
        preview_netbox_sync: { ok: preview },
        apply_netbox_sync: { ok: { added: 0, updated: 0, deleted: 2 } },
        ...replies,
      } as never,
    },
  });
  await page.getByRole('button', { name: 'Import connections' }).first().click();
  await page.getByTestId('import-source-netbox').click();
  await expect(page.getByRole('heading', { name: 'Sync from NetBox' })).toBeVisible();
}

async function fetchPreview(page: Page) {
  await page.locator('#netbox-session-select').selectOption('nb');
  await page.getByTestId('netbox-fetch').click();
  await expect(page.getByTestId('netbox-summary')).toContainText('Fetched 8 from NetBox: 2 new, 1 changed, 2 stale, 3 unchanged');
}

test.describe('NetBox sync', () => {
  test('without a NetBox session only the hint shows', async ({ page }) => {
    await openNetBox(page, { list_api_sessions: { ok: [sessions[0]] } });
    await expect(page.getByTestId('netbox-no-session')).toBeVisible();
    await expect(page.getByTestId('netbox-fetch')).toHaveCount(0);
    await expect(page.getByTestId('netbox-fetch-all')).toHaveCount(0);
  });

  test('fetch, then the three tabs; unticking the last change leaves nothing to apply', async ({ page }) => {
    await openNetBox(page);
    await expect(page.getByTestId('netbox-fetch')).toBeDisabled();
    await expect(page.locator('#netbox-session-select option')).toHaveText(['Pick the NetBox controller', 'NetBox · https://netbox.lab/api/']);
    await fetchPreview(page);
    expect((await calls(page, 'preview_netbox_sync')).map((c) => c.args)).toEqual([{ apiSessionId: 'nb', activeOnly: true }]);
    await expect(page.getByTestId('netbox-tab-new')).toHaveText('New (2)');
    await expect(page.getByTestId('netbox-tab-changed')).toHaveText('Changed (1)');
    await expect(page.getByTestId('netbox-tab-stale')).toHaveText('Stale (2)');
    // New rows have no auth profile yet, so only the accepted change counts.
    const commit = page.getByTestId('netbox-commit');
    await expect(commit).toHaveText('Apply 1 change');
    await page.locator('#netbox-default-auth').selectOption('lab');
    await expect(commit).toHaveText('Apply 2 changes');
    await page.locator('#netbox-default-auth').selectOption('');
    await page.getByTestId('netbox-tab-changed').click();
    await expect(page.getByTestId('netbox-changed-edge-r1')).toContainText('edge-r1.lab');
    await page.getByTestId('netbox-change-edge-r1-host').uncheck();
    await expect(commit).toHaveText('Apply 0 changes');
    await expect(commit).toBeDisabled();
  });

  test('two deletes are confirmed, listing both, before anything is sent', async ({ page }) => {
    await openNetBox(page);
    await fetchPreview(page);
    await page.getByTestId('netbox-tab-changed').click();
    await page.getByTestId('netbox-change-edge-r1-host').uncheck();
    await page.getByTestId('netbox-tab-stale').click();
    await page.getByTestId('netbox-stale-core-sw1-delete').click();
    await page.getByTestId('netbox-stale-bastion-delete').click();
    await expect(page.getByTestId('netbox-tab-stale')).toHaveText('Stale (2) · 2 to delete');
    await page.getByTestId('netbox-commit').click();
    const dialog = page.getByTestId('netbox-delete-dialog');
    await expect(dialog).toContainText('Delete 2 devices from the inventory?');
    await expect(dialog).toContainText('These devices are marked Delete in the Stale tab: core-sw1, bastion.');
    expect(await calls(page, 'apply_netbox_sync')).toEqual([]);
    await page.getByTestId('netbox-confirm-deletes').click();
    await expect(page.getByText('NetBox sync applied — 0 added, 0 updated, 2 deleted')).toBeVisible();
    expect((await calls(page, 'apply_netbox_sync')).map((c) => c.args)).toEqual([
      { payload: { adds: [], updates: [], deletes: ['core-sw1', 'bastion'] } },
    ]);
  });

  test('a failed re-fetch shows its text above the tabs and keeps the preview', async ({ page }) => {
    await openNetBox(page);
    await page.locator('#netbox-session-select').selectOption('nb');
    await page.getByTestId('netbox-fetch-all').click();
    await expect(page.getByTestId('netbox-summary')).toBeVisible();
    const message = "NetBox returned HTTP 403 on page 1 — check the session's base URL (…/api) and API token";
    await setReply(page, 'preview_netbox_sync', { err: message });
    await page.getByTestId('netbox-refetch').click();
    await expect(page.getByTestId('netbox-fetch-error')).toHaveText(message);
    await expect(page.getByTestId('netbox-summary')).toContainText('Fetched 8 from NetBox');
    await expect(page.getByTestId('netbox-tab-new')).toHaveText('New (2)');
    expect((await calls(page, 'preview_netbox_sync')).map((c) => c.args)).toEqual([
      { apiSessionId: 'nb', activeOnly: false },
      { apiSessionId: 'nb', activeOnly: true },
    ]);
  });

  test('a self-signed NetBox asks for its certificate to be trusted, then fetches', async ({ page }) => {
    const fp = 'cd'.repeat(32);
    await openNetBox(page, {
      preview_netbox_sync: { err: 'HTTP transport error: connection failed: SSL certificate problem: self-signed certificate' },
      api_pending_cert: { ok: fp },
    });
    await page.locator('#netbox-session-select').selectOption('nb');
    await page.getByTestId('netbox-fetch').click();
    const dialog = page.getByRole('alertdialog', { name: 'Untrusted certificate' });
    await expect(dialog).toContainText('NetBox at https://netbox.lab/api/ presented a certificate your system doesn');
    await expect(dialog.getByTestId('api-fingerprint')).toHaveText(Array(32).fill('CD').join(':'));
    await expect(page.getByTestId('netbox-fetch-error')).toContainText('Check its fingerprint, then trust it to fetch.');
    await setReply(page, 'preview_netbox_sync', { ok: preview });
    await dialog.getByRole('button', { name: 'Trust & connect' }).click();
    await expect(dialog).toBeHidden();
    await expect(page.getByTestId('netbox-summary')).toContainText('Fetched 8 from NetBox');
    expect((await calls(page, 'api_trust_cert')).map((c) => c.args)).toEqual([{ id: 'nb', sha256Hex: fp }]);
    expect((await calls(page, 'preview_netbox_sync')).map((c) => c.args)).toEqual([
      { apiSessionId: 'nb', activeOnly: true },
      { apiSessionId: 'nb', activeOnly: true },
    ]);
  });

  test('records the inventory would refuse start unselected with their reason', async ({ page }) => {
    const reason = "host of device 'leaf-1' '10.2.0.1\\u0001' holds the control or line-separator character U+0001";
    await openNetBox(page, {
      preview_netbox_sync: {
        ok: {
          ...preview,
          new: [{ ...preview.new[0], refused: reason }, { ...preview.new[1], proposed_device_id: 'leaf-2', collides: false, refused: null }],
          changed: [{ ...preview.changed[0], refused: 'group of device ...' }],
        },
      },
    });
    await fetchPreview(page);
    await page.locator('#netbox-default-auth').selectOption('lab');
    await expect(page.getByTestId('import-status-nb-11')).toContainText(reason);
    await expect(page.getByTestId('netbox-commit')).toHaveText('Apply 1 change');
    await page.getByTestId('netbox-tab-changed').click();
    await expect(page.getByTestId('netbox-refused-edge-r1')).toContainText('group of device ...');
    await expect(page.getByTestId('netbox-change-edge-r1-host')).not.toBeChecked();
  });

  test('a refused apply keeps the choices and shows the commit error', async ({ page }) => {
    await openNetBox(page, { apply_netbox_sync: { err: "device 'edge-r1' not found" } });
    await fetchPreview(page);
    await page.getByTestId('netbox-commit').click();
    await expect(page.getByRole('alert').filter({ hasText: 'Import failed — nothing was written.' })).toContainText(
      "device 'edge-r1' not found",
    );
    await expect(page.getByTestId('netbox-commit')).toHaveText('Apply 1 change');
    const sent = (await calls(page, 'apply_netbox_sync'))[0].args as { payload: { updates: { id: string; input: { host: string } }[] } };
    expect(sent.payload.updates.map((u) => [u.id, u.input.host])).toEqual([['edge-r1', '10.0.0.33']]);
  });
});
