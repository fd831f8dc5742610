import type { Page } from '@playwright/test';
import { boot, calls, emitEvent, expect, setReply, storeState, test } from './fixtures';

// Terminal views load their emulator lazily: more than the default time on a busy machine.
test.describe.configure({ timeout: 60_000 });

const shells = [
  { id: 'python3', label: 'Python 3', path: '/usr/bin/python3', program: '/usr/bin/python3', args: ['-q'], kind: 'repl', version: 'Python 3.11.2', is_default: false },
  { id: 'zsh', label: 'Zsh', path: '/usr/bin/zsh', program: '/usr/bin/zsh', args: [], kind: 'shell', version: 'zsh 5.9 (x86_64-debian-linux-gnu)', is_default: false },
  { id: 'bash', label: 'Bash', path: '/bin/bash', program: '/bin/bash', args: ['-l'], kind: 'shell', version: 'GNU bash, version 5.2.15(1)-release', is_default: true },
  { id: 'busybox', label: 'BusyBox sh', path: '/bin/busybox', program: '/bin/busybox', args: ['sh'], kind: 'shell', version: 'BusyBox shell', is_default: false },
];

const ftdi = { port_path: '/dev/ttyUSB0', usb: { vid: 0x0403, pid: 0x6001, manufacturer: 'FTDI', product: 'FT232R USB UART', serial_number: null } };
const bare = { port_path: '/dev/ttyACM0', usb: { vid: 0x2341, pid: 0x0043, manufacturer: null, product: null, serial_number: 'A1' } };

type Session = { sessionId: string; deviceId: string; kind?: string; ended: boolean; customLabel?: string | null; agentDeviceId?: string };
const sessions = (page: Page) => storeState<Session[]>(page, 'sessions');
const errorToast = (page: Page) => page.locator('[data-sonner-toast][data-type="error"]');

async function terminalPanel(page: Page) {
  await page.getByRole('tab', { name: 'Terminal' }).click();
  return page.getByTestId('local-shells-sidebar');
}

