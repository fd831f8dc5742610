import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { boot, calls, emitEvent, expect, setReply, store, storeState, test } from './fixtures';
import type { Page } from '@playwright/test';

const ARTIFACTS = process.env.CORVANE_UI_ARTIFACTS ?? resolve(import.meta.dirname, '../../build/ui-artifacts');

async function connect(page: Page, deviceId: string) {
  await page.keyboard.press('Control+k');
  await page.getByTestId(`device-connect-${deviceId}`).click();
}

const tabStrip = (page: Page) => page.getByRole('tablist', { name: 'Sessions' });
const tabLabels = (page: Page) => tabStrip(page).locator('.tab-label').allTextContents();

test.describe('the frame', () => {
  test('renders its regions, sets the menu check marks and breaks no security policy', async ({ page }) => {
    const { errors } = await boot(page, { storage: { 'corvane.preferences': '{"showBroadcastBar":true}' } });
    const switcher = page.getByRole('tablist', { name: 'Sidebar view' });
    await expect(switcher.getByRole('tab')).toHaveText(['SSH', 'APIs', 'Terminal', 'Files', 'pcaps']);
    await expect(switcher.getByRole('tab', { name: 'SSH' })).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByRole('complementary', { name: 'Devices' })).toBeVisible();
    await expect(page.getByText('Select a device from the sidebar to begin.')).toBeVisible();
    await expect(page.getByRole('complementary', { name: 'Chat panel' })).toBeVisible();
    await expect(page.locator('html')).toHaveAttribute('data-theme-id', 'corvane-default');
    await expect(page.getByRole('region', { name: 'Notifications alt+T' })).toBeAttached();
    await expect.poll(async () => (await calls(page, 'set_menu_checked')).map((c) => c.args)).toEqual(
      expect.arrayContaining([
        { id: 'view-button-bar', checked: false },
        { id: 'view-broadcast-bar', checked: true },
      ]),
    );
    expect(errors).toEqual([]);
  });

  test('with file transfer off the switcher shows SSH, APIs, Terminal and pcaps', async ({ page }) => {
    await boot(page, { config: { replies: { files_enabled: { ok: false } } } });
    const switcher = page.getByRole('tablist', { name: 'Sidebar view' });
    await expect(switcher.getByRole('tab')).toHaveText(['SSH', 'APIs', 'Terminal', 'pcaps']);
  });

  test('the switcher changes the sidebar, which collapses for all views at once', async ({ page }) => {
    await boot(page);
    await page.getByRole('tab', { name: 'APIs' }).click();
    await expect(page.getByRole('complementary', { name: 'API controllers' })).toBeVisible();
    await page.keyboard.press('Control+b');
    await expect(page.getByRole('complementary', { name: 'API controllers (collapsed)' })).toBeVisible();
    await page.getByRole('tab', { name: 'pcaps' }).click();
    await expect(page.getByRole('complementary', { name: 'Packet captures (collapsed)' })).toBeVisible();
    await page.getByRole('tab', { name: 'Terminal' }).click();
    await expect(page.getByText('Launch a shell from the sidebar to open a local terminal.')).toBeVisible();
  });

  test('tooltips: hover shows one beside its trigger, keyboard focus at once, Escape hides it', async ({ page }) => {
    await boot(page);
    const tooltip = page.getByRole('tooltip');
    const ssh = page.getByRole('tab', { name: 'SSH' });
    await expect(tooltip).toHaveCount(0);
    await ssh.hover();
    await expect(tooltip).toHaveText('SSH sessions');
    await expect(ssh).toHaveAttribute('aria-describedby', (await tooltip.getAttribute('id'))!);
    // To the right of the tab, level with it.
    const tab = (await ssh.boundingBox())!;
    const box = (await tooltip.boundingBox())!;
    expect(Math.abs(box.x - (tab.x + tab.width))).toBeLessThan(2);
    expect(Math.abs(box.y + box.height / 2 - (tab.y + tab.height / 2))).toBeLessThan(2);
    // Straight onto the next tab: one tooltip, the new text.
    await page.getByRole('tab', { name: 'APIs' }).hover();
    await expect(tooltip).toHaveText('API sessions');
    await page.mouse.move(700, 450);
    await expect(tooltip).toHaveCount(0);
    await expect(ssh).not.toHaveAttribute('aria-describedby');

    await page.getByRole('button', { name: 'Settings' }).focus();
    await expect(tooltip).toHaveText('Settings');
    await page.keyboard.press('Escape');
    await expect(tooltip).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Settings' })).toBeFocused();
  });

  test.describe('empty workspace', () => {
    test('an empty inventory shows the welcome panel', async ({ page }) => {
      await boot(page, { config: { replies: { list_devices: { ok: [] } } } });
      await expect(page.getByRole('heading', { name: 'Welcome to Corvane' })).toBeVisible();
      await page.getByRole('button', { name: 'Import from SecureCRT, ssh_config, or CSV' }).click();
      await expect.poll(() => storeState(page, 'importOpen')).toBe(true);
    });

    // The guides live on the service's web origin: the one the core reports, or none.
    for (const web of [{ ok: 'https://docs-host.example' }, { err: 'Cloud account is not available: this build names no cloud service' }]) {
      test(`the guides follow the web origin the core reports: ${'ok' in web ? web.ok : 'none'}`, async ({ page }) => {
        await boot(page, { config: { replies: { list_devices: { ok: [] }, cloud_web_base_url: web } } });
        await expect(page.getByRole('heading', { name: 'Welcome to Corvane' })).toBeVisible();
        const guide = page.getByRole('button', { name: 'View the quick-start guide' });
        if (!('ok' in web)) {
          await expect.poll(async () => (await calls(page, 'cloud_web_base_url')).length).toBeGreaterThan(0);
          await expect(guide).toHaveCount(0);
          await expect(page.getByTestId('welcome-panel')).not.toContainText('corvane.app');
          return;
        }
        await guide.click();
        await expect
          .poll(async () => (await calls(page)).filter((c) => c.kind === 'plugin' && c.op === 'open_url').map((c) => c.args?.url))
          .toEqual(['https://docs-host.example/docs/quick-start']);
      });
    }

    test('a broken inventory shows the loader’s message whole', async ({ page }) => {
      const message = "TOML parse error at line 3, column 1\n  |\n3 | [[device]\n  | ^\ninvalid table header";
      await boot(page, { config: { replies: { list_devices: { err: message } } } });
      await expect(page.getByRole('heading', { name: 'Inventory file failed to load' })).toBeVisible();
      await expect(page.locator('.error-box')).toHaveText(message);
    });

    test('a selected device is named with how to connect', async ({ page }) => {
      await boot(page);
      await page.getByRole('treeitem', { name: /edge-r1/ }).click();
      await expect(page.getByRole('heading', { name: 'edge-r1' })).toBeVisible();
      await expect(page.getByText('Double-click it or press Enter to open an SSH session.')).toBeVisible();
      // What it says works: Enter on the selected row connects it.
      await page.keyboard.press('Enter');
      await expect.poll(async () => (await calls(page, 'connect_device')).map((c) => c.args)).toEqual([{ deviceId: 'edge-r1' }]);
    });

    test('the offline banner shows while disconnected and goes when the network returns', async ({ page }) => {
      await boot(page, { config: { replies: { network_state: { ok: 'disconnected' } } } });
      const banner = page.getByTestId('offline-banner');
      await expect(banner).toHaveText('Corvane Cloud unreachable — cloud chat unavailable, lab access still works.');
      await emitEvent(page, 'network:state-changed', { state: 'connected' });
      await expect(banner).toBeHidden();
      await emitEvent(page, 'network:state-changed', { state: 'disconnected' });
      await page.getByRole('button', { name: 'Dismiss offline banner' }).click();
      await expect(banner).toBeHidden();
      expect(await page.evaluate(() => localStorage.getItem('corvane.offlineBannerDismissed'))).toBe('true');
    });
  });
});

