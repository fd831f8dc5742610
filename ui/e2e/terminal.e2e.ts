import type { Page } from '@playwright/test';
import { boot, calls, emitEvent, expect, setReply, store, storeState, test } from './fixtures';

// Each test starts emulators (xterm and its add-ons load lazily): more than the
// default time on a busy machine.
test.describe.configure({ timeout: 60_000 });

async function connect(page: Page, deviceId: string): Promise<string> {
  await page.keyboard.press('Control+k');
  await page.getByTestId(`device-connect-${deviceId}`).click();
  await expect.poll(async () => (await calls(page, 'connect_device')).length).toBeGreaterThan(0);
  const sessions = await storeState<Array<{ sessionId: string; deviceId: string }>>(page, 'sessions');
  return sessions.filter((s) => s.deviceId === deviceId).at(-1)!.sessionId;
}

const sentTo = async (page: Page, sessionId: string) =>
  (await calls(page, 'send_input')).filter((c) => c.args?.sessionId === sessionId).map((c) => c.args?.dataB64);

const b64 = (s: string) => Buffer.from(s, 'utf8').toString('base64').replace(/=+$/, '');

// Without WebGL the emulator falls back to its DOM renderer, whose rows the tests can read.
async function withoutWebgl(page: Page) {
  await page.addInitScript(() => {
    const original = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
      return kind.startsWith('webgl') ? null : (original as (...a: unknown[]) => unknown).call(this, kind, ...rest);
    } as typeof original;
  });
}

