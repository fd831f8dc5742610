import type { Page } from '@playwright/test';
import { fakeDevice } from '../src/bridge/fake/fixtures';
import { boot, calls, expect, submitRefusedAdd, test } from './fixtures';

const row = (page: Page, id: string) => page.getByTestId(`device-row-${id}`);
const focusedKey = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.treeKey ?? null);

test.describe('the device tree from the keyboard', () => {
  test('is one Tab stop; the arrows walk the rows, Left and Right fold groups, Space selects', async ({ page }) => {
    await boot(page);
    await page.getByPlaceholder('Search devices...').focus();
    // The list itself (for its own menu), then the tree.
    await page.keyboard.press('Tab');
    await expect(page.getByTestId('device-list')).toBeFocused();
    await page.keyboard.press('Tab');
    // Rows in order: dc1, core, core-sw1, infra, bastion, edge-r1.
    expect(await focusedKey(page)).toBe('g:dc1');
    await expect(page.locator('[role=tree] [tabindex="0"]')).toHaveCount(1);
    for (const key of ['g:dc1/core', 'd:core-sw1', 'g:infra']) {
      await page.keyboard.press('ArrowDown');
      expect(await focusedKey(page)).toBe(key);
    }
    await page.keyboard.press('ArrowLeft');
    await expect(page.getByTestId('group-row-infra')).toHaveAttribute('aria-expanded', 'false');
    await page.keyboard.press('ArrowDown');
    expect(await focusedKey(page)).toBe('d:edge-r1');
    await page.keyboard.press('End');
    expect(await focusedKey(page)).toBe('d:edge-r1');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowRight');
    await expect(page.getByTestId('group-row-infra')).toHaveAttribute('aria-expanded', 'true');
    await page.keyboard.press('ArrowRight');
    expect(await focusedKey(page)).toBe('d:bastion');
    await page.keyboard.press('ArrowLeft');
    expect(await focusedKey(page)).toBe('g:infra');

    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    await expect(row(page, 'core-sw1')).toHaveAttribute('data-selected', 'true');
    await page.keyboard.press('End');
    await page.keyboard.press('Control+Space');
    await expect(page.locator('[data-selected="true"]')).toHaveCount(2);
    // Tab leaves the tree in one step, from wherever the focus is in it.
    await page.keyboard.press('Tab');
    expect(await focusedKey(page)).toBeNull();
    await page.keyboard.press('Shift+Tab');
    expect(await focusedKey(page)).toBe('d:edge-r1');
  });

  test('a large inventory draws only the rows in view, and the keyboard still reaches every row', async ({ page }) => {
    const device = (i: number) =>
      fakeDevice(`r${String(i).padStart(4, '0')}`, { host: `10.1.${i >> 8}.${i & 255}`, group: i < 100 ? 'first' : null });
    const devices = Array.from({ length: 3000 }, (_, i) => device(i));
    await boot(page, { config: { replies: { list_devices: { ok: devices }, list_groups: { ok: ['first'] } } } });
    const tree = page.getByRole('tree', { name: 'Device tree' });
    // The group row and every device: all held, a few drawn.
    await expect(tree).toHaveAttribute('data-rows', '3001');
    await expect(row(page, 'r0000')).toBeVisible();
    expect(await tree.locator('[role=treeitem]').count()).toBeLessThan(200);
    await expect(row(page, 'r2999')).toHaveCount(0);

    // End reaches the last row, which was not drawn, and brings it into view.
    await row(page, 'r0000').focus();
    await page.keyboard.press('End');
    await expect.poll(() => focusedKey(page)).toBe('d:r2999');
    await expect(row(page, 'r2999')).toBeInViewport();
    await expect(row(page, 'r0000')).toHaveCount(0);
    // The row above it is there for ArrowUp; Home goes all the way back.
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => focusedKey(page)).toBe('d:r2998');
    await page.keyboard.press('Home');
    await expect.poll(() => focusedKey(page)).toBe('g:first');

    // The Tab stop stays drawn however far the list is scrolled away from it.
    await page.keyboard.press('End');
    await expect.poll(() => focusedKey(page)).toBe('d:r2999');
    await page.getByTestId('device-list').evaluate((el) => el.scrollTo(0, 0));
    await page.getByPlaceholder('Search devices...').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await focusedKey(page)).toBe('d:r2999');
    // A click on a row drawn after scrolling selects it as before.
    await page.getByTestId('device-list').evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
    const middle = tree.locator('.device-row').nth(20);
    await middle.click();
    await expect(middle).toHaveAttribute('data-selected', 'true');
  });

  test('the list’s own menu opens from the keyboard on the focused list', async ({ page }) => {
    await boot(page);
    await page.getByTestId('device-list').focus();
    await page.keyboard.press('Shift+F10');
    await expect(page.getByRole('menu').getByRole('menuitem')).toHaveText(['New device...', 'New group...', 'Export sessions...']);
    await page.keyboard.press('ArrowDown');
    // The menu moves its focus on a timer; Enter before it lands would pick the first item.
    await expect(page.getByRole('menuitem', { name: 'New group...' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(page.getByRole('dialog', { name: 'New group' })).toBeVisible();
  });

  for (const key of ['Shift+F10', 'ContextMenu']) {
    test(`${key} on a focused device row opens that device's menu, not the list's`, async ({ page }) => {
      await boot(page);
      await row(page, 'bastion').focus();
      await page.keyboard.press(key);
      const menu = page.getByRole('menu');
      await expect(menu.getByRole('menuitem')).toHaveText(['Connect', 'Edit device...', 'Delete device...', 'Export sessions...']);
      // The menu has the keyboard: its first item is highlighted, the next is the edit.
      await expect(page.getByRole('menuitem', { name: 'Connect' })).toBeFocused();
      await page.keyboard.press('ArrowDown');
      await expect(page.getByRole('menuitem', { name: 'Edit device...' })).toBeFocused();
      await page.keyboard.press('Enter');
      await expect(page.getByRole('dialog', { name: 'Edit device' })).toBeVisible();
      await expect(page.getByRole('dialog', { name: 'Edit device' }).getByLabel('Friendly Name')).toHaveValue('bastion');
    });
  }
});

test.describe('modals and the keyboard', () => {
  test('a confirmation opens on Cancel, keeps Tab inside, and Enter there deletes nothing', async ({ page }) => {
    await boot(page);
    await row(page, 'bastion').focus();
    await page.keyboard.press('Shift+F10');
    await page.getByRole('menuitem', { name: 'Delete device...' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Delete bastion?' });
    const cancel = dialog.getByRole('button', { name: 'Cancel' });
    const del = dialog.getByRole('button', { name: 'Delete' });
    await expect(cancel).toBeFocused();
    for (const next of [del, cancel, del]) {
      await page.keyboard.press('Tab');
      await expect(next).toBeFocused();
    }
    await page.keyboard.press('Shift+Tab');
    await expect(cancel).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole('dialog')).toHaveCount(0);
    expect(await calls(page, 'delete_device')).toEqual([]);
  });

  test('Tab in an editor walks its own fields and wraps, never the page behind', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'New device' });
    await expect(dialog).toBeVisible();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
  });
});