test.describe('tabs', () => {
  test('connecting from the palette opens tabs; clicking, renaming and sorting work in place', async ({ page }) => {
    await boot(page);
    await connect(page, 'edge-r1');
    await connect(page, 'core-sw1');
    await connect(page, 'edge-r1');
    expect(await tabLabels(page)).toEqual(['edge-r1', 'core-sw1', 'edge-r1 (2)']);
    const [first] = (await calls(page, 'connect_device')).map((c) => c.args);
    expect(first).toEqual({ deviceId: 'edge-r1' });

    const tabs = tabStrip(page).getByRole('tab');
    await expect(tabs.nth(2)).toHaveAttribute('aria-selected', 'true');
    await tabs.nth(0).click();
    await expect(tabs.nth(0)).toHaveAttribute('aria-selected', 'true');

    await tabs.nth(1).locator('.tab-label').dblclick();
    const input = page.getByRole('textbox', { name: 'Tab name' });
    await expect(input).toHaveValue('core-sw1');
    await input.fill('  spine  ');
    await input.press('Enter');
    expect(await tabLabels(page)).toEqual(['edge-r1', 'spine', 'edge-r1 (2)']);

    // Escape cancels; leaving the field commits.
    await tabs.nth(1).locator('.tab-label').dblclick();
    await page.getByRole('textbox', { name: 'Tab name' }).fill('discarded');
    await page.keyboard.press('Escape');
    expect(await tabLabels(page)).toEqual(['edge-r1', 'spine', 'edge-r1 (2)']);

    await tabs.nth(0).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Sort tabs alphabetically' }).click();
    expect(await tabLabels(page)).toEqual(['edge-r1', 'edge-r1 (2)', 'spine']);
    // A right-click while the last menu is still closing goes to that menu's layer.
    await expect(page.getByRole('menu')).toHaveCount(0);

    await tabs.nth(2).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Reset to default name' }).click();
    expect(await tabLabels(page)).toEqual(['edge-r1', 'edge-r1 (2)', 'core-sw1']);
  });

  test('an overflowing strip scrolls the active tab into view and enables only the useful arrow', async ({ page }) => {
    await boot(page);
    for (let i = 1; i <= 7; i++) await store(page, 'addSession', `s${i}`, `distribution-switch-${i}.dc1`);
    const left = page.getByRole('button', { name: 'Scroll tabs left' });
    const right = page.getByRole('button', { name: 'Scroll tabs right' });
    await expect(tabStrip(page).getByRole('tab').last()).toBeInViewport();
    await expect(left).toBeEnabled();
    await expect(right).toBeDisabled();
    await store(page, 'setActiveTab', 's1');
    await expect(tabStrip(page).getByRole('tab').first()).toBeInViewport();
    await expect(left).toBeDisabled();
    await expect(right).toBeEnabled();
    await right.click();
    await expect(left).toBeEnabled();
  });

  test('the context menu offers terminal entries only on terminal tabs', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    const tabs = tabStrip(page).getByRole('tab');
    await tabs.nth(0).click({ button: 'right' });
    await expect(page.getByTestId('tab-menu').getByRole('menuitem')).toHaveText([
      'Rename...',
      'Export scrollback...',
      'Log session to file...',
      'Compare captures / diff output...',
      'Clear terminal',
      'Sort tabs alphabetically',
      'Close tab',
      'Close all tabs',
    ]);
    await page.keyboard.press('Escape');
    await expect(page.getByRole('menu')).toHaveCount(0);
    await tabs.nth(1).click({ button: 'right' });
    await expect(page.getByTestId('tab-menu').getByRole('menuitem')).toHaveText([
      'Rename...',
      'Sort tabs alphabetically',
      'Close tab',
      'Close all tabs',
    ]);
  });

  test('an ended session keeps its tab with a badge', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    const id = ((await storeState<Array<{ sessionId: string }>>(page, 'sessions'))[0]).sessionId;
    await store(page, 'markSessionEnded', id);
    await expect(tabStrip(page).getByTitle('Remote disconnected')).toHaveText('ended');
  });

  test('dragging a tab onto another reorders, onto a pane edge splits', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await connect(page, 'edge-r1');
    await connect(page, 'bastion');
    const tabs = tabStrip(page).getByRole('tab');
    await tabs.nth(0).click();

    // Onto another tab: the strip is reordered and the active tab stays.
    const from = (await tabs.nth(2).boundingBox())!;
    const to = (await tabs.nth(0).boundingBox())!;
    await page.mouse.move(from.x + 10, from.y + 10);
    await page.mouse.down();
    await page.mouse.move(to.x + 10, to.y + 10, { steps: 8 });
    await page.mouse.up();
    expect(await tabLabels(page)).toEqual(['bastion', 'core-sw1', 'edge-r1']);
    await expect(tabs.nth(1)).toHaveAttribute('aria-selected', 'true');

    // Onto the left edge of the visible pane: the tab becomes a pane beside it.
    const source = (await tabs.nth(2).boundingBox())!;
    const pane = (await page.locator('.tab-content:not([hidden]) .pane').first().boundingBox())!;
    await page.mouse.move(source.x + 10, source.y + 10);
    await page.mouse.down();
    await page.mouse.move(pane.x + 20, pane.y + pane.height / 2, { steps: 8 });
    await expect(page.locator('.edge-zone--left.is-over')).toBeVisible();
    await page.mouse.up();
    expect(await tabLabels(page)).toEqual(['bastion', 'core-sw1']);
    const layout = await page.evaluate(() => {
      const s = (window as unknown as { __corvaneStore: { getState(): { sessions: Array<{ deviceId: string; layout?: unknown }> } } })
        .__corvaneStore.getState();
      return s.sessions.find((r) => r.deviceId === 'core-sw1')?.layout;
    });
    expect(JSON.stringify(layout)).toMatch(/"dir":"row"/);
    await expect(page.locator('.tab-content:not([hidden]) .pane')).toHaveCount(2);
  });
});

