// The file and packet lists from the keyboard alone: the arrows, Home/End and
// Page Up/Down move the selection, type-ahead finds a file by name, and Enter,
// F2 and Delete act on the row reached that way.
import type { Page } from '@playwright/test';
import { boot, expect, test } from './fixtures';

const file = (name: string) => ({ name, kind: 'file', size: 100, mtime: 1772355900, perms: '-rw-r--r--' });
const dir = (name: string) => ({ name, kind: 'dir', size: 4096, mtime: 1772355900, perms: 'drwxr-xr-x' });

const panel = (page: Page, side: 'local' | 'remote') => page.getByTestId(`files-panel-${side}`);
const selected = (page: Page, side: 'local' | 'remote') =>
  panel(page, side)
    .locator('[data-testid="files-row"][aria-selected="true"]')
    .evaluateAll((rows) => rows.map((r) => r.getAttribute('data-name')));

// The selected row's fill against the list behind it.
async function selectionContrast(page: Page, rowSelector: string) {
  return page.evaluate((sel) => {
    const row = document.querySelector<HTMLElement>(sel)!;
    const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]: number[]) => {
      const lin = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const opaque = (el: HTMLElement | null): number[] => {
      for (; el; el = el.parentElement) {
        const c = rgb(getComputedStyle(el).backgroundColor);
        if (c.length === 3 || c[3] === 1) return c.slice(0, 3);
      }
      return [0, 0, 0];
    };
    const fill = opaque(row);
    const list = opaque(row.parentElement);
    const [hi, lo] = [lum(fill), lum(list)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  }, rowSelector);
}

async function openFiles(page: Page, entries: unknown[]) {
  await page.evaluate((e) => window.__corvaneFake!.setFolder('remote', '/home/netops', e as never), entries);
  await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'Files' }).click();
  await page.getByTestId('device-row-core-sw1').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Open file transfer' }).click();
  await expect(panel(page, 'remote').locator('[data-testid="files-row"]').first()).toBeVisible();
}

test.describe('the file list from the keyboard', () => {
  const names = ['alpha.cfg', 'backup', 'beta.cfg', 'core.log', 'firmware.bin', 'firmware-old.bin', 'zeta.txt'];
  const entries = [dir('backup'), ...names.filter((n) => n !== 'backup').map(file)];

  test('walks, extends, finds by typing, and Enter, F2 and Delete act on the row reached', async ({ page }) => {
    await boot(page);
    await openFiles(page, entries);
    const grid = panel(page, 'remote').getByRole('grid');
    await grid.focus();
    // Folders first, then the files by name.
    await page.keyboard.press('ArrowDown');
    expect(await selected(page, 'remote')).toEqual(['backup']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    expect(await selected(page, 'remote')).toEqual(['beta.cfg']);
    await page.keyboard.press('Shift+ArrowDown');
    expect(await selected(page, 'remote')).toEqual(['beta.cfg', 'core.log']);
    await page.keyboard.press('End');
    expect(await selected(page, 'remote')).toEqual(['zeta.txt']);
    await page.keyboard.press('Home');
    expect(await selected(page, 'remote')).toEqual(['backup']);
    await page.keyboard.press('PageDown');
    expect(await selected(page, 'remote')).toEqual(['zeta.txt']);
    await page.keyboard.press('PageUp');
    expect(await selected(page, 'remote')).toEqual(['backup']);

    // Type-ahead: a prefix typed quickly, then the same letter again steps on.
    await page.keyboard.type('firmware.');
    expect(await selected(page, 'remote')).toEqual(['firmware.bin']);
    await page.waitForTimeout(1100);
    await page.keyboard.press('f');
    expect(await selected(page, 'remote')).toEqual(['firmware-old.bin']);
    // The selection stands out from the list at 3:1.
    expect(await selectionContrast(page, '[data-testid="files-panel-remote"] .files-row--selected')).toBeGreaterThanOrEqual(3);

    await page.keyboard.press('F2');
    const rename = page.getByRole('dialog');
    await expect(rename.getByRole('textbox')).toHaveValue('firmware-old.bin');
    await page.keyboard.press('Escape');
    await expect(rename).toHaveCount(0);
    await expect(grid).toBeFocused();

    await page.keyboard.press('Delete');
    const confirm = page.getByRole('alertdialog');
    await expect(confirm).toContainText('firmware-old.bin');
    await page.keyboard.press('Escape');
    await expect(grid).toBeFocused();

    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toHaveValue('/home/netops/backup');
  });
});

test.describe('the packet list from the keyboard', () => {
  test('is one Tab stop whose arrows, Home/End and Page keys move the selection', async ({ page }) => {
    await boot(page);
    await page.evaluate(() => (window.__corvaneFake!.plugins['dialog.open'] = { ok: '/home/engineer/lab.pcapng' }));
    await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'pcaps' }).click();
    await page.getByTestId('captures-sidebar').getByRole('button', { name: 'Open capture file…' }).click();
    const pane = page.locator('.tab-content:not([hidden])').getByTestId('pcap-pane');
    const rows = pane.getByTestId('pcap-row');
    await expect(rows.first()).toBeVisible();
    const grid = pane.getByRole('grid', { name: 'Packets' });
    await grid.focus();
    await expect(grid).toBeFocused();
    const chosen = () => pane.locator('[data-testid="pcap-row"][aria-selected="true"]').getAttribute('data-number');
    await page.keyboard.press('ArrowDown');
    await expect.poll(chosen).toBe('1');
    await page.keyboard.press('ArrowDown');
    await expect.poll(chosen).toBe('2');
    await page.keyboard.press('ArrowUp');
    await expect.poll(chosen).toBe('1');
    await page.keyboard.press('End');
    await expect.poll(chosen).toBe('300');
    await page.keyboard.press('PageUp');
    await expect.poll(async () => Number(await chosen())).toBeLessThan(300);
    await page.keyboard.press('Home');
    await expect.poll(chosen).toBe('1');
    // The fields of the packet reached by keys are shown.
    await expect(pane.getByLabel('Packet fields')).toBeVisible();
    expect(await selectionContrast(page, '.pcap-row.is-selected')).toBeGreaterThanOrEqual(3);
  });
});