test.describe('the terminal view', () => {
  test.beforeEach(async ({ page }) => {
    await withoutWebgl(page);
    await boot(page, { config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } } });
  });

  test('keystrokes go out one by one as unpadded base64, output arrives on screen', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    const view = page.getByTestId(`terminal-${id}`);
    await expect(view.locator('.xterm')).toBeVisible();
    await view.locator('.xterm').click();
    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    // "l", "s" and CR alone would be padded to "bA==", "cw==", "DQ==".
    await expect.poll(() => sentTo(page, id)).toEqual(['bA', 'cw', 'DQ']);

    // A UTF-8 sequence split across two chunks shows as one character, and a
    // prompt without a line end still shows.
    const bytes = Buffer.from('hello wörld\r\nrouter# ', 'utf8');
    const cut = bytes.indexOf(0xc3) + 1;
    await emitEvent(page, `pty:${id}:output`, { data_b64: bytes.subarray(0, cut).toString('base64').replace(/=+$/, '') });
    await emitEvent(page, `pty:${id}:output`, { data_b64: bytes.subarray(cut).toString('base64').replace(/=+$/, '') });
    await expect(view.locator('.xterm-rows')).toContainText('hello wörld');
    await expect(view.locator('.xterm-rows')).toContainText('router#');
    // The throughput counter the output benchmark reads saw every byte.
    expect(await page.evaluate(() => window.__corvaneTerminalStats!.bytes)).toBe(bytes.length);
  });

  test('inside the terminal Ctrl+I reaches the remote; Ctrl+K opens the palette and sends nothing', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    await page.getByTestId(`terminal-${id}`).locator('.xterm').click();
    await page.keyboard.press('Control+i');
    await expect.poll(() => sentTo(page, id)).toEqual(['CQ']);
    await page.keyboard.press('Control+k');
    await expect(page.getByRole('dialog', { name: 'Command palette' })).toBeVisible();
    expect(await sentTo(page, id)).toEqual(['CQ']);
  });

  test('an OSC 52 clipboard request from the remote leaves the clipboard alone', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    await page.evaluate(() => (window.__corvaneFake!.clipboard = 'mine'));
    await emitEvent(page, `pty:${id}:output`, { data_b64: b64('\x1b]52;c;cHduZWQ=\x07after\r\n') });
    await expect(page.getByTestId(`terminal-${id}`).locator('.xterm-rows')).toContainText('after');
    expect(await page.evaluate(() => window.__corvaneFake!.clipboard)).toBe('mine');
    expect((await calls(page)).filter((c) => c.kind === 'plugin' && c.op === 'write_text')).toEqual([]);
  });

  test('a closed session turns read-only; Enter twice reconnects once into the same pane', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    const view = page.getByTestId(`terminal-${id}`);
    await emitEvent(page, `pty:${id}:closed`, { reason: 'remote closed' });
    await expect(view.getByTestId('terminal-status')).toHaveText('session ended: remote closed — press Enter to reconnect');
    await expect(view.getByText('ended: core-sw1')).toBeVisible();
    await view.locator('.xterm').click();
    await page.keyboard.type('x');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await calls(page, 'connect_device')).length).toBe(2);
    expect(await sentTo(page, id)).toEqual([]);
    const sessions = await storeState<Array<{ sessionId: string; ended: boolean }>>(page, 'sessions');
    expect(sessions).toHaveLength(1);
    expect(sessions[0].sessionId).not.toBe(id);
    expect(sessions[0].ended).toBe(false);
    expect((await calls(page, 'disconnect_session')).map((c) => c.args)).toEqual([{ sessionId: id }]);
  });

  test('an ended local shell restarts on Enter under the same id', async ({ page }) => {
    await setReply(page, 'restart_local_shell', { ok: null });
    await store(page, 'openShellTab', 'shell-1', 'bash');
    const view = page.getByTestId('terminal-shell-1');
    await expect(view.locator('.xterm')).toBeVisible();
    await emitEvent(page, 'pty:shell-1:closed', { reason: 'exit 0' });
    await expect(view.getByTestId('terminal-status')).toHaveText('the shell exited — press Enter for a new shell');
    await view.locator('.xterm').click();
    await page.keyboard.press('Enter');
    await expect(view.getByTestId('terminal-status')).toBeHidden();
    expect((await calls(page, 'restart_local_shell')).map((c) => c.args)).toEqual([{ sessionId: 'shell-1' }]);
    expect(await calls(page, 'connect_device')).toEqual([]);
  });

  test('output is drawn while the engine holds its animation frames back', async ({ page }) => {
    // What an engine does whose window has nothing else to draw (cursor blink
    // off, focus in another field): frames are asked for and do not come.
    await page.evaluate(() => {
      const w = window as unknown as { __heldFrames: Map<number, FrameRequestCallback> };
      const cancel = window.cancelAnimationFrame.bind(window);
      w.__heldFrames = new Map();
      let next = 1 << 30;
      window.requestAnimationFrame = (cb) => (w.__heldFrames.set(++next, cb), next);
      window.cancelAnimationFrame = (id) => void (w.__heldFrames.delete(id) || cancel(id));
    });
    const id = await connect(page, 'core-sw1');
    const rows = page.getByTestId(`terminal-${id}`).locator('.xterm-rows');
    await expect(page.getByTestId(`terminal-${id}`).locator('.xterm')).toBeVisible();
    await page.getByPlaceholder('Search devices...').focus();
    await emitEvent(page, `pty:${id}:output`, { data_b64: b64('\x1b[?12ldrawn without frames\r\n') });
    await expect(rows).toContainText('drawn without frames');
    // A prompt: no line end, after a quiet spell.
    await page.waitForTimeout(300);
    await emitEvent(page, `pty:${id}:output`, { data_b64: b64('router# ') });
    await expect(rows).toContainText('router#');
    expect(await page.evaluate(() => (window as unknown as { __heldFrames: Map<number, unknown> }).__heldFrames.size)).toBeGreaterThan(0);
  });

  test('scrollback search marks every match, and however it closes no mark or selection stays', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    const view = page.getByTestId(`terminal-${id}`);
    await emitEvent(page, `pty:${id}:output`, {
      data_b64: b64('Gi0/1 up\r\nGi0/2 down\r\nGi0/3 up\r\nTe1/1 up\r\nrouter# '),
    });
    await expect(view.locator('.xterm-rows')).toContainText('router#');
    const marks = view.locator('.xterm-find-result-decoration, .xterm-find-active-result-decoration');
    const selected = () => view.locator('.xterm-selection > *').count();
    const field = view.getByPlaceholder('Search scrollback…');

    let matches = 3;
    for (const closeWith of ['Escape', 'Control+f from the terminal'] as const) {
      await view.locator('.xterm').click();
      await page.keyboard.press('Control+f');
      await expect(field).toBeFocused();
      // Typed at full speed: one search, for the whole text.
      await page.keyboard.type('Gi0/');
      await expect(view.getByTestId('terminal-search')).toContainText(`/${matches}`);
      await expect(marks.first()).toBeAttached();
      expect(await selected()).toBeGreaterThan(0);
      if (closeWith === 'Escape') {
        await page.keyboard.press('Escape');
      } else {
        await view.locator('.xterm').click({ position: { x: 20, y: 20 } });
        await page.keyboard.press('Control+f');
      }
      await expect(view.getByTestId('terminal-search')).toHaveCount(0);
      await expect(marks).toHaveCount(0);
      expect(await selected()).toBe(0);
      // More output with the term in it marks nothing once the search is closed.
      await emitEvent(page, `pty:${id}:output`, { data_b64: b64(`\r\nGi0/${++matches} up\r\nrouter# `) });
      await page.waitForTimeout(500);
      await expect(marks).toHaveCount(0);
    }
  });

  test('opening and closing the import view keeps every terminal and its text', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    const view = page.getByTestId(`terminal-${id}`);
    await emitEvent(page, `pty:${id}:output`, { data_b64: b64('kept across the import\r\nrouter# ') });
    await expect(view.locator('.xterm-rows')).toContainText('kept across the import');
    // The same emulator element, not a new one with the text written again.
    await view.locator('.xterm').evaluate((el) => ((window as unknown as { __keptXterm: Element }).__keptXterm = el));

    await page.getByRole('button', { name: 'Import connections' }).click();
    await expect(page.getByRole('region', { name: 'Import connections' })).toBeVisible();
    // Output that comes while the view is open is not lost either.
    await emitEvent(page, `pty:${id}:output`, { data_b64: b64('during\r\n') });
    await page.getByRole('button', { name: 'Cancel import' }).click();
    await expect(page.getByRole('region', { name: 'Import connections' })).toHaveCount(0);

    await expect(view.locator('.xterm-rows')).toContainText('kept across the import');
    await expect(view.locator('.xterm-rows')).toContainText('during');
    expect(
      await view.locator('.xterm').evaluate((el) => el === (window as unknown as { __keptXterm: Element }).__keptXterm),
    ).toBe(true);
    // Still live: keys reach the session.
    await view.locator('.xterm').click();
    await page.keyboard.type('x');
    await expect.poll(() => sentTo(page, id)).toEqual(['eA']);
  });

  test('a two-line paste asks first and sends what was edited', async ({ page }) => {
    const id = await connect(page, 'core-sw1');
    const view = page.getByTestId(`terminal-${id}`);
    await view.locator('.xterm').click();
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'show run\nshow ver');
      document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    const dialog = page.getByTestId('paste-dialog');
    await expect(dialog.getByTestId('paste-line-count')).toHaveText('2');
    await dialog.getByTestId('paste-text').fill('show clock');
    await dialog.getByRole('button', { name: 'Paste' }).click();
    await expect(dialog).toBeHidden();
    await expect.poll(async () => (await sentTo(page, id)).map((d) => Buffer.from(d as string, 'base64').toString())).toEqual([
      'show clock',
    ]);
  });
});

