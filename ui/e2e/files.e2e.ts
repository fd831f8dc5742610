import type { Page } from '@playwright/test';
import { boot, calls, emitEvent, expect, setReply, store, test } from './fixtures';

const GiB = 1024 ** 3;
const file = (name: string, size = 100) => ({ name, kind: 'file', size, mtime: 1772355900, perms: '-rw-r--r--' });
const dir = (name: string) => ({ name, kind: 'dir', size: 4096, mtime: 1772355900, perms: 'drwxr-xr-x' });

function setFolder(page: Page, side: 'remote' | 'local', path: string, entries: unknown[]) {
  return page.evaluate(([s, p, e]) => window.__corvaneFake!.setFolder(s as 'remote', p as string, e as never), [side, path, entries] as const);
}

const panel = (page: Page, side: 'local' | 'remote') => page.getByTestId(`files-panel-${side}`);
const list = (page: Page, side: 'local' | 'remote') => panel(page, side).getByRole('grid');
const row = (page: Page, side: 'local' | 'remote', name: string) => panel(page, side).locator(`[data-testid="files-row"][data-name="${name}"]`);
const rowNames = (page: Page, side: 'local' | 'remote') =>
  panel(page, side).locator('[data-testid="files-row"]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-name')));
const selectedNames = (page: Page, side: 'local' | 'remote') =>
  panel(page, side)
    .locator('[data-testid="files-row"][aria-selected="true"]')
    .evaluateAll((rows) => rows.map((r) => r.getAttribute('data-name')));

// Opens file transfer to core-sw1 from the Files sidebar; returns its session id.
async function openFiles(page: Page): Promise<string> {
  await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'Files' }).click();
  await page.getByTestId('device-row-core-sw1').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Open file transfer' }).click();
  await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toHaveValue('/home/netops');
  await expect(panel(page, 'local').getByLabel('Local path')).toHaveValue('/home/engineer');
  const [connect] = await calls(page, 'files_connect');
  expect(connect.args).toEqual({ deviceId: 'core-sw1' });
  return page.evaluate(() => {
    const s = (window as unknown as { __corvaneStore: { getState(): { sessions: Array<{ sessionId: string; kind?: string }> } } }).__corvaneStore;
    return s.getState().sessions.find((r) => r.kind === 'files')!.sessionId;
  });
}

// A desktop drop as the shell reports it, at the centre of the given element.
async function shellDrop(page: Page, target: ReturnType<Page['getByTestId']>, paths: string[]) {
  const box = (await target.boundingBox())!;
  const position = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await emitEvent(page, 'window:drag-enter', { paths, position });
  await emitEvent(page, 'window:drag-drop', { paths, position });
}

function transferEvent(sessionId: string, id: string, over: Record<string, unknown>) {
  return {
    session_id: sessionId,
    id,
    direction: 'upload',
    state: 'running',
    name: 'firmware.bin',
    bytes_done: 0,
    bytes_total: null,
    files_done: 0,
    files_total: 1,
    rate_bps: null,
    skipped: 0,
    warnings: [],
    error: null,
    ...over,
  };
}

