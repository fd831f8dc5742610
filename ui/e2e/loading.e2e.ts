// What the page downloads at start, and what a view that cannot download shows.
import { expect, test, type Page } from '@playwright/test';
import { boot, store, storeState } from './fixtures';

// The script chunks the page asked for, by the module they are named after.
function chunkRequests(page: Page): string[] {
  const names: string[] = [];
  page.on('request', (r) => {
    const m = /\/assets\/([^/]+?)-[\w-]{8}\.js$/.exec(new URL(r.url()).pathname);
    if (m) names.push(m[1]);
  });
  return names;
}

// Makes every request for the chunk of `module` fail, as a missing file would.
function failChunk(page: Page, module: string) {
  return page.route(new RegExp(`/assets/${module}-[\\w-]{8}\\.js$`), (route) => route.abort('failed'));
}

test('start-up loads the first view only; the terminal view follows once the page is idle', async ({ page }) => {
  const requested = chunkRequests(page);
  const terminalView = page.waitForRequest(/\/assets\/SplitPaneView-[\w-]{8}\.js$/);
  await boot(page);
  await terminalView;
  expect(requested).toContain('index');
  for (const later of [
    'ApiSidebar',
    'ApiRequestWorkspace',
    'SettingsDialog',
    'AuthProfiles',
    'DeviceEditors',
    'ImportView',
    'FileTransferPane',
    'xterm',
    'Markdown',
  ]) {
    expect(requested, later).not.toContain(later);
  }
});

test.describe('a view whose download fails', () => {
  test('a pane says which view failed and why, in its place', async ({ page }) => {
    await failChunk(page, 'ApiSidebar');
    await boot(page);
    await page.getByRole('tab', { name: 'APIs' }).click();
    const failure = page.getByTestId('sidebar').getByRole('alert');
    await expect(failure).toContainText(/^The API sidebar failed to load: \S/);
    // The rest of the window goes on working.
    await page.getByRole('tab', { name: 'SSH' }).click();
    await expect(page.getByRole('tree', { name: 'Device tree' })).toBeVisible();
  });

  test('a dialog says it in a toast, closes, and says it again on the next try', async ({ page }) => {
    await failChunk(page, 'SettingsDialog');
    await boot(page);
    const button = page.locator('.sidebar-footer').getByRole('button', { name: 'Settings', exact: true });
    const toast = page.getByText(/^The settings failed to load: \S/);
    await button.click();
    await expect(toast).toHaveCount(1);
    await expect.poll(() => storeState(page, 'settingsDialogOpen')).toBe(false);
    await expect(page.getByRole('dialog', { name: 'Settings' })).toHaveCount(0);
    await button.click();
    await expect(toast).toHaveCount(2);
  });

  test('a terminal tab says so in place of its terminal', async ({ page }) => {
    await failChunk(page, 'SplitPaneView');
    await boot(page);
    await store(page, 'openShellTab', 'shell-1', 'bash');
    await expect(page.getByTestId('tab-content-shell-1').getByRole('alert')).toContainText(
      /^The terminal view failed to load: \S/,
    );
  });
});