test('highlighting follows the device switch; a prompt without a line end still shows', async ({ page }) => {
  await withoutWebgl(page);
  const devices = await (async () => {
    const { fixtureDevices } = await import('../src/bridge/fake/fixtures');
    return fixtureDevices.map((d) => (d.id === 'core-sw1' ? { ...d, syntax_highlighting: true } : d));
  })();
  await boot(page, { config: { replies: { list_devices: { ok: devices }, send_input: { ok: null }, resize_pty: { ok: null } } } });
  const on = await connect(page, 'core-sw1');
  const off = await connect(page, 'edge-r1');
  for (const id of [on, off]) {
    await emitEvent(page, `pty:${id}:output`, { data_b64: b64('Gi0/1 is up\r\nrouter# ') });
  }
  const onView = page.getByTestId(`terminal-${on}`);
  await page.getByRole('tablist', { name: 'Sessions' }).getByRole('tab').nth(0).click();
  await expect(onView.getByText('syntax highlighting')).toBeVisible();
  await expect(onView.locator('.xterm-rows')).toContainText('router#');
  await expect(onView.locator('.xterm-rows span.xterm-fg-2')).toHaveText('up');
  await page.getByRole('tablist', { name: 'Sessions' }).getByRole('tab').nth(1).click();
  const offView = page.getByTestId(`terminal-${off}`);
  await expect(offView.locator('.xterm-rows')).toContainText('router#');
  await expect(offView.locator('.xterm-rows span.xterm-fg-2')).toHaveCount(0);
});