test.describe('file transfer pane', () => {
  test('opens from the sidebar, lists both sides, and shows a hostile name as text', async ({ page }) => {
    const { errors } = await boot(page);
    const hostile = '<img src=x onerror=alert(1)>';
    await setFolder(page, 'remote', '/home/netops', [file(hostile), file('.hidden-only')]);
    await page.evaluate(() => {
      (window as unknown as { alerted: boolean }).alerted = false;
      window.alert = () => ((window as unknown as { alerted: boolean }).alerted = true);
    });
    await openFiles(page);
    await expect(row(page, 'remote', hostile)).toContainText(hostile);
    await expect(page.getByTestId('file-transfer-pane').locator('img')).toHaveCount(0);
    expect(await page.evaluate(() => (window as unknown as { alerted: boolean }).alerted)).toBe(false);
    await expect(rowNames(page, 'local')).resolves.toEqual(['backups', 'firmware.bin', 'notes.txt']);
    await expect(row(page, 'local', 'firmware.bin')).toContainText('50 MiB');
    await expect(row(page, 'local', 'backups')).toContainText('—');
    expect(errors).toEqual([]);
  });

  test('a tab opened without a known home lists "." and settles on the absolute home', async ({ page }) => {
    await boot(page);
    await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'Files' }).click();
    await store(page, 'openFilesTab', 'files-restored', 'edge-r1');
    await expect(panel(page, 'remote').getByLabel('edge-r1 path')).toHaveValue('/home/netops');
    expect((await calls(page, 'files_list_dir')).map((c) => c.args)).toEqual([{ sessionId: 'files-restored', path: '.' }]);
    await expect(rowNames(page, 'remote')).resolves.toEqual(['configs', 'logs', 'notes.txt', 'running.cfg']);
  });

  test('a failed open toasts with the device and keeps the message until dismissed', async ({ page }) => {
    await boot(page);
    await setReply(page, 'files_connect', { err: 'authentication failed for netops@10.0.0.1' });
    await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'Files' }).click();
    await page.getByTestId('device-row-core-sw1').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Open file transfer' }).click();
    await expect(page.getByText('Couldn\'t open file transfer to "core-sw1"')).toBeVisible();
    const sidebar = page.getByTestId('sidebar');
    await expect(sidebar.getByText('authentication failed for netops@10.0.0.1')).toBeVisible();
    await sidebar.getByRole('button', { name: 'Dismiss file transfer error' }).click();
    await expect(sidebar.getByText('authentication failed for netops@10.0.0.1')).toHaveCount(0);
    await expect(page.getByTestId('file-transfer-pane')).toHaveCount(0);
  });

  test('files dragged in from the desktop show where they go and upload there', async ({ page }) => {
    await boot(page);
    await openFiles(page);
    const pane = page.getByTestId('file-transfer-pane');
    const box = (await pane.boundingBox())!;
    const position = { x: box.x + 40, y: box.y + 40 };
    await emitEvent(page, 'window:drag-enter', { paths: [], position });
    await expect(page.getByTestId('files-drop-overlay')).toContainText('Drop to upload to core-sw1/home/netops');
    await emitEvent(page, 'window:drag-over', { position: { x: 2, y: 2 } });
    await expect(page.getByTestId('files-drop-overlay')).toHaveCount(0);
    await emitEvent(page, 'window:drag-drop', { paths: ['/tmp/image.bin'], position: { x: 2, y: 2 } });
    await page.waitForTimeout(200);
    expect(await calls(page, 'files_check_conflicts')).toHaveLength(0);
    await emitEvent(page, 'window:drag-drop', { paths: ['/tmp/image.bin'], position });
    await expect.poll(async () => (await calls(page, 'files_enqueue')).map((c) => c.args)).toEqual([
      { args: { session_id: expect.any(String), direction: 'upload', policy: 'overwrite', items: [{ source_path: '/tmp/image.bin', dest_dir: '/home/netops' }] } },
    ]);
  });

  test('a folder of only hidden entries says so until .hidden is on', async ({ page }) => {
    await boot(page);
    await setFolder(page, 'remote', '/home/netops', [file('.profile'), file('.ssh')]);
    await openFiles(page);
    await expect(panel(page, 'remote')).toContainText('Only hidden entries here — toggle .hidden to show them.');
    await panel(page, 'remote').getByRole('button', { name: '.hidden' }).click();
    await expect(rowNames(page, 'remote')).resolves.toEqual(['.profile', '.ssh']);
  });

  test('a row drag from local to remote checks, then enqueues once with source and folder', async ({ page }) => {
    await boot(page);
    await openFiles(page);
    await row(page, 'local', 'firmware.bin').dragTo(list(page, 'remote'));
    await expect.poll(async () => (await calls(page, 'files_enqueue')).length).toBe(1);
    const items = [{ source_path: '/home/engineer/firmware.bin', dest_dir: '/home/netops' }];
    const sent = (await calls(page)).filter((c) => c.cmd === 'files_check_conflicts' || c.cmd === 'files_enqueue');
    expect(sent.map((c) => [c.cmd, c.args])).toEqual([
      ['files_check_conflicts', { args: { session_id: expect.any(String), direction: 'upload', items } }],
      ['files_enqueue', { args: { session_id: expect.any(String), direction: 'upload', policy: 'overwrite', items } }],
    ]);
    // Dropping on the list it came from does nothing.
    await row(page, 'local', 'notes.txt').dragTo(list(page, 'local'));
    await page.waitForTimeout(200);
    expect(await calls(page, 'files_check_conflicts')).toHaveLength(1);
  });

  test('a row drag the shell also reports as a native drop transfers once', async ({ page }) => {
    await boot(page);
    await openFiles(page);
    const remoteList = list(page, 'remote');
    await row(page, 'remote', 'running.cfg').hover();
    await page.mouse.down();
    const box = (await remoteList.boundingBox())!;
    const local = (await list(page, 'local').boundingBox())!;
    await page.mouse.move(local.x + local.width / 2, local.y + local.height / 2, { steps: 8 });
    // The shell's drop arrives while the page's drag is still in flight.
    await emitEvent(page, 'window:drag-drop', { paths: [], position: { x: local.x + 10, y: local.y + 10 } });
    await page.mouse.up();
    await expect.poll(async () => (await calls(page, 'files_enqueue')).length).toBe(1);
    await page.waitForTimeout(300);
    const [sent] = await calls(page, 'files_enqueue');
    expect(sent.args).toMatchObject({ args: { direction: 'download', items: [{ source_path: '/home/netops/running.cfg', dest_dir: '/home/engineer' }] } });
    expect(await calls(page, 'files_enqueue')).toHaveLength(1);
    expect(box.width).toBeGreaterThan(0);
  });

  test('twelve conflicts: one prompt for the batch, eight names, skip or cancel', async ({ page }) => {
    await boot(page);
    const names = Array.from({ length: 12 }, (_, i) => `cfg-${String(i + 1).padStart(2, '0')}.txt`);
    await setFolder(page, 'local', '/home/engineer', names.map((n) => file(n)));
    await setFolder(page, 'remote', '/home/netops', names.map((n) => file(n)));
    await openFiles(page);
    await row(page, 'local', names[0]).click();
    await row(page, 'local', names[11]).click({ modifiers: ['Shift'] });
    await expect(selectedNames(page, 'local')).resolves.toHaveLength(12);
    await panel(page, 'local').getByRole('button', { name: 'Upload selected' }).click();
    const dialog = page.getByTestId('overwrite-dialog');
    await expect(dialog.getByRole('heading')).toHaveText('12 items already exist');
    await expect(dialog).toContainText('These names are already in use on core-sw1. Choose once for the whole transfer.');
    await expect(dialog.locator('li')).toHaveText(names.slice(0, 8));
    await expect(dialog).toContainText('and 4 more');
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(dialog.getByRole('button', { name: 'Skip existing' })).toBeFocused();

    // A second transfer while the question is open is refused.
    await shellDrop(page, page.getByTestId('file-transfer-pane'), ['/home/engineer/cfg-01.txt']);
    await expect(page.getByText('Finish the current transfer prompt first')).toBeVisible();
    expect(await calls(page, 'files_check_conflicts')).toHaveLength(1);

    await dialog.getByRole('button', { name: 'Skip existing' }).click();
    await expect.poll(async () => (await calls(page, 'files_enqueue')).map((c) => (c.args as { args: { policy: string } }).args.policy)).toEqual(['skip']);

    await panel(page, 'local').getByRole('button', { name: 'Upload selected' }).click();
    await expect(dialog).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await panel(page, 'local').getByRole('button', { name: 'Upload selected' }).click();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toHaveCount(0);
    await page.waitForTimeout(200);
    expect(await calls(page, 'files_enqueue')).toHaveLength(1);
    expect(await calls(page, 'files_check_conflicts')).toHaveLength(3);
  });

  test('a closed session shows the banner, refuses transfers, and Reconnect keeps both folders', async ({ page }) => {
    await boot(page);
    const id = await openFiles(page);
    await row(page, 'local', 'backups').dblclick();
    await row(page, 'remote', 'configs').dblclick();
    await expect(panel(page, 'local').getByLabel('Local path')).toHaveValue('/home/engineer/backups');
    await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toHaveValue('/home/netops/configs');

    await emitEvent(page, `files:${id}:closed`, { session_id: id, reason: 'closed' });
    const banner = page.getByText('The file transfer connection closed. Reconnecting keeps this tab and both folders.');
    await expect(banner).toBeVisible();
    await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toBeDisabled();
    await expect(panel(page, 'remote').getByRole('button', { name: 'Refresh listing' })).toBeDisabled();

    await shellDrop(page, page.getByTestId('file-transfer-pane'), ['/home/engineer/notes.txt']);
    await expect(page.getByText('Reconnect before uploading — this file transfer session is closed.')).toBeVisible();
    await row(page, 'local', 'core-sw1.cfg').dblclick();
    await expect(page.getByText('Reconnect before transferring — this file transfer session is closed.')).toBeVisible();
    expect(await calls(page, 'files_check_conflicts')).toHaveLength(0);
    // The local side still browses.
    await list(page, 'local').focus();
    await page.keyboard.press('Backspace');
    await expect(panel(page, 'local').getByLabel('Local path')).toHaveValue('/home/engineer');
    await row(page, 'local', 'backups').dblclick();

    await page.getByRole('button', { name: 'Reconnect' }).click();
    await expect(banner).toHaveCount(0);
    expect((await calls(page, 'files_reconnect')).map((c) => c.args)).toEqual([{ sessionId: id }]);
    await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toHaveValue('/home/netops/configs');
    await expect(panel(page, 'local').getByLabel('Local path')).toHaveValue('/home/engineer/backups');
    await expect(rowNames(page, 'remote')).resolves.toEqual(['r1.cfg', 'r2.cfg']);
  });

  test('Shift-click selects in the shown order, whatever the sort', async ({ page }) => {
    await boot(page);
    await setFolder(page, 'remote', '/home/netops', [file('a', 10), file('b', 50), file('c', 30), file('d', 50), file('e', 20), dir('zdir')]);
    await openFiles(page);
    const header = panel(page, 'remote').getByRole('button', { name: /^Size/ });
    await header.click();
    await header.click();
    await expect(header).toHaveText('Size ▼');
    // Folders first; equal sizes in reverse name order when descending.
    await expect(rowNames(page, 'remote')).resolves.toEqual(['zdir', 'd', 'b', 'c', 'e', 'a']);
    await row(page, 'remote', 'b').click();
    await row(page, 'remote', 'e').click({ modifiers: ['Shift'] });
    await expect(selectedNames(page, 'remote')).resolves.toEqual(['b', 'c', 'e']);
    await row(page, 'remote', 'a').click({ modifiers: ['Control'] });
    await expect(selectedNames(page, 'remote')).resolves.toEqual(['b', 'c', 'e', 'a']);
  });

  test('keys: Enter opens and transfers, Backspace goes up, F2 renames, Delete asks with the exact text', async ({ page }) => {
    await boot(page);
    await openFiles(page);
    const remoteList = list(page, 'remote');
    await row(page, 'remote', 'configs').click();
    await remoteList.press('Enter');
    await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toHaveValue('/home/netops/configs');
    await remoteList.press('Backspace');
    await expect(panel(page, 'remote').getByLabel('core-sw1 path')).toHaveValue('/home/netops');

    await row(page, 'remote', 'running.cfg').click();
    await remoteList.press('Enter');
    await expect.poll(async () => (await calls(page, 'files_enqueue')).length).toBe(1);
    expect((await calls(page, 'files_enqueue'))[0].args).toMatchObject({
      args: { direction: 'download', items: [{ source_path: '/home/netops/running.cfg', dest_dir: '/home/engineer' }] },
    });

    await remoteList.press('F2');
    const rename = page.getByTestId('files-name-dialog');
    await rename.getByLabel('Name').fill('a/b');
    await rename.getByLabel('Name').press('Enter');
    await expect(rename).toContainText("A name can't contain a path separator.");
    await rename.getByLabel('Name').fill('startup.cfg');
    await rename.getByRole('button', { name: 'Rename' }).click();
    await expect(rename).toHaveCount(0);
    expect((await calls(page, 'files_rename')).map((c) => c.args)).toEqual([
      { sessionId: expect.any(String), from: '/home/netops/running.cfg', to: '/home/netops/startup.cfg' },
    ]);
    await expect(row(page, 'remote', 'startup.cfg')).toBeVisible();

    // Three items, two of them folders, in the shown order.
    await row(page, 'remote', 'configs').click();
    await row(page, 'remote', 'notes.txt').click({ modifiers: ['Shift'] });
    await remoteList.press('Delete');
    const confirm = page.getByTestId('confirm-delete-dialog');
    await expect(confirm.getByRole('heading')).toHaveText('Delete 3 items?');
    await expect(confirm).toContainText(
      'Permanently deletes 3 items on the device. 2 of them are folders and will be deleted with all their contents. This cannot be undone.',
    );
    await expect(confirm.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await expect(confirm).toHaveCount(0);
    expect((await calls(page, 'files_delete')).map((c) => [c.args?.path, c.args?.recursive])).toEqual([
      ['/home/netops/configs', true],
      ['/home/netops/logs', true],
      ['/home/netops/notes.txt', false],
    ]);
    await expect(rowNames(page, 'remote')).resolves.toEqual(['startup.cfg']);
  });

  test('the queue shows progress, time left and Done, then refreshes the destination', async ({ page }) => {
    await boot(page);
    const id = await openFiles(page);
    await row(page, 'local', 'firmware.bin').dblclick();
    await expect.poll(async () => (await calls(page, 'files_enqueue')).length).toBe(1);
    const queue = page.getByRole('region', { name: 'Transfers' });
    await emitEvent(page, 'files:transfer:update', transferEvent(id, 't-1', { bytes_done: 512 * 1024 ** 2, bytes_total: GiB, rate_bps: 1024 ** 2 }));
    const r = page.getByTestId('transfer-t-1');
    await expect(r).toContainText('50%');
    await expect(r).toContainText('512 MiB · 1.0 MiB/s · 8:32');
    await expect(queue).toContainText('(1 running · 0 queued)');
    await expect(r).not.toContainText('NaN');
    const before = (await calls(page, 'files_list_dir')).length;
    await emitEvent(page, 'files:transfer:update', transferEvent(id, 't-1', { state: 'done', bytes_done: GiB, bytes_total: GiB }));
    await expect(r).toContainText('Done');
    await expect.poll(async () => (await calls(page, 'files_list_dir')).length).toBeGreaterThan(before);
    await queue.getByRole('button', { name: 'Clear finished' }).click();
    await expect(queue).toHaveCount(0);
  });
});
