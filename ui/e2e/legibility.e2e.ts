// At the default window size (1400×900, chat panel open) what matters stays
// readable: file names keep their start and end, paths their width, packet
// addresses whole, every byte of the hex view in view, the policy vendor list
// clear of its label, and the save popover on a surface of its own.
import type { Locator, Page } from '@playwright/test';
import { boot, expect, setReply, store, test } from './fixtures';

const LONG = 'firmware-c9300-universalk9.17.09.04a.SPA.bin';

// The element's content fits its box: nothing cut off.
const fits = (l: Locator) => l.evaluate((el) => el.scrollWidth <= el.clientWidth + 1);

async function openFiles(page: Page) {
  await page.evaluate(
    (e) => window.__corvaneFake!.setFolder('remote', '/home/netops/Downloads', e as never),
    [{ name: LONG, kind: 'file', size: 1234567, mtime: 1772355900, perms: '-rw-r--r--' }],
  );
  await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'Files' }).click();
  await page.getByTestId('device-row-core-sw1').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Open file transfer' }).click();
}

test('file names, paths, packet addresses and hex bytes stay readable at 1400×900', async ({ page }) => {
  await boot(page);
  await openFiles(page);
  const remote = page.getByTestId('files-panel-remote');
  const path = remote.getByLabel('core-sw1 path');
  await path.fill('/home/netops/Downloads');
  await path.press('Enter');
  const name = remote.locator('.files-name').first();
  await expect(name).toHaveAttribute('title', LONG);
  // Start and end both in view: the extension is never the part cut off.
  await expect(name.locator('.middle-text-tail')).toHaveText(LONG.slice(-10));
  expect(await name.locator('.middle-text-tail').evaluate((el) => el.getBoundingClientRect().width)).toBeGreaterThan(0);
  expect((await name.boundingBox())!.width).toBeGreaterThanOrEqual(120);
  expect(await fits(path)).toBe(true);

  await page.evaluate(() => (window.__corvaneFake!.plugins['dialog.open'] = { ok: '/home/engineer/lab.pcapng' }));
  await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'pcaps' }).click();
  await page.getByTestId('captures-sidebar').getByRole('button', { name: 'Open capture file…' }).click();
  const pane = page.locator('.tab-content:not([hidden])').getByTestId('pcap-pane');
  const row = pane.locator('[data-testid="pcap-row"][data-number="10"]');
  await row.click();
  for (const cell of await row.locator('.middle-text').all()) expect(await fits(cell)).toBe(true);
  await expect(row.locator('.middle-text').first()).toHaveText('10.0.0.11');

  // Sixteen bytes a line, every one of them (and the character column) inside
  // the view's visible box, with nothing to scroll sideways.
  const hex = pane.getByTestId('pcap-hex');
  const line = hex.getByTestId('pcap-hex-line').first();
  await expect(line).toHaveText(/^0000  ([0-9a-f]{2} ){15}[0-9a-f]{2}  .{16}$/);
  expect(await fits(hex)).toBe(true);
  const [box, text] = [(await hex.boundingBox())!, (await line.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const r = range.getBoundingClientRect();
    return { left: r.left, right: r.right };
  }))];
  expect(text.left).toBeGreaterThanOrEqual(box.x);
  expect(text.right).toBeLessThanOrEqual(box.x + box.width);
});

test('the vendor list sits clear of its label', async ({ page }) => {
  const vendors = ['arista_eos', 'cisco_ios', 'cisco_iosxr', 'cisco_nxos', 'fortios', 'juniper_junos', 'mikrotik_routeros', 'paloalto_panos'];
  await boot(page, { config: { replies: { get_policy_settings: { ok: { user_dir: null, vendors, warnings: [] } } } } });
  await store(page, 'openSettingsDialog', 'policies');
  const list = page.getByTestId('policies-vendors');
  await expect(list).toHaveText(vendors.join(', '));
  const label = page.getByText('Loaded vendors', { exact: true });
  const [a, b] = [(await label.boundingBox())!, (await list.boundingBox())!];
  const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  expect(overlap).toBe(false);
  expect(await fits(list)).toBe(true);
});

test('the save-to-collection popover has a surface of its own', async ({ page }) => {
  await boot(page);
  await store(page, 'openApiTab', 'unifi', 'UniFi');
  await setReply(page, 'api_send_request', { ok: { status: 200, headers: [], body: '[]', truncated: false } });
  const ws = page.getByTestId('api-workspace-unifi');
  await ws.getByLabel('Request path').fill('/v1/hosts');
  await ws.getByRole('button', { name: 'Save request to a collection' }).click();
  const popover = page.locator('.api-save-popover');
  await expect(popover).toBeVisible();
  const bg = await popover.evaluate((el) => getComputedStyle(el).backgroundColor);
  expect(bg).not.toMatch(/rgba\(0, 0, 0, 0\)|transparent/);
});