test('a large block of highlighted output is coloured in a worker and shows in order, the prompt last', async ({ page }) => {
  await withoutWebgl(page);
  const devices = await (async () => {
    const { fixtureDevices } = await import('../src/bridge/fake/fixtures');
    return fixtureDevices.map((d) => (d.id === 'core-sw1' ? { ...d, syntax_highlighting: true } : d));
  })();
  await boot(page, { config: { replies: { list_devices: { ok: devices }, send_input: { ok: null }, resize_pty: { ok: null } } } });
  const id = await connect(page, 'core-sw1');
  const view = page.getByTestId(`terminal-${id}`);
  await expect(view.locator('.xterm')).toBeVisible();
  // Well past what is coloured at once; the last line is down, the one before up.
  const lines = Array.from({ length: 3000 }, (_, i) => `Gi0/${i} is ${i === 2999 ? 'down' : 'up'}\r\n`).join('');
  await emitEvent(page, `pty:${id}:output`, { data_b64: b64(lines + 'router# ') });
  await expect(view.locator('.xterm-rows')).toContainText('Gi0/2999 is down');
  await expect(view.locator('.xterm-rows')).toContainText('router#');
  await expect(view.locator('.xterm-rows span.xterm-fg-1').last()).toHaveText('down');
  await expect(view.locator('.xterm-rows span.xterm-fg-2').last()).toHaveText('up');
  expect(page.workers().some((w) => w.url().includes('paint.worker'))).toBe(true);
});

