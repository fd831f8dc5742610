// The APIs view against the fake core: controllers, the request workspace and
// what the page sends for them.
import fs from 'node:fs';
import type { Page } from '@playwright/test';
import { boot, calls, expect, setReply, store, test } from './fixtures';

async function openApis(page: Page) {
  await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'APIs' }).click();
  await expect(page.getByRole('complementary', { name: 'API controllers' })).toBeVisible();
}

const workspace = (page: Page, id: string) => page.getByTestId(`api-workspace-${id}`);

async function storageText(page: Page) {
  return page.evaluate(() => JSON.stringify({ ...localStorage }));
}

test.describe('controller editor', () => {
  test('NetBox fills its preset and needs a base URL; the saved input is generic', async ({ page }) => {
    await boot(page);
    await openApis(page);
    await page.getByRole('button', { name: 'Add controller' }).click();
    const dialog = page.getByRole('dialog', { name: 'New API controller' });
    await dialog.getByLabel('ID').fill('nb');
    await dialog.getByLabel('Name', { exact: true }).fill('NetBox lab');
    // a host typed for a self-hosted UniFi must not matter once the vendor changes
    await dialog.getByLabel('API surface').selectOption('network_local');
    await dialog.getByLabel('Vendor').selectOption('netbox');
    await expect(dialog.getByLabel('Controller host')).toHaveCount(0);
    await dialog.getByRole('tab', { name: 'Authentication' }).click();
    await expect(dialog.getByLabel('Auth', { exact: true })).toHaveValue('api_key');
    await expect(dialog.getByLabel('Header name')).toHaveValue('Authorization');
    await expect(dialog.getByLabel('Value prefix (optional)')).toHaveValue('Token ');
    await expect(dialog.getByLabel('Credential backend').locator('option')).toHaveText([
      'OS keychain',
      '1Password CLI (op)',
      'Environment variable',
    ]);
    await dialog.getByLabel('API key').fill('k');
    await dialog.getByRole('button', { name: 'Save' }).click();
    // the dialog jumps back to the tab of the failing field
    await expect(dialog.getByText('Base URL is required for a generic controller')).toBeVisible();
    await expect(dialog.getByText('Controller host')).toHaveCount(0);
    expect(await calls(page, 'add_api_session')).toEqual([]);

    // a key typed into the query is never sent: the editor says so and where it goes
    await dialog.getByLabel('Base URL').fill('https://netbox.lab/api?limit=5&api_key=0123abcd');
    await expect(dialog.getByRole('alert').filter({ hasText: 'api_key in the query looks like a credential' })).toBeVisible();
    await dialog.getByLabel('Base URL').fill('https://netbox.lab/api');
    await expect(dialog.getByText('looks like a credential')).toHaveCount(0);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog).toBeHidden();
    const [add] = await calls(page, 'add_api_session');
    expect(add.args!.input).toMatchObject({
      id: 'nb',
      vendor: 'netbox',
      kind: 'generic',
      host: null,
      base_url: 'https://netbox.lab/api',
      auth: { scheme: 'api_key', header: 'Authorization', value_prefix: 'Token ' },
    });
  });

  test('a keychain secret is referenced by id, then enrolled exactly as typed and never stored', async ({ page }) => {
    await boot(page);
    await openApis(page);
    await page.getByRole('button', { name: 'Add controller' }).click();
    const dialog = page.getByRole('dialog', { name: 'New API controller' });
    await dialog.getByLabel('ID').fill('office');
    await dialog.getByLabel('Name', { exact: true }).fill('Office');
    await dialog.getByRole('tab', { name: 'Authentication' }).click();
    await dialog.getByLabel('API key').fill('   ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByText('Enter the API key, or choose a 1Password / env backend.')).toBeVisible();
    expect(await calls(page, 'add_api_session')).toEqual([]);

    await dialog.getByLabel('API key').fill('  s3cret-key  ');
    await setReply(page, 'enroll_api_session_secret', { err: 'the keychain is locked' });
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByRole('alert')).toHaveText('Controller saved, but setting the API key failed: the keychain is locked');
    // Save again retries the key; the controller already exists, so it is updated, not added twice
    await setReply(page, 'enroll_api_session_secret', { ok: null });
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog).toBeHidden();
    expect(await calls(page, 'add_api_session')).toHaveLength(1);
    expect((await calls(page, 'update_api_session')).map((c) => c.args!.id)).toEqual(['office']);
    const [add] = await calls(page, 'add_api_session');
    expect(add.args!.input).toMatchObject({
      kind: 'site_manager',
      auth: { scheme: 'api_key', header: 'X-API-KEY' },
      secret: { backend: 'keyring', key: 'corvane/api-office' },
    });
    expect((await calls(page, 'enroll_api_session_secret')).map((c) => c.args)).toEqual([
      { apiSessionId: 'office', value: '  s3cret-key  ' },
      { apiSessionId: 'office', value: '  s3cret-key  ' },
    ]);
    expect(await storageText(page)).not.toContain('s3cret');
  });

  test('groups share their nodes, search filters flat, and delete asks first', async ({ page }) => {
    await boot(page);
    await openApis(page);
    const list = page.getByTestId('api-controller-list');
    await expect(page.getByTestId('api-group-MSP')).toBeVisible();
    await expect(page.getByTestId('api-group-MSP/ClientA')).toContainText('ClientA');
    await expect(page.getByTestId('api-group-MSP/ClientB')).toContainText('ClientB');
    await page.getByLabel('Search controllers').fill('zzz');
    await expect(list).toHaveText('No controllers match your search.');
    await page.getByLabel('Search controllers').fill('fmg');
    await expect(list.getByRole('button', { name: /^FortiManager/ })).toBeVisible();
    await expect(page.getByTestId('api-group-MSP')).toHaveCount(0);

    await setReply(page, 'delete_api_session', { err: 'api session fmg is in use' });
    await list.getByRole('button', { name: 'Delete FortiManager' }).click();
    const confirm = page.getByRole('alertdialog', { name: 'Delete FortiManager?' });
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await expect(confirm.getByRole('alert')).toHaveText('api session fmg is in use');
    await setReply(page, 'delete_api_session', { ok: null });
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await expect(confirm).toBeHidden();
    expect((await calls(page, 'delete_api_session')).map((c) => c.args)).toEqual([{ id: 'fmg' }, { id: 'fmg' }]);
  });
});