test.describe('nested modals', () => {
  test('Tab in the profile editor opened over the device editor stays in the profile editor', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    await page.getByRole('dialog', { name: 'New device' }).getByRole('button', { name: '+ New' }).click();
    const editor = page.getByRole('dialog', { name: 'New auth profile' });
    await editor.getByLabel('Corvane Friendly Name').focus();
    for (let i = 0; i < 15; i++) {
      await page.keyboard.press('Tab');
      expect(await editor.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
  });
});

test.describe('editor fixes', () => {
  test('the jump-host search offers only what matches, so Enter on no match picks nothing', async ({ page }) => {
    await boot(page);
    await row(page, 'edge-r1').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit device...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit device' });
    await dialog.getByRole('button', { name: /Jump host/ }).click();
    await page.getByPlaceholder('Search by name or host...').fill('r9');
    await expect(page.locator('.picker-popover').getByRole('option')).toHaveCount(0);
    await expect(page.locator('.picker-popover')).toContainText('No matching device.');
    await page.keyboard.press('Enter');
    await page.getByPlaceholder('Search by name or host...').fill('bast');
    await expect(page.locator('.picker-popover').getByRole('option')).toHaveText([/^bastion/]);
    await page.keyboard.press('Enter');
    await expect(dialog.getByText('Path: You → bastion → this device')).toBeVisible();
  });

  test('a host of only blanks is refused in the form', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'New device' });
    await dialog.getByLabel('Friendly Name').fill('lab-r9');
    await dialog.getByLabel('Host', { exact: true }).fill('   ');
    await dialog.getByLabel('Auth profile').selectOption('lab');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByText('Host is required')).toBeVisible();
    expect(await calls(page, 'add_device')).toEqual([]);
  });

  test('a failed add is toasted with the core’s message in the title', async ({ page }) => {
    await boot(page);
    await submitRefusedAdd(page);
    const toast = page.locator('[data-sonner-toast]');
    await expect(toast.locator('[data-title]')).toHaveText("Failed to add device: device id 'bastion' is already in use");
    await expect(toast.locator('[data-description]')).toHaveCount(0);
  });

  test('a failed "Test connection" shows the error in a red box', async ({ page }) => {
    await boot(page, {
      config: {
        replies: {
          list_auth_profiles: { ok: [{ name: 'lab', username: 'netops', backend: 'ssh_agent', key_path: null }] },
          test_secret_resolve: { err: 'ssh-agent: no agent socket' },
        },
      },
    });
    await row(page, 'edge-r1').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit device...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit device' });
    await dialog.getByRole('button', { name: 'Test connection' }).click();
    const box = dialog.locator('.error-box--failure');
    await expect(box).toHaveText('ssh-agent: no agent socket');
    await expect(box).toHaveAttribute('role', 'alert');
    const [bg, colour] = await box.evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    expect(colour).toMatch(/^rgb\((\d+), (\d+), (\d+)\)$/);
    const [r, g, bl] = colour.match(/\d+/g)!.map(Number);
    expect(r).toBeGreaterThan(g + 60);
    expect(r).toBeGreaterThan(bl + 60);
    expect(bg).not.toBe('rgba(0, 0, 0, 0)');
  });

  test('"Secret not enrolled · Set value" is done by typing the secret', async ({ page }) => {
    await boot(page, { config: { replies: { test_secret_resolve: { err: 'no keyring entry' } } } });
    await page.getByTestId('sidebar-auth-profiles-button').click();
    await page.getByTestId('auth-profile-not-enrolled-lab').click();
    const dialog = page.getByRole('dialog', { name: 'Edit auth profile' });
    await expect(dialog.getByLabel('OS Keyring Friendly Name')).toHaveValue('corvane/lab');
    await page.getByTestId('auth-profile-secret-value').fill('pa55');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog).toHaveCount(0);
    const sent = (await calls(page)).filter((c) => c.cmd === 'update_auth_profile' || c.cmd === 'enroll_secret');
    expect(sent.map((c) => [c.cmd, c.args])).toEqual([
      ['update_auth_profile', { name: 'lab', input: { username: 'netops', secret: { backend: 'keyring', key: 'corvane/lab' } } }],
      ['enroll_secret', { profileName: 'lab', value: 'pa55' }],
    ]);
  });

  test('a renamed device’s tab shows its new id', async ({ page }) => {
    await boot(page);
    await page.keyboard.press('Control+k');
    await page.getByTestId('device-connect-edge-r1').click();
    const labels = page.getByRole('tablist', { name: 'Sessions' }).locator('.tab-label');
    await expect(labels).toHaveText(['edge-r1']);
    await row(page, 'edge-r1').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit device...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit device' });
    await dialog.getByLabel('Friendly Name').fill('edge-r2');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(labels).toHaveText(['edge-r2']);
  });
});