test.describe('connection prompts', () => {
  test('the host-key dialog answers with the fingerprint it shows', async ({ page }) => {
    await boot(page, { config: { replies: { verify_host_key: { ok: null } } } });
    await emitEvent(page, 'host-key:confirm', {
      host: '10.0.0.1',
      port: 22,
      fingerprint: 'SHA256:newkeyAAAA',
      algorithm: 'ssh-ed25519',
      previous_fingerprint: 'SHA256:oldkeyBBBB',
    });
    const dialog = page.getByTestId('host-key-dialog');
    await expect(dialog.getByRole('heading')).toHaveText(/Warning: host key changed!/);
    await expect(dialog.getByTestId('host-key-fingerprint')).toHaveText('New fingerprint: SHA256:newkeyAAAA');
    const replace = dialog.getByRole('button', { name: 'Replace & connect' });
    await expect(replace).toBeDisabled();
    // A changed key never has the keyboard on the button that replaces it.
    await expect(dialog.getByRole('button', { name: 'Don’t connect' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(dialog).toBeVisible();
    await dialog.getByRole('checkbox').check();
    await replace.click();
    await expect(dialog).toBeHidden();
    expect((await calls(page, 'verify_host_key')).map((c) => c.args)).toEqual([
      { args: { host: '10.0.0.1', port: 22, trust: true, fingerprint: 'SHA256:newkeyAAAA' } },
    ]);

    // Two questions at once: each gets its own answer, in order.
    for (const [host, fp] of [
      ['a.lab', 'SHA256:aaa'],
      ['b.lab', 'SHA256:bbb'],
    ]) {
      await emitEvent(page, 'host-key:confirm', { host, port: 22, fingerprint: fp, algorithm: 'ssh-rsa', previous_fingerprint: null });
    }
    await expect(dialog.getByTestId('host-key-fingerprint')).toHaveText('Fingerprint: SHA256:aaa');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog.getByTestId('host-key-fingerprint')).toHaveText('Fingerprint: SHA256:bbb');
    await dialog.getByRole('button', { name: 'Trust' }).click();
    await expect(dialog).toBeHidden();
    expect((await calls(page, 'verify_host_key')).slice(1).map((c) => c.args)).toEqual([
      { args: { host: 'a.lab', port: 22, trust: false, fingerprint: 'SHA256:aaa' } },
      { args: { host: 'b.lab', port: 22, trust: true, fingerprint: 'SHA256:bbb' } },
    ]);
  });

  test('keyboard-interactive requests are answered one after the other', async ({ page }) => {
    await boot(page, { config: { replies: { submit_kbi_answers: { ok: null }, cancel_kbi: { ok: null } } } });
    const req = (host: string, prompts: Array<{ text: string; echo: boolean }>) => ({
      host,
      port: 22,
      username: 'netops',
      name: '',
      instruction: '',
      prompts,
    });
    await emitEvent(page, 'auth:kbi:request', req('r1', [{ text: 'Password:', echo: false }, { text: 'Token:', echo: true }]));
    await emitEvent(page, 'auth:kbi:request', req('r2', []));
    const dialog = page.getByTestId('kbi-dialog');
    await expect(dialog.getByRole('heading')).toHaveText(/Sign in to r1/);
    await page.keyboard.type('secret');
    await dialog.getByLabel('“Token:”').fill('123456');
    await page.keyboard.press('Enter');
    await expect(dialog.getByRole('heading')).toHaveText(/Sign in to r2/);
    await dialog.getByRole('button', { name: 'Sign in' }).click();
    await expect(dialog).toBeHidden();
    expect((await calls(page, 'submit_kbi_answers')).map((c) => c.args)).toEqual([
      { args: { host: 'r1', port: 22, answers: ['secret', '123456'] } },
      { args: { host: 'r2', port: 22, answers: [] } },
    ]);
  });

  test('weak crypto: Cancel never remembers, even with the box ticked', async ({ page }) => {
    await boot(page, { config: { replies: { weak_crypto_decision: { ok: null } } } });
    await emitEvent(page, 'weak-crypto:confirm', { host: 'old-sw', port: 22, device_id: 'old-sw', kind: 'kex', offered: [] });
    const dialog = page.getByTestId('weak-crypto-dialog');
    await expect(dialog).toContainText('(server closed the handshake before advertising its algorithms)');
    // The keyboard is in the dialog, on Cancel, and Tab does not leave it.
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    expect(await page.evaluate(() => !!document.activeElement?.closest('[data-testid="weak-crypto-dialog"]'))).toBe(true);
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toBeHidden();
    expect((await calls(page, 'weak_crypto_decision')).map((c) => c.args)).toEqual([
      { args: { host: 'old-sw', port: 22, accept: false, remember: false } },
    ]);
  });

  test('the quit dialog lists the open work; with only ended tabs the app quits at once', async ({ page }) => {
    await boot(page, { config: { replies: { confirm_quit: { ok: null } } } });
    const ssh = await connect(page, 'core-sw1');
    await store(page, 'openShellTab', 'shell-1', 'bash');
    await store(page, 'openFilesTab', 'files-1', 'edge-r1');
    await store(page, 'addSession', 'gone-1', 'edge-r1');
    await store(page, 'markSessionEnded', 'gone-1');
    // The file tab counts while it moves files.
    await emitEvent(page, 'files:transfer:update', {
      session_id: 'files-1',
      id: 't-1',
      direction: 'download',
      state: 'queued',
      name: 'log.txt',
      bytes_done: 0,
      bytes_total: null,
      files_done: 0,
      files_total: null,
      rate_bps: null,
      skipped: 0,
      warnings: [],
      error: null,
    });
    await expect(page.getByTestId('transfer-t-1')).toBeAttached();
    await emitEvent(page, 'app:confirm-quit');
    const dialog = page.getByTestId('quit-dialog');
    await expect(dialog.getByRole('heading')).toHaveText('Quit Corvane?');
    await expect(dialog).toContainText('3 active sessions are still open. Quitting disconnects them.');
    await expect(dialog.getByRole('list', { name: 'Open work' }).getByRole('listitem')).toHaveText(['core-sw1', 'bash', 'edge-r1']);
    await dialog.getByRole('button', { name: 'Keep working' }).click();
    await expect(dialog).toBeHidden();
    expect(await calls(page, 'confirm_quit')).toEqual([]);

    await emitEvent(page, 'app:confirm-quit');
    await dialog.getByRole('button', { name: 'Quit anyway' }).click();
    await expect.poll(async () => (await calls(page, 'confirm_quit')).length).toBe(1);

    for (const id of [ssh, 'shell-1', 'files-1']) await store(page, 'markSessionEnded', id);
    await emitEvent(page, 'app:confirm-quit');
    await expect.poll(async () => (await calls(page, 'confirm_quit')).length).toBe(2);
    await expect(dialog).toBeHidden();
  });
});

test.describe('the broadcast bar', () => {
  test('reaches live SSH and serial panes, split panes included, never a local shell', async ({ page }) => {
    await boot(page, {
      config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } },
      storage: { 'corvane.preferences': '{"showBroadcastBar":true}' },
    });
    const bar = page.getByTestId('broadcast-bar');
    await expect(bar.getByLabel('Broadcast line')).toBeDisabled();
    await expect(bar.getByLabel('Broadcast line')).toHaveAttribute('placeholder', 'No live sessions to broadcast to');

    const ssh = await connect(page, 'core-sw1');
    await store(page, 'splitPaneWith', 'pane-2', 'core-sw1', ssh, 'row');
    await store(page, 'addSession', 'serial-1', 'console-usb0', 'usb0');
    await store(page, 'openShellTab', 'shell-1', 'bash');
    await store(page, 'addSession', 'ended-1', 'edge-r1');
    await store(page, 'markSessionEnded', 'ended-1');

    await bar.getByRole('button', { name: /Sending to 3 of 3/ }).click();
    const list = page.getByRole('dialog', { name: 'Broadcast targets' });
    await expect(list.locator('label')).toHaveText(['core-sw1', 'core-sw1 (2)', 'console-usb0']);
    await page.keyboard.press('Escape');

    const line = bar.getByLabel('Broadcast line');
    await expect(line).toHaveAttribute('placeholder', 'Send to 3 sessions…');
    await line.fill('show clock');
    await line.press('Enter');
    await expect(line).toHaveValue('');
    await expect(line).toBeFocused();
    await expect
      .poll(async () => (await calls(page, 'send_input')).map((c) => [c.args?.sessionId, c.args?.dataB64]).sort())
      .toEqual([
        [ssh, b64('show clock\r')],
        ['pane-2', b64('show clock\r')],
        ['serial-1', b64('show clock\r')],
      ].sort());

    // Unticking a target leaves it out of the interrupt.
    await bar.getByRole('button', { name: /Sending to 3 of 3/ }).click();
    await list.getByRole('checkbox').nth(1).uncheck();
    await page.keyboard.press('Escape');
    await bar.getByRole('button', { name: /Interrupt all/ }).click();
    await expect
      .poll(async () =>
        (await calls(page, 'send_input')).filter((c) => c.args?.dataB64 === 'Aw').map((c) => c.args?.sessionId).sort(),
      )
      .toEqual([ssh, 'serial-1'].sort());
  });

  test('a button types its string into the focused terminal, escapes decoded', async ({ page }) => {
    const bars = [{ id: 'b1', name: 'Default', buttons: [{ id: 'x', label: 'ver', value: 'show version\\r' }] }];
    await boot(page, {
      config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } },
      storage: { 'corvane.preferences': JSON.stringify({ showButtonBar: true, buttonBars: bars, activeButtonBarId: 'b1' }) },
    });
    const id = await connect(page, 'core-sw1');
    await page.getByTestId('button-bar').getByRole('button', { name: 'ver' }).click();
    await expect.poll(() => sentTo(page, id)).toEqual([b64('show version\r')]);
  });
});

