// Moving between tabs by keyboard, from inside a terminal: Ctrl+Tab and
// Ctrl+Page Down forwards, with Shift or Page Up backwards, Alt+1…9 to a tab by
// its place. None of them reaches the shell; keys the window does not take do.
import type { Page } from '@playwright/test';
import { boot, calls, expect, storeState, test } from './fixtures';

test.describe.configure({ timeout: 90_000 });

const config = { replies: { send_input: { ok: null }, resize_pty: { ok: null } } };

async function connect(page: Page, deviceId: string): Promise<string> {
  const before = (await calls(page, 'connect_device')).length;
  await page.keyboard.press('Control+k');
  await page.keyboard.type(`connect ${deviceId}`);
  await page.keyboard.press('Enter');
  await expect.poll(async () => (await calls(page, 'connect_device')).length).toBe(before + 1);
  const sessions = await storeState<Array<{ sessionId: string; deviceId: string }>>(page, 'sessions');
  const id = sessions.filter((s) => s.deviceId === deviceId).at(-1)!.sessionId;
  await expect(page.getByTestId(`terminal-${id}`).locator('.xterm')).toBeVisible();
  return id;
}

const sent = async (page: Page) =>
  (await calls(page, 'send_input')).map((c) => Buffer.from(String(c.args?.dataB64), 'base64').toString('utf8'));

const keysIn = (page: Page, id: string) =>
  page.evaluate((sid) => document.activeElement?.closest(`[data-session-id="${sid}"]`) !== null, id);

test('tab keys switch tabs from a terminal and send it nothing; other keys still reach the shell', async ({ page }) => {
  await boot(page, { config });
  const ids = [await connect(page, 'core-sw1'), await connect(page, 'edge-r1'), await connect(page, 'bastion')];
  const active = () => storeState<string>(page, 'activeTabId');
  await expect.poll(active).toBe(ids[2]);
  await expect.poll(() => keysIn(page, ids[2])).toBe(true);

  const steps: Array<[string, number]> = [
    ['Control+Tab', 0],
    ['Control+Tab', 1],
    ['Control+Shift+Tab', 0],
    ['Control+PageUp', 2],
    ['Control+PageDown', 0],
    ['Alt+3', 2],
    ['Alt+2', 1],
    // No fourth tab: nothing changes.
    ['Alt+4', 1],
  ];
  for (const [keys, want] of steps) {
    await page.keyboard.press(keys);
    await expect.poll(active, keys).toBe(ids[want]);
    // The keys go with the tab to its terminal.
    await expect.poll(() => keysIn(page, ids[want]), keys).toBe(true);
  }
  expect(await sent(page)).toEqual([]);

  // Keys the window leaves alone: typed text, Ctrl+A, Page Down without Ctrl.
  await page.keyboard.type('ls');
  await page.keyboard.press('Control+a');
  await page.keyboard.press('PageDown');
  await expect.poll(() => sent(page)).toEqual(['l', 's', '\x01', '\x1b[6~']);
});