test.describe('request workspace', () => {
  test('a cloud UniFi tab registers each GET path once, Site Manager first; closing it closes the session', async ({ page }) => {
    await boot(page);
    await openApis(page);
    await page.getByTitle('Launch UniFi').click();
    await expect(workspace(page, 'unifi')).toBeVisible();
    await expect.poll(async () => (await calls(page, 'register_api_session')).length).toBe(1);
    const [reg] = await calls(page, 'register_api_session');
    const endpoints = reg.args!.endpoints as Array<[string, string]>;
    expect(reg.args!.id).toBe('unifi');
    expect(endpoints[0]).toEqual(['List hosts (consoles)', '/v1/hosts']);
    expect(new Set(endpoints.map(([, p]) => p)).size).toBe(endpoints.length);
    expect(endpoints.some(([, p]) => p.includes('/proxy/network/'))).toBe(true);
    const kinds = endpoints.map(([, p]) => (p.includes('/proxy/protect/') ? 'protect' : p.includes('/proxy/network/') ? 'network' : 'sm'));
    expect(kinds.indexOf('protect')).toBeGreaterThan(kinds.lastIndexOf('network'));
    expect(kinds.indexOf('network')).toBeGreaterThan(kinds.lastIndexOf('sm'));

    await page.getByRole('button', { name: 'Close UniFi' }).click();
    await expect.poll(async () => (await calls(page, 'close_api_session')).map((c) => c.args)).toEqual([{ id: 'unifi' }]);
  });

  test('a single-brace id blocks sending; DELETE and a FortiManager read both ask', async ({ page }) => {
    await boot(page);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    const ws = workspace(page, 'unifi');
    await ws.getByLabel('Request path').fill('/v1/sites/{siteId}');
    await ws.getByRole('button', { name: 'Send' }).click();
    await expect(ws.getByRole('alert')).toHaveText('Set a value for {siteId} before sending.');
    await expect(ws.getByText('Fill inline in the path: {siteId} — Network → List sites (id)')).toBeVisible();
    expect(await calls(page, 'api_send_request')).toEqual([]);

    await ws.getByLabel('Request path').fill('/v1/sites/abc');
    await ws.getByLabel('HTTP method').selectOption('DELETE');
    await ws.getByLabel('Request path').press('Enter');
    const ask = page.getByRole('alertdialog', { name: 'Send a DELETE to your live controller?' });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await expect(ask).toBeHidden();
    expect(await calls(page, 'api_send_request')).toEqual([]);
    await ws.getByRole('button', { name: 'Send' }).click();
    await ask.getByRole('button', { name: 'Send DELETE' }).click();
    await expect.poll(async () => (await calls(page, 'api_send_request')).length).toBe(1);

    // a JSON-RPC read is a POST to /jsonrpc: it asks too
    await openApis(page);
    await page.getByRole('button', { name: 'Show FortiManager endpoints' }).click();
    await page.getByRole('button', { name: 'get /sys/status' }).click();
    const fmg = workspace(page, 'fmg');
    await fmg.getByLabel('Variable fmg_session').fill('sess-1');
    await fmg.getByRole('button', { name: 'Send' }).click();
    await expect(page.getByRole('alertdialog', { name: 'Send a POST to your live controller?' })).toBeVisible();
  });

  test('the Apstra login fills from the stored credential, captures the token and hands it to the core', async ({ page }) => {
    await boot(page);
    await openApis(page);
    await page.getByRole('button', { name: 'Show DC fabric endpoints' }).click();
    await page.getByRole('button', { name: 'POST Log in', exact: true }).click();
    const ws = workspace(page, 'fabric');
    await expect(ws.getByLabel('Request path')).toHaveValue('/api/aaa/login');
    await expect(ws.getByTestId('api-variables')).toContainText('{{username}}admin');
    await expect(ws.getByTestId('api-variables')).toContainText('••••••••');
    await setReply(page, 'api_send_request', {
      ok: { status: 201, headers: [['content-type', 'application/json']], body: '{"token":"tok-Abc123","id":"u1"}', truncated: false },
    });
    await ws.getByRole('button', { name: 'Send' }).click();
    await page.getByRole('button', { name: 'Send POST' }).click();
    await expect(page.getByText('Captured {{apstraToken}}')).toBeVisible();
    await expect.poll(async () => (await calls(page, 'api_set_session_auth')).map((c) => c.args)).toEqual([
      { apiSessionId: 'fabric', header: 'AuthToken', value: 'tok-Abc123' },
    ]);
    const [sent] = await calls(page, 'api_send_request');
    expect(sent.args!.body).toContain('"password": "{{password}}"');
    expect(sent.args!.body).toContain('"username": "{{username}}"');

    // a secret typed into the variables bar stays in memory
    await ws.getByLabel('Request path').fill('/api/x?k={{apiKey}}');
    await ws.getByLabel('HTTP method').selectOption('POST');
    await ws.getByRole('textbox', { name: 'Body' }).fill('{"pass":"{{adminPassword}}"}');
    await ws.getByLabel('Variable adminPassword').fill('typed-Pa55');
    await ws.getByLabel('Variable apiKey').fill('typed-K3y');
    await expect(ws.getByLabel('Variable adminPassword')).toHaveAttribute('type', 'password');
    const stored = await storageText(page);
    for (const secret of ['tok-Abc123', 'typed-Pa55', 'typed-K3y']) expect(stored).not.toContain(secret);
  });

  test('a pending fingerprint opens the trust dialog; trusting pins it and sends again once', async ({ page }) => {
    await boot(page);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    const ws = workspace(page, 'unifi');
    const fp = 'ab'.repeat(32);
    await setReply(page, 'api_send_request', { err: 'transport error: certificate verify failed (port 8443)' });
    await setReply(page, 'api_pending_cert', { ok: fp });
    await ws.getByLabel('Request path').fill('/v1/hosts');
    await ws.getByRole('button', { name: 'Send' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Untrusted certificate' });
    await expect(dialog.getByTestId('api-fingerprint')).toHaveText(Array(32).fill('AB').join(':'));
    await setReply(page, 'api_send_request', { ok: { status: 200, headers: [], body: '[]', truncated: false } });
    await dialog.getByRole('button', { name: 'Trust & connect' }).click();
    await expect(dialog).toBeHidden();
    await expect(ws.getByText('Status:')).toBeVisible();
    expect((await calls(page, 'api_trust_cert')).map((c) => c.args)).toEqual([{ id: 'unifi', sha256Hex: fp }]);
    expect(await calls(page, 'api_send_request')).toHaveLength(2);
    await expect(ws.getByRole('alert')).toHaveCount(0);
  });

  test('the workspace fills its tab, before a response and with a short one', async ({ page }) => {
    await boot(page);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    const ws = workspace(page, 'unifi');
    const tab = page.locator('.tab-content:not([hidden])');
    const fills = async () => {
      const [a, b] = [(await ws.boundingBox())!, (await tab.boundingBox())!];
      expect(Math.abs(a.x - b.x)).toBeLessThanOrEqual(1);
      expect(Math.abs(a.width - b.width)).toBeLessThanOrEqual(1);
      expect(Math.abs(a.height - b.height)).toBeLessThanOrEqual(1);
    };
    await expect(ws.getByLabel('Request path')).toBeVisible();
    await fills();
    await setReply(page, 'api_send_request', { ok: { status: 200, headers: [], body: '[]', truncated: false } });
    await ws.getByLabel('Request path').fill('/v1/hosts');
    await ws.getByRole('button', { name: 'Send' }).click();
    await expect(ws.getByTestId('api-response-body')).toContainText('[]');
    await fills();
  });

  test('bodies, headers and history render as text', async ({ page }) => {
    await boot(page);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    const ws = workspace(page, 'unifi');
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await setReply(page, 'api_send_request', {
      ok: { status: 200, headers: [['x-note', hostile]], body: JSON.stringify({ note: hostile, n: 1 }), truncated: false },
    });
    await setReply(page, 'api_session_history', { ok: `GET /v1/hosts\n${hostile}` });
    await ws.getByLabel('Request path').fill('/v1/hosts');
    await ws.getByRole('button', { name: 'Send' }).click();
    await expect(ws.getByTestId('api-response-body')).toContainText(`"note": "${hostile.replace(/"/g, '\\"')}"`);
    await expect(ws.locator('.json-key').first()).toHaveText('"note"');
    await ws.getByRole('button', { name: 'Headers (1)' }).click();
    await expect(ws.getByText(hostile)).toBeVisible();
    await ws.getByRole('button', { name: 'Session history' }).click();
    await expect(ws.getByTestId('api-history')).toContainText(hostile);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await expect(page.locator('img[src="x"]')).toHaveCount(0);
  });
});

test.describe('user collections', () => {
  test('saving scrubs credentials; a Postman file imports, and an oversized or hostile one ends in a toast', async ({ page }) => {
    test.setTimeout(120_000);
    await boot(page);
    await store(page, 'openApiTab', 'fabric', 'DC fabric');
    const ws = workspace(page, 'fabric');
    await ws.getByLabel('HTTP method').selectOption('POST');
    await ws.getByLabel('Request path').fill('/api/users');
    await ws.getByRole('textbox', { name: 'Body' }).fill('{"name":"ops","password":"Hunter2-lit"}');
    await ws.getByRole('button', { name: '+ Add' }).click();
    await ws.getByPlaceholder('Header').fill('X-Auth-Token');
    await ws.getByPlaceholder('Value', { exact: true }).fill('tok-literal-9');
    await ws.getByRole('button', { name: 'Save request to a collection' }).click();
    await page.getByLabel('New collection name').fill('Mine');
    await page.getByRole('button', { name: 'Save request', exact: true }).click();
    await expect(page.getByText('Saved with password, X-Auth-Token replaced by a {{variable}} — credentials are never saved to disk.')).toBeVisible();
    await expect(page.getByText('Saved “/api/users”')).toBeVisible();
    const stored = await storageText(page);
    expect(stored).toContain('{{password}}');
    expect(stored).toContain('{{X_Auth_Token}}');
    for (const secret of ['Hunter2-lit', 'tok-literal-9']) expect(stored).not.toContain(secret);

    await openApis(page);
    await page.getByRole('button', { name: 'Show DC fabric endpoints' }).click();
    const block = page.getByTestId('api-controller-fabric').getByTestId('api-user-collections');
    await expect(block).toContainText('Mine');
    const input = block.getByTestId('postman-import-input');
    await input.setInputFiles({
      name: 'lab.postman_collection.json',
      mimeType: 'application/json',
      buffer: Buffer.from(
        JSON.stringify({
          info: { name: 'Lab', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/collection.json' },
          item: [{ name: 'Purge cache', request: { method: 'PURGE', url: 'https://{{host}}/cache#all' } }],
        }),
      ),
    });
    await expect(page.getByText('Imported “Lab” (1 requests)')).toBeVisible();
    await block.getByRole('button', { name: 'PURGE Purge cache' }).click();
    await expect(ws.getByLabel('Request path')).toHaveValue('/cache');
    await ws.getByRole('button', { name: 'Send' }).click();
    await expect(page.getByRole('alertdialog', { name: 'Send a PURGE to your live controller?' })).toBeVisible();
    await page.keyboard.press('Escape');

    const big = test.info().outputPath('big.json');
    fs.writeFileSync(big, Buffer.alloc(20_971_521, 32));
    await input.setInputFiles(big);
    await expect(page.getByText('File is too large (max 20 MB).')).toBeVisible();
    // nesting far deeper than any stack: the import stops at 20 folders and says so
    const deep = `{"info":{"name":"Deep"},"item":${'[{"item":'.repeat(200000)}[]${'}]'.repeat(200000)}}`;
    await input.setInputFiles({ name: 'deep.json', mimeType: 'application/json', buffer: Buffer.from(deep) });
    await expect(page.getByText('Imported “Deep” (0 requests, 1 note(s))')).toBeVisible();
    await expect(page.getByText('Collection exceeded 2000 requests or 20 folders deep; the rest was skipped.')).toBeVisible();
  });
});