test('each family offered as built in ships in the bundle and draws the terminal without ligatures', async ({ page }) => {
  await withoutWebgl(page);
  const { errors } = await boot(page, { config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } } });
  const id = await connect(page, 'core-sw1');
  const xterm = page.getByTestId(`terminal-${id}`).locator('.xterm');
  await expect(xterm).toBeVisible();
  // Names as the font list offers them first (BUILT_IN_MONOSPACE_FONTS).
  for (const family of ['JetBrains Mono', 'Cascadia Mono']) {
    await store(page, 'setTerminalFontFamily', family);
    for (const weight of [400, 700]) {
      // Latin text and box drawing, as a device's output mixes them.
      const faces = await page.evaluate(
        async ([f, w]) =>
          (await document.fonts.load(`${w} 16px "${f}"`, 'show ─┼│')).map((x) => `${x.family.replace(/"/g, '')} ${x.weight} ${x.status}`),
        [family, weight] as const,
      );
      expect(faces.length, `${family} ${weight}`).toBeGreaterThan(0);
      expect(new Set(faces)).toEqual(new Set([`${family} ${weight} loaded`]));
    }
    await expect.poll(() => xterm.evaluate((el) => getComputedStyle(el.querySelector('.xterm-rows')!).fontFamily)).toContain(family);
  }
  await expect(xterm.locator('.xterm-rows')).toHaveCSS('font-variant-ligatures', 'none');
  expect(errors).toEqual([]);
});