test.describe('local shells', () => {
  test('the sidebar groups the shells, marks the default and opens the one clicked in a new local tab', async ({ page }) => {
    await boot(page, {
      config: { replies: { list_available_shells: { ok: shells }, open_local_shell: { ok: { session_id: 'sh-1', label: 'Python 3' } } } },
    });
    const sidebar = await terminalPanel(page);
    await expect(sidebar.locator('.group-heading')).toHaveText(['Shells', 'REPLs']);
    await expect(sidebar.getByRole('region', { name: 'Shells' }).locator('.shell-label')).toHaveText(['Zsh', 'Bash', 'BusyBox sh']);
    const bash = sidebar.getByTestId('shell-bash');
    await expect(bash.locator('.badge')).toHaveText('default');
    await expect(bash.locator('.shell-version')).toHaveText('5.2.15');
    await expect(bash).toHaveAttribute('title', '/bin/bash -l\nGNU bash, version 5.2.15(1)-release');
    await expect(sidebar.getByTestId('shell-busybox').locator('.shell-version')).toHaveText('BusyBox shell');
    await expect(sidebar.getByTestId('shell-zsh').locator('.badge')).toHaveCount(0);
    await expect(page.getByText('Launch a shell from the sidebar to open a local terminal.')).toBeVisible();

    await sidebar.getByTestId('shell-python3').click();
    await expect(page.getByTestId('terminal-sh-1')).toBeVisible();
    expect((await calls(page, 'open_local_shell')).map((c) => c.args)).toEqual([
      { params: { program: '/usr/bin/python3', label: 'Python 3', args: ['-q'] } },
    ]);
    expect(await sessions(page)).toMatchObject([{ sessionId: 'sh-1', deviceId: 'Python 3', kind: 'local', ended: false }]);
    expect(await storeState(page, 'activeTabId')).toBe('sh-1');

    // A double-click, as on a device row, opens one shell, not two.
    await sidebar.getByTestId('shell-python3').dblclick();
    await sidebar.getByTestId('shell-zsh').click();
    const programs = async () => (await calls(page, 'open_local_shell')).map((c) => (c.args as { params: { program: string } }).params.program);
    await expect.poll(programs).toContain('/usr/bin/zsh');
    expect(await programs()).toEqual(['/usr/bin/python3', '/usr/bin/python3', '/usr/bin/zsh']);
  });

  test('"New local shell" takes the default, else the first listed; Enter restarts an exited shell under its id', async ({ page }) => {
    await boot(page, {
      config: {
        replies: {
          list_available_shells: { ok: shells },
          open_local_shell: { ok: { session_id: 'sh-1', label: 'Bash' } },
          restart_local_shell: { err: 'local session sh-1 was closed' },
          resize_pty: { ok: null },
          send_input: { ok: null },
        },
      },
    });
    const sidebar = await terminalPanel(page);
    await sidebar.getByRole('button', { name: 'New local shell' }).click();
    const view = page.getByTestId('terminal-sh-1');
    await expect(view.locator('.xterm')).toBeVisible();
    expect((await calls(page, 'open_local_shell'))[0].args).toEqual({ params: { program: '/bin/bash', label: 'Bash', args: ['-l'] } });

    // The shell exits; a failed restart says why and leaves the tab ended.
    await emitEvent(page, 'pty:sh-1:closed', { reason: 'exit 0' });
    await expect(view.getByTestId('terminal-status')).toHaveText('the shell exited — press Enter for a new shell');
    await view.locator('.xterm').click();
    await page.keyboard.press('Enter');
    await expect(errorToast(page)).toContainText('Failed to restart shell');
    await expect(errorToast(page)).toContainText('local session sh-1 was closed');
    expect((await sessions(page))[0].ended).toBe(true);
    await setReply(page, 'restart_local_shell', { ok: null });
    await page.keyboard.press('Enter');
    await expect(view.getByTestId('terminal-status')).toBeHidden();
    expect((await calls(page, 'restart_local_shell')).map((c) => c.args)).toEqual([{ sessionId: 'sh-1' }, { sessionId: 'sh-1' }]);
    expect(await sessions(page)).toMatchObject([{ sessionId: 'sh-1', ended: false }]);

    // Rescan: the next list has no default, so the first listed is taken.
    await setReply(page, 'list_available_shells', { ok: shells.map((s) => ({ ...s, is_default: false })) });
    await sidebar.getByRole('button', { name: 'Rescan shells' }).click();
    await expect(sidebar.locator('.badge')).toHaveCount(0);
    await sidebar.getByRole('button', { name: 'New local shell' }).click();
    await expect.poll(async () => (await calls(page, 'open_local_shell')).length).toBe(2);
    expect((await calls(page, 'open_local_shell'))[1].args).toMatchObject({ params: { program: '/usr/bin/python3' } });
  });

  test('the shell’s first prompt, sent before its tab had loaded, shows in the tab', async ({ page }) => {
    // The DOM renderer, whose rows can be read.
    await page.addInitScript(() => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
        return kind.startsWith('webgl') ? null : (original as (...a: unknown[]) => unknown).call(this, kind, ...rest);
      } as typeof original;
    });
    await boot(page, {
      config: {
        replies: {
          list_available_shells: { ok: shells },
          open_local_shell: { ok: { session_id: 'sh-9', label: 'Bash' } },
          resize_pty: { ok: null },
        },
      },
    });
    const sidebar = await terminalPanel(page);
    await emitEvent(page, 'pty:sh-9:output', { data_b64: Buffer.from('bash-5.2$ ').toString('base64').replace(/=+$/, '') });
    await sidebar.getByTestId('shell-bash').click();
    await expect(page.getByTestId('terminal-sh-9').locator('.xterm-rows')).toContainText('bash-5.2$');
  });

  for (const [what, reply] of [
    ['an empty list', { ok: [] }],
    ['a list that cannot be read', { err: 'discovery failed' }],
  ] as const) {
    test(`${what} shows no shells and nothing to open`, async ({ page }) => {
      await boot(page, { config: { replies: { list_available_shells: reply } } });
      const sidebar = await terminalPanel(page);
      await expect(sidebar.getByText('No shells found on this machine.')).toBeVisible();
      await expect(sidebar.getByRole('button', { name: 'New local shell' })).toBeDisabled();
    });
  }

  test('a refused open shows the core’s message and opens no tab', async ({ page }) => {
    await boot(page, {
      config: {
        replies: {
          list_available_shells: { ok: shells },
          open_local_shell: { err: 'the local terminal is disabled by configuration' },
        },
      },
    });
    const sidebar = await terminalPanel(page);
    await sidebar.getByTestId('shell-zsh').click();
    await expect(errorToast(page)).toContainText('Failed to open local shell');
    await expect(errorToast(page)).toContainText('the local terminal is disabled by configuration');
    expect(await sessions(page)).toEqual([]);
  });
});