test.describe('closing tabs', () => {
  test('a live terminal tab asks first; "Keep open" keeps it, "Close" disconnects it', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await page.getByRole('button', { name: 'Close core-sw1' }).click();
    const dialog = page.getByRole('alertdialog');
    await expect(dialog.getByRole('heading')).toHaveText('Close session?');
    await expect(dialog).toContainText('The connection to core-sw1 is still open. Closing this tab disconnects its session.');
    await dialog.getByRole('button', { name: 'Keep open' }).click();
    await expect(dialog).toBeHidden();
    expect(await tabLabels(page)).toEqual(['core-sw1']);
    expect(await calls(page, 'disconnect_session')).toEqual([]);

    await page.getByRole('button', { name: 'Close core-sw1' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Close', exact: true }).click();
    await expect(tabStrip(page)).toBeHidden();
    const id = (await calls(page, 'connect_device'))[0];
    expect((await calls(page, 'disconnect_session')).map((c) => c.args)).toHaveLength(1);
    expect(id).toBeTruthy();
  });

  test('an ended tab and an API tab close without asking; a failed disconnect still removes the tab', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await setReply(page, 'disconnect_session', { err: 'session 00000000 not found' });
    const id = ((await storeState<Array<{ sessionId: string }>>(page, 'sessions'))[0]).sessionId;
    await store(page, 'markSessionEnded', id);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    await page.getByRole('button', { name: 'Close UniFi' }).click();
    await page.getByRole('button', { name: 'Close core-sw1' }).click();
    await expect(tabStrip(page)).toBeHidden();
    await expect(page.getByRole('alertdialog')).toBeHidden();
    expect((await calls(page, 'disconnect_session')).map((c) => c.args)).toEqual([{ sessionId: id }]);
  });

  test('a split tab asks with the text for split tabs and disconnects every pane', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    const host = ((await storeState<Array<{ sessionId: string }>>(page, 'sessions'))[0]).sessionId;
    await store(page, 'markSessionEnded', host);
    await store(page, 'splitPaneWith', 'pane-1', 'core-sw1', host, 'row');
    await page.getByRole('button', { name: 'Close core-sw1' }).click();
    const dialog = page.getByRole('alertdialog');
    await expect(dialog).toContainText('Closing this tab disconnects all panes for core-sw1.');
    await expect(dialog.locator('strong')).toHaveText('all');
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await expect(tabStrip(page)).toBeHidden();
    expect((await calls(page, 'disconnect_session')).map((c) => c.args!.sessionId).sort()).toEqual([host, 'pane-1'].sort());
  });

  test('a file-transfer tab asks before closing only while a transfer runs', async ({ page }) => {
    await boot(page);
    await store(page, 'openFilesTab', 'files-1', 'edge-r1');
    await emitEvent(page, 'files:transfer:update', {
      session_id: 'files-1',
      id: 't-1',
      direction: 'upload',
      state: 'running',
      name: 'image.bin',
      bytes_done: 1,
      bytes_total: 10,
      files_done: 0,
      files_total: 1,
      rate_bps: null,
      skipped: 0,
      warnings: [],
      error: null,
    });
    await expect(page.getByTestId('transfer-t-1')).toBeVisible();
    await page.getByRole('button', { name: 'Close edge-r1' }).click();
    const dialog = page.getByRole('alertdialog');
    await expect(dialog.getByRole('heading')).toHaveText('Cancel transfers and close?');
    await expect(dialog).toContainText('1 transfer is still in progress to edge-r1. Closing this tab cancels it; partly copied files are cleaned up.');
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    expect((await calls(page, 'files_disconnect')).map((c) => c.args)).toEqual([{ sessionId: 'files-1' }]);

    // Nothing running: the tab closes without asking.
    await store(page, 'openFilesTab', 'files-2', 'edge-r1');
    await page.getByRole('button', { name: 'Close edge-r1' }).click();
    await expect.poll(async () => (await calls(page, 'files_disconnect')).length).toBe(2);
    await expect(dialog).toHaveCount(0);
  });

  test('close all counts connected and all sessions, and closes everything', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await connect(page, 'edge-r1');
    const [a] = await storeState<Array<{ sessionId: string }>>(page, 'sessions');
    await store(page, 'markSessionEnded', a.sessionId);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    await tabStrip(page).getByRole('tab').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Close all tabs' }).click();
    const dialog = page.getByRole('alertdialog');
    await expect(dialog.getByRole('heading')).toHaveText('Close all sessions?');
    await expect(dialog).toContainText(
      '1 of 3 sessions is still connected. Closing disconnects every open session and removes all tabs.',
    );
    await expect(dialog.locator('strong')).toHaveText(['1', '3']);
    await dialog.getByRole('button', { name: 'Close all' }).click();
    await expect(tabStrip(page)).toBeHidden();
    expect(await calls(page, 'disconnect_session')).toHaveLength(2);
  });
});