test('a terminal view with the WebGL renderer opens and goes without errors', async ({ page }) => {
  const { errors } = await boot(page, { config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } } });
  const id = await connect(page, 'core-sw1');
  await expect(page.getByTestId(`terminal-${id}`).locator('.xterm')).toBeVisible();
  await setReply(page, 'disconnect_session', { ok: null });
  await page.getByTestId(`terminal-${id}`).getByRole('button', { name: 'Disconnect' }).click();
  await page.getByTestId('disconnect-dialog').getByRole('button', { name: 'Disconnect' }).click();
  await expect(page.getByTestId(`terminal-${id}`)).toBeHidden();
  expect(errors).toEqual([]);
});

test('export scrollback: an 8-character passphrase, a safe default name, age encryption sent', async ({ page }) => {
  await boot(page, {
    config: {
      replies: { export_session: { ok: { bytes_written: 12345, path: '/tmp/out.age' } } },
      plugins: { 'dialog.save': { ok: '/tmp/out.age' } },
    },
  });
  const id = await connect(page, 'core-sw1');
  await store(page, 'setSessionLabel', id, 'core sw/1');
  await page.getByRole('tablist', { name: 'Sessions' }).getByText('core sw/1').click({ button: 'right' });
  await page.getByTestId('tab-menu').getByText('Export scrollback...').click();
  const dialog = page.getByTestId('export-dialog');
  await expect(dialog).toContainText('Session: core sw/1');
  await dialog.getByRole('checkbox').check();
  const exportButton = dialog.getByRole('button', { name: 'Export' });
  await dialog.getByLabel('Passphrase (min 8 chars)').fill('1234567');
  await dialog.getByLabel('Confirm passphrase').fill('1234567');
  await expect(exportButton).toBeDisabled();
  await dialog.getByLabel('Confirm passphrase').fill('12345678');
  await expect(dialog.getByText("Passphrases don't match.")).toBeVisible();
  await dialog.getByLabel('Passphrase (min 8 chars)').fill('12345678');
  await expect(exportButton).toBeEnabled();
  await exportButton.click();
  await expect(dialog).toBeHidden();
  await expect(page.getByText('12,345 bytes written to /tmp/out.age')).toBeVisible();
  const save = (await calls(page)).find((c) => c.kind === 'plugin' && c.op === 'save');
  expect(String((save?.args as { defaultPath?: string })?.defaultPath)).toMatch(/^corvane-core-sw-1-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.age$/);
  expect((await calls(page, 'export_session')).map((c) => c.args)).toEqual([
    { args: { session_id: id, destination: '/tmp/out.age', encryption: { kind: 'age_passphrase', passphrase: '12345678' } } },
  ]);
});

test('a session that ends while its terminal view is still loading says so once the view is there', async ({
  page,
}) => {
  // The view's download is held until the end has been delivered.
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(/\/assets\/SplitPaneView-[\w-]{8}\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await withoutWebgl(page);
  await boot(page, { config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } } });
  const id = await connect(page, 'core-sw1');
  await emitEvent(page, `pty:${id}:closed`, { reason: 'remote closed' });
  release();
  const view = page.getByTestId(`terminal-${id}`);
  await expect(view.getByTestId('terminal-status')).toHaveText('session ended: remote closed — press Enter to reconnect');
  await expect(view.getByText('ended: core-sw1')).toBeVisible();
});
