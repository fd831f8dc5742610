// The keyboard focus always has a place to go: after a dialog or the palette
// closes, after a palette command, and from pane to pane with F6.
import type { Page } from '@playwright/test';
import { boot, calls, expect, storeState, test } from './fixtures';

test.describe.configure({ timeout: 60_000 });

const signedIn = {
  replies: {
    cloud_me: { ok: { user_id: 'u1', usage: { percent_of_budget: 1 }, spend_pause_until: null } },
    chat_list: { ok: [{ chat_id: 'c1', model: 'claude-sonnet-5' }] },
    chat_messages: { ok: [] },
    chat_create: { ok: 'c-new' },
    get_local_models_settings: { ok: { enabled: false } },
    get_agent_chat_settings: { ok: { save_to_file: false } },
    send_input: { ok: null },
    resize_pty: { ok: null },
    list_available_shells: {
      ok: [
        { id: 'zsh', label: 'zsh', path: '/bin/zsh', program: '/bin/zsh', args: [], kind: 'shell', version: null, is_default: false },
        { id: 'bash', label: 'bash', path: '/bin/bash', program: '/bin/bash', args: [], kind: 'shell', version: null, is_default: true },
      ],
    },
    open_local_shell: { ok: { session_id: 'local-1', label: 'bash' } },
  },
};

// Without WebGL the emulator uses its DOM renderer, as in the real window here.
async function withoutWebgl(page: Page) {
  await page.addInitScript(() => {
    const original = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
      return kind.startsWith('webgl') ? null : (original as (...a: unknown[]) => unknown).call(this, kind, ...rest);
    } as typeof original;
  });
}

async function connect(page: Page, deviceId: string): Promise<string> {
  await page.keyboard.press('Control+k');
  await page.keyboard.type(`connect ${deviceId}`);
  await page.keyboard.press('Enter');
  await expect.poll(async () => (await calls(page, 'connect_device')).length).toBeGreaterThan(0);
  const sessions = await storeState<Array<{ sessionId: string; deviceId: string }>>(page, 'sessions');
  const id = sessions.filter((s) => s.deviceId === deviceId).at(-1)!.sessionId;
  await expect(page.getByTestId(`terminal-${id}`).locator('.xterm')).toBeVisible();
  return id;
}

const sentTo = async (page: Page, sessionId: string) =>
  (await calls(page, 'send_input')).filter((c) => c.args?.sessionId === sessionId).map((c) => c.args?.dataB64);

const b64 = (s: string) => Buffer.from(s, 'utf8').toString('base64').replace(/=+$/, '');

const focusedIn = (page: Page, selector: string) =>
  page.evaluate((sel) => document.activeElement?.closest(sel) !== null && document.activeElement !== document.body, selector);

async function paletteRun(page: Page, text: string) {
  await page.keyboard.press('Control+k');
  await expect(page.getByPlaceholder('Type a command or search devices...')).toBeFocused();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('dialog', { name: 'Command palette' })).toHaveCount(0);
}