test.describe('errors and toasts', () => {
  test('a failed command shows a sticky error toast with the core’s message unchanged', async ({ page }) => {
    await page.clock.install();
    await boot(page);
    const message = 'ssh: connect to 10.0.0.1:22 failed: Connection refused (os error 111)';
    await setReply(page, 'connect_device', { err: message });
    await connect(page, 'core-sw1');
    const toast = page.locator('[data-sonner-toast][data-type="error"]');
    await expect(toast).toContainText('Connect to "core-sw1" failed');
    await expect(toast).toContainText(message);

    // Successes go after a few seconds; the error stays until closed.
    await page.clock.runFor(60_000);
    await expect(toast).toBeVisible();
    await toast.getByRole('button', { name: /close/i }).click();
    await expect(toast).toBeHidden();
    await expect(tabStrip(page)).toBeHidden();
  });
});

test.describe('room for the terminal', () => {
  test('a long sidebar error scrolls inside a few lines; the device list keeps its place', async ({ page }) => {
    await boot(page);
    const message = Array.from({ length: 40 }, (_, i) => `reason ${i + 1}: no route to host 192.0.2.${i}`).join('\n');
    await setReply(page, 'connect_device', { err: message });
    const row = page.getByTestId('device-row-edge-r1');
    const before = (await row.boundingBox())!;
    await page.getByTestId('device-row-core-sw1').dblclick();
    const strip = page.locator('.devices-sidebar .strip--error');
    await expect(strip).toContainText('reason 40');
    const box = (await strip.boundingBox())!;
    expect(box.height).toBeLessThan(160);
    expect(await strip.evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
    const after = (await row.boundingBox())!;
    expect(after.y - before.y).toBeLessThanOrEqual(box.height + 8);
    await expect(row).toBeInViewport();
    // Its dismiss button stays in reach.
    await expect(strip.getByRole('button', { name: 'Dismiss connect error' })).toBeInViewport();
  });

  for (const [width, chat] of [
    [1000, 260],
    [1200, 360],
    [1600, 420],
  ] as const) {
    test(`in a ${width} px window the chat panel takes ${chat} px and the terminal keeps the rest`, async ({ page }) => {
      await page.setViewportSize({ width, height: 760 });
      await boot(page);
      const panel = (await page.getByTestId('chat-panel').boundingBox())!;
      const workspace = (await page.getByTestId('workspace').boundingBox())!;
      expect(Math.round(panel.width)).toBe(chat);
      expect(workspace.width).toBeGreaterThanOrEqual(Math.min(480, width - 280 - 72 - chat));
    });
  }

  test('a width the user chose gives way to the terminal in a narrow window', async ({ page }) => {
    await page.setViewportSize({ width: 1100, height: 760 });
    await boot(page, { storage: { 'corvane.preferences': '{"chatPanelWidth":700}' } });
    const panel = (await page.getByTestId('chat-panel').boundingBox())!;
    const workspace = (await page.getByTestId('workspace').boundingBox())!;
    expect(panel.width).toBeLessThan(700);
    expect(workspace.width).toBeGreaterThanOrEqual(480);
  });

  test('error toasts keep clear of the chat panel, and only the five newest are kept', async ({ page }) => {
    await page.setViewportSize({ width: 1200, height: 760 });
    await boot(page);
    await setReply(page, 'connect_device', { err: 'Connection refused' });
    const errors = page.locator('[data-sonner-toast][data-type="error"]:not([data-removed="true"])');
    for (let i = 1; i <= 7; i++) {
      await page.getByTestId('device-row-core-sw1').dblclick();
      await expect(errors).toHaveCount(Math.min(i, 5));
    }
    const panel = (await page.getByTestId('chat-panel').boundingBox())!;
    const front = (await errors.last().boundingBox())!;
    expect(front.x + front.width).toBeLessThanOrEqual(panel.x);
  });

  // The toasts follow the panel's width as drawn: the default share of the window,
  // a width the user chose, and one the window is too narrow for.
  for (const [chatPanelWidth, viewport] of [
    [null, 1400],
    [520, 1400],
    [700, 1100],
  ] as const) {
    test(`a toast sits beside a chat panel of stored width ${chatPanelWidth} in a ${viewport} px window`, async ({ page }) => {
      await page.setViewportSize({ width: viewport, height: 760 });
      await boot(page, { storage: { 'corvane.preferences': JSON.stringify({ chatPanelWidth }) } });
      await setReply(page, 'connect_device', { err: 'Connection refused' });
      await page.getByTestId('device-row-core-sw1').dblclick();
      const toast = page.locator('[data-sonner-toast][data-type="error"]');
      await expect(toast).toHaveCount(1);
      const panel = (await page.getByTestId('chat-panel').boundingBox())!;
      const box = (await toast.boundingBox())!;
      expect(Math.round(panel.x - (box.x + box.width))).toBe(16);
    });
  }
});

test.describe('menu bridge and shortcuts', () => {
  test('"Jump to Session…" opens the palette on sessions; Ctrl+K closes it and reopens it on everything', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await emitEvent(page, 'menu:jump-to-session');
    const input = page.getByPlaceholder('Jump to an open session...');
    await expect(input).toBeVisible();
    await expect(page.locator('[cmdk-group-heading]')).toHaveText(['Sessions']);
    await page.keyboard.press('Control+k');
    await expect(input).toBeHidden();
    await page.keyboard.press('Control+k');
    await expect(page.getByPlaceholder('Type a command or search devices...')).toBeVisible();
    await expect(page.locator('[cmdk-group-heading]')).toHaveText(['Navigation', 'Devices', 'Sessions']);
  });

  test('"Sort Tabs Alphabetically" and the bar toggles act on the store and the menu', async ({ page }) => {
    await boot(page);
    await connect(page, 'edge-r1');
    await connect(page, 'bastion');
    await emitEvent(page, 'menu:sort-tabs');
    await expect.poll(() => tabLabels(page)).toEqual(['bastion', 'edge-r1']);
    await emitEvent(page, 'menu:toggle-button-bar');
    await expect.poll(async () => (await calls(page, 'set_menu_checked')).map((c) => c.args)).toContainEqual({
      id: 'view-button-bar',
      checked: true,
    });
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('corvane.preferences')!).showButtonBar)).toBe(true);
  });

  test('"Clear Terminal" and Ctrl+Shift+K clear the focused pane only', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await connect(page, 'edge-r1');
    const sessions = await storeState<Array<{ sessionId: string }>>(page, 'sessions');
    const focused = sessions[1].sessionId;
    await emitEvent(page, 'menu:clear-terminal');
    await expect.poll(async () => (await calls(page, 'clear_scrollback')).map((c) => c.args)).toEqual([
      { sessionId: focused },
    ]);
    await expect.poll(async () => (await calls(page)).filter((c) => c.kind === 'emit').map((c) => c.event)).toContain(
      `ui:clear-terminal:${focused}`,
    );

    await page.locator('body').click({ position: { x: 5, y: 890 } });
    await page.keyboard.press('Control+Shift+K');
    await expect.poll(async () => (await calls(page, 'clear_scrollback')).length).toBe(2);

    // Only an API tab: nothing to clear.
    await store(page, 'clearAllSessions');
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    await emitEvent(page, 'menu:clear-terminal');
    await page.keyboard.press('Control+Shift+K');
    await page.keyboard.press('Control+k');
    await expect(page.getByRole('dialog')).toBeVisible();
    expect(await calls(page, 'clear_scrollback')).toHaveLength(2);
  });

  test('Ctrl+B inside a terminal reaches the terminal; Ctrl+K there still opens the palette', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    await page.locator('[data-terminal-screen]').first().focus();
    await page.keyboard.press('Control+b');
    await expect(page.getByRole('complementary', { name: 'Devices' })).toBeVisible();
    await page.keyboard.press('Meta+b');
    await expect(page.getByRole('complementary', { name: 'Devices (collapsed)' })).toBeVisible();
    await page.locator('[data-terminal-screen]').first().focus();
    await page.keyboard.press('Control+k');
    await expect(page.getByRole('dialog', { name: 'Command palette' })).toBeVisible();
  });
});