test.describe('console cables', () => {
  test('no cables and no missing drivers: no section at all', async ({ page }) => {
    await boot(page, { config: { replies: { list_console_cables: { ok: [] } } } });
    await expect(page.getByTestId('device-list')).toBeVisible();
    await expect(page.getByTestId('console-cables')).toHaveCount(0);
  });

  test('cables follow hotplug without a refresh, and a missing driver shows its instruction', async ({ page }) => {
    await boot(page, { config: { replies: { list_console_cables: { ok: [] } } } });
    await setReply(page, 'list_console_cables', { ok: [ftdi, bare] });
    await setReply(page, 'list_console_driver_status', {
      ok: { missing_drivers: [{ chip: 'CH340', vid: '1a86', pid: '7523', instruction: 'Install the CH34x driver.' }] },
    });
    await emitEvent(page, 'console:plug', { kind: 'added', port: ftdi });
    const list = page.getByTestId('console-cables');
    await expect(list.locator('.cable-label')).toHaveText(['FTDI FT232R USB UART', 'USB serial (A1)']);
    await expect(list.getByRole('alert')).toHaveText('CH340 chip detected (1a86/7523) — driver not loaded' + 'Install the CH34x driver.');

    await setReply(page, 'list_console_cables', { ok: [bare] });
    await setReply(page, 'list_console_driver_status', { ok: { missing_drivers: [] } });
    await emitEvent(page, 'console:plug', { kind: 'removed', port: ftdi });
    await expect(list.locator('.cable-label')).toHaveText(['USB serial (A1)']);
    await expect(list.getByRole('alert')).toHaveCount(0);
  });

  test('the dialog starts from the defaults, sends the baud as typed and opens a tab named by the cable', async ({ page }) => {
    await boot(page, {
      config: {
        replies: {
          list_console_cables: { ok: [ftdi] },
          connect_console_cable: { ok: { session_id: 'con-1', label: 'FTDI FT232R USB UART' } },
        },
      },
    });
    await page.getByTestId('console-cables').getByRole('button', { name: 'FTDI FT232R USB UART' }).click();
    const dialog = page.getByTestId('console-connect-dialog');
    await expect(dialog.getByRole('heading', { name: 'Configure console connection' })).toBeVisible();
    await expect(dialog.locator('.mono')).toHaveText('FTDI FT232R USB UART');
    await expect(dialog.getByLabel('Vendor')).toHaveValue('junos');
    await expect(dialog.getByLabel('Baud', { exact: true })).toHaveValue('9600');
    await dialog.getByLabel('Presets').selectOption('115200');
    await expect(dialog.getByLabel('Baud', { exact: true })).toHaveValue('115200');
    await dialog.getByLabel('Baud', { exact: true }).fill('250000');
    await dialog.getByLabel('Vendor').selectOption('cisco_ios');
    await expect(dialog.getByLabel('Vendor').locator('option[value="unknown"]')).toHaveCount(0);
    await dialog.getByText('Advanced').click();
    await dialog.getByLabel('Data bits').selectOption('7');
    await dialog.getByLabel('Parity').selectOption('Even');
    await dialog.getByLabel('Stop bits').selectOption('2');
    await dialog.getByLabel('Flow control').selectOption('Hardware (RTS/CTS)');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await expect(dialog).toBeHidden();
    expect((await calls(page, 'connect_console_cable')).map((c) => c.args)).toEqual([
      {
        args: {
          port_path: '/dev/ttyUSB0',
          baud: 250000,
          vendor: 'cisco_ios',
          data_bits: 'seven',
          parity: 'even',
          stop_bits: 'two',
          flow_control: 'hardware',
        },
      },
    ]);
    expect(await sessions(page)).toMatchObject([
      { sessionId: 'con-1', deviceId: 'console-FTDI FT232R USB UART', customLabel: 'FTDI FT232R USB UART', agentDeviceId: 'FTDI FT232R USB UART', ended: false },
    ]);
    expect((await sessions(page))[0].kind).toBeUndefined();
    await expect(page.getByRole('tab', { name: /FTDI FT232R USB UART/ })).toBeVisible();

    // Opened again: everything back to the defaults.
    await page.getByTestId('console-cables').getByRole('button', { name: 'FTDI FT232R USB UART' }).click();
    await expect(dialog.getByLabel('Baud', { exact: true })).toHaveValue('9600');
    await expect(dialog.getByLabel('Vendor')).toHaveValue('junos');
    await expect(dialog.getByLabel('Parity')).toHaveValue('none');
    await page.keyboard.press('Escape');
    await expect(dialog).toBeHidden();
    expect(await calls(page, 'connect_console_cable')).toHaveLength(1);
  });

  test('a busy port keeps the dialog open with its values and the core’s message, in the dialog and a toast', async ({ page }) => {
    const busy = 'invalid port configuration for /dev/ttyUSB0: Device or resource busy';
    await boot(page, { config: { replies: { list_console_cables: { ok: [ftdi] }, connect_console_cable: { err: busy } } } });
    await page.getByTestId('console-cables').getByRole('button', { name: 'FTDI FT232R USB UART' }).click();
    const dialog = page.getByTestId('console-connect-dialog');
    await dialog.getByLabel('Baud', { exact: true }).fill('115200');
    await dialog.getByLabel('Baud', { exact: true }).press('Enter');
    await expect(dialog.getByRole('alert')).toHaveText(busy);
    await expect(errorToast(page)).toContainText('Failed to open console session');
    await expect(errorToast(page)).toContainText(busy);
    await expect(dialog.getByLabel('Baud', { exact: true })).toHaveValue('115200');
    expect(await sessions(page)).toEqual([]);

    // A baud rate out of range never reaches the core.
    await dialog.getByLabel('Baud', { exact: true }).fill('50');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await expect(dialog.getByRole('alert')).toHaveText('Baud must be between 300 and 4000000');
    expect(await calls(page, 'connect_console_cable')).toHaveLength(1);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toBeHidden();
  });

  test('a pulled cable ends the tab; the core’s reopening brings it back under the same id', async ({ page }) => {
    await boot(page, {
      config: {
        replies: {
          list_console_cables: { ok: [ftdi] },
          connect_console_cable: { ok: { session_id: 'con-1', label: 'FTDI FT232R USB UART' } },
          console_send_break: { ok: null },
          resize_pty: { ok: null },
        },
      },
    });
    await page.getByTestId('console-cables').getByRole('button', { name: 'FTDI FT232R USB UART' }).click();
    await page.getByTestId('console-connect-dialog').getByRole('button', { name: 'Connect' }).click();
    const view = page.getByTestId('terminal-con-1');
    await expect(view.locator('.xterm')).toBeVisible();
    await view.getByRole('button', { name: 'Break' }).click();
    await expect.poll(async () => (await calls(page, 'console_send_break')).map((c) => c.args)).toEqual([{ sessionId: 'con-1' }]);

    await setReply(page, 'list_console_cables', { ok: [] });
    await emitEvent(page, 'console:plug', { kind: 'removed', port: ftdi });
    await emitEvent(page, 'pty:con-1:closed', { reason: 'remote closed the channel' });
    await expect(page.getByTestId('console-cables')).toHaveCount(0);
    await expect.poll(async () => (await sessions(page))[0].ended).toBe(true);
    await expect(view.getByRole('button', { name: 'Break' })).toHaveCount(0);

    await setReply(page, 'list_console_cables', { ok: [ftdi] });
    await emitEvent(page, 'console:plug', { kind: 'added', port: ftdi });
    await emitEvent(page, 'console:reconnected', 'con-1');
    await expect.poll(async () => (await sessions(page))[0]).toMatchObject({ sessionId: 'con-1', ended: false });
    await expect(view.getByRole('button', { name: 'Break' })).toBeVisible();
    await expect(page.getByTestId('console-cables').locator('.cable-label')).toHaveText(['FTDI FT232R USB UART']);
  });
});