test.describe('legibility', () => {
  test('the ungroup zone appears without moving a row', async ({ page }) => {
    await boot(page);
    const before = await row(page, 'edge-r1').boundingBox();
    const from = (await row(page, 'bastion').boundingBox())!;
    await page.mouse.move(from.x + 20, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 30, from.y + from.height / 2 + 12, { steps: 5 });
    await expect(page.getByTestId('ungroup-zone')).toBeVisible();
    expect(await row(page, 'edge-r1').boundingBox()).toEqual(before);
    await page.mouse.up();
  });

  test('a dialog keeps its top edge when it grows', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'New device' });
    const top = (await dialog.boundingBox())!.y;
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByText('ID is required')).toBeVisible();
    expect((await dialog.boundingBox())!.y).toBe(top);
  });

  test('placeholders are drawn unlike values; checkboxes follow the dark theme', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'New device' });
    const host = dialog.getByLabel('Host', { exact: true });
    const placeholder = await host.evaluate((i) => getComputedStyle(i, '::placeholder').fontStyle);
    expect(placeholder).toBe('italic');
    const box = dialog.getByLabel('Forward SSH agent');
    const bg = await box.evaluate((b) => getComputedStyle(b).backgroundColor);
    expect(bg).not.toBe('rgb(255, 255, 255)');
  });
});