test.describe('focus homes', () => {
  test.beforeEach(async ({ page }) => {
    await withoutWebgl(page);
    await boot(page, { config: signedIn });
  });

  test('Settings opened from the palette and closed gives the keys back to the terminal', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    await expect.poll(() => focusedIn(page, `[data-session-id="${id}"]`)).toBe(true);
    await paletteRun(page, 'open settings');
    const settings = page.getByTestId('settings-dialog');
    await expect(settings).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(settings).toHaveCount(0);
    await expect.poll(() => focusedIn(page, `[data-session-id="${id}"] .xterm`)).toBe(true);
    await page.keyboard.type('ab');
    await expect.poll(() => sentTo(page, id)).toEqual([b64('a'), b64('b')]);
  });

  test('"New chat" from the palette leaves the keys in the new chat’s composer', async ({ page }) => {
    await connect(page, 'core-sw1');
    await paletteRun(page, 'new chat');
    const composer = page.getByTestId('chat-view-c-new').getByRole('textbox', { name: 'Message' });
    await expect(composer).toBeFocused();
    await page.keyboard.type('show bgp');
    await expect(composer).toHaveValue('show bgp');
  });

  test('the import view opened from the palette takes the keys, and gives them back to the terminal when it closes', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    await paletteRun(page, 'import connections');
    await expect(page.getByTestId('import-step')).toHaveText('1 · Source');
    // Not a control of the chat or the sidebar behind it: Enter acts in the view.
    await expect.poll(() => focusedIn(page, '.import-view')).toBe(true);
    await page.getByRole('button', { name: 'Cancel import' }).click();
    await expect(page.getByTestId('import-step')).toHaveCount(0);
    await expect.poll(() => focusedIn(page, `[data-session-id="${id}"] .xterm`)).toBe(true);
    await page.keyboard.type('x');
    await expect.poll(() => sentTo(page, id)).toEqual([b64('x')]);
  });

  test('a palette command that changes nothing visible keeps the focus where it was', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    await paletteRun(page, 'refresh inventory');
    await expect.poll(() => focusedIn(page, `[data-session-id="${id}"] .xterm`)).toBe(true);
    await page.keyboard.type('x');
    await expect.poll(() => sentTo(page, id)).toEqual([b64('x')]);
  });

  test('a dialog opened from the palette whose opener is gone hands the focus home on close', async ({ page }) => {
    // No tab open: the home is the chat composer.
    await paletteRun(page, 'manage auth profiles');
    await expect(page.getByRole('dialog', { name: /Auth profiles/ })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog')).toHaveCount(0);
    await expect.poll(() => focusedIn(page, '[data-testid="chat-panel"] textarea')).toBe(true);
    // With the chat panel closed too, the sidebar.
    await page.keyboard.press('Control+j');
    await paletteRun(page, 'open settings');
    // The dialog's code loads on first use: Escape before it is up would close nothing.
    await expect(page.getByRole('dialog', { name: 'Settings' })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog')).toHaveCount(0);
    await expect.poll(() => focusedIn(page, '[data-testid="sidebar"]')).toBe(true);
  });

  test('F6 walks sidebar → tabs → terminal → chat and Shift+F6 walks back; the terminal gets no F6 bytes', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    await expect.poll(() => focusedIn(page, `[data-session-id="${id}"] .xterm`)).toBe(true);
    const order = [
      '[data-testid="chat-panel"] textarea',
      '[data-testid="sidebar"]',
      '[role="tablist"][aria-label="Sessions"] [role="tab"]',
      `[data-session-id="${id}"] .xterm`,
    ];
    for (const where of order) {
      await page.keyboard.press('F6');
      await expect.poll(() => focusedIn(page, where)).toBe(true);
    }
    await page.keyboard.press('Shift+F6');
    await expect.poll(() => focusedIn(page, order[2])).toBe(true);
    await page.keyboard.press('Shift+F6');
    await expect.poll(() => focusedIn(page, order[1])).toBe(true);
    expect(await sentTo(page, id)).toEqual([]);
  });

  test('F6 does not leave an open dialog', async ({ page }) => {
    await page.keyboard.press('Control+k');
    const input = page.getByPlaceholder('Type a command or search devices...');
    await expect(input).toBeFocused();
    await page.keyboard.press('F6');
    await expect(input).toBeFocused();
  });
});

test.describe('a terminal view still downloading', () => {
  test('a shell opened from the palette takes the keys once its view is there', async ({ page }) => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route(/\/assets\/SplitPaneView-[\w-]{8}\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.clock.install();
    await withoutWebgl(page);
    await boot(page, { config: signedIn });
    await paletteRun(page, 'local shell');
    await expect(page.getByTestId('tab-content-local-1').getByRole('status')).toContainText('Loading the terminal view');
    // Longer than any focus request waits: the chat's composer must not hold
    // the focus when the view arrives.
    await page.clock.runFor(5000);
    release();
    await expect(page.getByTestId('terminal-local-1').locator('.xterm')).toBeVisible();
    await expect.poll(() => focusedIn(page, '[data-session-id="local-1"] .xterm')).toBe(true);
  });
});

test.describe('palette commands', () => {
  test.beforeEach(async ({ page }) => {
    await withoutWebgl(page);
    await boot(page, { config: signedIn });
  });

  test('"focus" ranks the session entries above scattered matches', async ({ page }) => {
    await connect(page, 'core-sw1');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('focus core');
    await expect(page.locator('[cmdk-item]').first()).toHaveAttribute('data-testid', /^session-focus-/);
    await expect(page.locator('[cmdk-item][aria-selected="true"]')).toHaveAttribute('data-testid', /^session-focus-/);
  });

  test('a theme is chosen by name; themes are listed only while searching', async ({ page }) => {
    await page.keyboard.press('Control+k');
    await expect(page.locator('[data-testid^="theme-"]')).toHaveCount(0);
    await page.keyboard.type('nord');
    await expect(page.locator('[cmdk-item]').first()).toHaveAttribute('data-testid', 'theme-nord');
    await page.keyboard.press('Enter');
    await expect.poll(() => storeState<{ themeId: string | null }>(page, 'preferences').then((p) => p.themeId)).toBe('nord');
  });

  test('"New local shell" opens the default shell in a tab that takes the keys', async ({ page }) => {
    await paletteRun(page, 'local shell');
    await expect.poll(async () => (await calls(page, 'open_local_shell')).map((c) => c.args)).toEqual([
      { params: { program: '/bin/bash', label: 'bash', args: [] } },
    ]);
    await expect(page.getByTestId('terminal-local-1').locator('.xterm')).toBeVisible();
    await expect.poll(() => focusedIn(page, '[data-session-id="local-1"] .xterm')).toBe(true);
  });

  test('shortcut hints use the Linux key names', async ({ page }) => {
    await page.keyboard.press('Control+k');
    await expect(page.getByTestId('nav-toggle-sidebar').locator('kbd')).toHaveText('Ctrl+B');
    await expect(page.locator('.palette kbd')).not.toContainText(['⌘']);
  });
});