test.describe('side panels and cards', () => {
  test('the session-info panel describes the focused session', async ({ page }) => {
    await boot(page);
    await connect(page, 'core-sw1');
    // The new terminal has the focus, and Ctrl+I belongs to it there.
    await page.keyboard.press('Meta+i');
    const panel = page.getByTestId('session-info');
    await expect(panel).toContainText('core-sw1');
    await expect(panel).toContainText('Connected · SSH');
    await expect(panel.locator('.info-row')).toHaveText([
      'Host10.0.0.1:22',
      'Viabastion',
      'Vendorarista_eos',
      'Groupdc1/core',
      'Authlab',
      /^ID[0-9a-f]{8}…$/,
      /^Opened\d+m ago$/,
      'Usernamenetops',
    ]);
    await panel.getByRole('button', { name: 'Disconnect session' }).click();
    await expect(panel).toContainText('Open a session to see its details here.');
  });

  test('notices show one at a time and stay dismissed after a restart', async ({ page }) => {
    const notices = ['n1', 'n2', 'n3'].map((id, i) => ({
      id,
      type: 'maintenance',
      severity: ['info', 'warning', 'outage'][i],
      title: `Notice ${id}`,
      body: `line one\nline two of ${id}`,
      created_at: '2026-03-01T00:00:00Z',
    }));
    const config = { replies: { cloud_me: { ok: { user_id: 'u-1', requires_terms_acceptance: false, notices } } } };
    await boot(page, { config, storage: { 'corvane.dismissedNoticeIds': '["n1"]' } });
    const card = page.getByTestId('notice-banner');
    await expect(card).toContainText('Notice n2');
    await card.getByRole('button', { name: 'Dismiss notice' }).click();
    await expect(card).toContainText('Notice n3');
    await expect(card).toHaveAttribute('data-severity', 'outage');
    await card.getByRole('button', { name: 'Dismiss notice' }).click();
    await expect(card).toBeHidden();
    await page.reload();
    await expect(page.getByRole('tablist', { name: 'Sidebar view' })).toBeVisible();
    await expect(page.getByTestId('notice-banner')).toBeHidden();
    expect(await page.evaluate(() => localStorage.getItem('corvane.dismissedNoticeIds'))).toBe('["n1","n2","n3"]');
  });

  test('a chat waiting off screen gets a card that leads to it', async ({ page }) => {
    await boot(page);
    await store(page, 'addChat', 'chat-a', 'model');
    await store(page, 'addChat', 'chat-b', 'model');
    // The chat on screen waits for nothing, so no approval dialog covers the cards.
    await store(page, 'addChat', 'chat-c', 'model');
    await emitEvent(page, 'propose-command:request', { chat_id: 'chat-a', request_id: 'r1', command: 'show run' });
    await emitEvent(page, 'propose-command:request', { chat_id: 'chat-b', request_id: 'r2', command: 'show ver' });
    await emitEvent(page, 'chat:chat-b:completed', { usage: {} });
    const cards = page.locator('.chat-card');
    await expect(cards).toHaveText(['Chat 1 needs approval', 'Chat 2 needs approval']);
    await emitEvent(page, 'propose-command:cancel', { chat_id: 'chat-a' });
    await expect(cards).toHaveText(['Chat 2 needs approval']);
    await emitEvent(page, 'chat:chat-a:completed', { usage: {} });
    await expect(cards).toHaveText(['Chat 1 finished — task complete', 'Chat 2 needs approval']);
    await store(page, 'toggleChatPanel');
    await cards.first().click();
    // Chat 2 is now off screen with its request still open.
    await expect(cards).toHaveText(['Chat 2 needs approval']);
    expect(await storeState(page, 'activeChatId')).toBe('chat-a');
    expect(await storeState(page, 'chatPanelOpen')).toBe(true);
  });
});

test.describe('updates on a desktop that has them', () => {
  test.use({ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)' });

  test('installs with progress and restarts; a skipped version stays hidden', async ({ page }) => {
    const update = { rid: 7, version: '0.2.0', currentVersion: '0.1.0', date: null, body: 'notes', rawJson: {} };
    await boot(page, {
      config: {
        plugins: { 'updater.check': { ok: update } },
        updateProgress: [
          { event: 'Started', data: { contentLength: 1000 } },
          { event: 'Progress', data: { chunkLength: 500 } },
          { event: 'Finished' },
        ],
      },
    });
    const card = page.getByTestId('update-banner');
    await expect(card).toContainText('Corvane 0.2.0 is ready to install.');
    await card.getByRole('button', { name: 'Install & Restart' }).click();
    await expect.poll(async () => (await calls(page)).filter((c) => c.kind === 'plugin').map((c) => `${c.plugin}.${c.op}`)).toEqual(
      expect.arrayContaining(['updater.check', 'updater.download_and_install', 'process.restart']),
    );
    await expect(card).toContainText('Installing… the app will restart.');

    await page.reload();
    await page.getByTestId('update-banner-skip').click();
    await expect(page.getByTestId('update-banner')).toBeHidden();
    expect(await page.evaluate(() => localStorage.getItem('corvane.updateSkippedVersion'))).toBe('0.2.0');
  });
});

test.describe('screenshots', () => {
  for (const theme of ['corvane-default', 'github-light']) {
    test(`the frame in ${theme}`, async ({ page }) => {
      await boot(page, { storage: { 'corvane.preferences': JSON.stringify({ themeId: theme }) } });
      await expect(page.locator('html')).toHaveAttribute('data-theme-id', theme);
      await connect(page, 'core-sw1');
      await connect(page, 'edge-r1');
      const host = ((await storeState<Array<{ sessionId: string }>>(page, 'sessions'))[1]).sessionId;
      await store(page, 'splitPaneWith', 'pane-shot', 'bastion', host, 'row');
      await store(page, 'setActivePane', host);
      await page.keyboard.press('Meta+i');
      await expect(page.getByTestId('session-info')).toContainText('Username');
      await expect(page.getByTestId('session-info')).not.toContainText('(loading…)');
      await expect(page.getByTestId('session-info')).toBeVisible();
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: resolve(ARTIFACTS, `frame-${theme}.png`) });
    });
  }
});
