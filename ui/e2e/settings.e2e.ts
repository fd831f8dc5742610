// The settings dialog's tabs against the fake core: preferences that apply at
// once, config.toml settings read and written through commands, variables that
// override a setting, the settings bundle, and the keyboard staying inside.
import type { Page } from '@playwright/test';
import { boot, calls, expect, setReply, store, test } from './fixtures';

test.describe.configure({ timeout: 60_000 });

const HOME = '/home/netops';

const agentChat = {
  persist_history: false,
  persist_history_env_override: false,
  history_dir: `${HOME}/.local/share/Corvane/chats`,
  history_dir_configured: null,
  history_dir_error: null,
  history_dir_env_override: false,
  save_to_file: false,
  save_to_file_env_override: false,
  save_dir: `${HOME}/Downloads`,
  save_dir_configured: null,
  save_dir_error: null,
  save_dir_env_override: false,
};
const policy = { user_dir: null, env_override: false, vendors: ['cisco_ios', 'junos'], warnings: [] as string[] };
const network = { strict_tls: false, env_override: false };
const developer = {
  log_to_file: false,
  log_dir: `${HOME}/.local/share/Corvane/logs`,
  log_level: 'info',
  max_level: 'info',
  verbose_available: false,
};

const settingsReplies = {
  get_agent_chat_settings: { ok: agentChat },
  get_policy_settings: { ok: policy },
  get_network_settings: { ok: network },
  developer_settings: { ok: developer },
  pcap_captures_dir: { ok: `${HOME}/Corvane/captures` },
  pcap_configured_dir: { ok: null },
};

async function bootSettings(page: Page, replies: Record<string, unknown> = {}, storage: Record<string, string> = {}) {
  return boot(page, {
    config: { replies: { ...settingsReplies, ...replies } as never },
    storage,
  });
}

// Opens the dialog from the sidebar's settings button and picks a tab.
async function openTab(page: Page, label: string) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('tab', { name: label, exact: true }).click();
  return dialog.getByRole('tabpanel');
}

const storedPreferences = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('corvane.preferences') ?? 'null') as Record<string, unknown>);

test.describe('General', () => {
  const sizes = [
    { row: 'general-font-size-row', what: 'terminal font size', field: 'terminalFontSize', min: 8, max: 32, fallback: 13, setter: 'setTerminalFontSize' },
    { row: 'general-chat-font-size-row', what: 'chat font size', field: 'chatFontSize', min: 10, max: 24, fallback: 14, setter: 'setChatFontSize' },
  ];
  for (const s of sizes) {
    test(`the ${s.what} stops at ${s.min} and ${s.max}, and Reset stores null`, async ({ page }) => {
      await bootSettings(page);
      const tab = await openTab(page, 'General');
      const row = tab.getByTestId(s.row);
      const minus = row.getByRole('button', { name: `Decrease ${s.what}` });
      const plus = row.getByRole('button', { name: `Increase ${s.what}` });
      const reset = row.getByRole('button', { name: 'Reset' });
      await expect(row).toContainText(`${s.fallback} px`);
      await expect(reset).toBeDisabled();

      await store(page, s.setter, s.min + 1);
      await minus.click();
      await expect(row).toContainText(`${s.min} px`);
      await expect(minus).toBeDisabled();
      await expect(plus).toBeEnabled();
      expect((await storedPreferences(page))[s.field]).toBe(s.min);

      await store(page, s.setter, s.max - 1);
      await plus.click();
      await expect(row).toContainText(`${s.max} px`);
      await expect(plus).toBeDisabled();
      expect((await storedPreferences(page))[s.field]).toBe(s.max);

      await reset.click();
      await expect(row).toContainText(`${s.fallback} px`);
      await expect(reset).toBeDisabled();
      expect((await storedPreferences(page))[s.field]).toBe(null);
    });
  }

  test('the font list offers only families the renderer draws, and a stored family not installed shows Custom…', async ({
    page,
  }) => {
    await bootSettings(
      page,
      { list_monospace_fonts: { ok: ['DejaVu Sans Mono', 'Corvane Nowhere Mono'] } },
      { 'corvane.preferences': JSON.stringify({ terminalFontFamily: 'Iosevka Term' }) },
    );
    const tab = await openTab(page, 'General');
    const select = tab.getByTestId('general-font-family-select');
    const input = tab.getByTestId('general-font-family-input');
    await expect(select.locator('option')).toHaveText([
      'System default',
      'JetBrains Mono',
      'Cascadia Mono',
      'DejaVu Sans Mono',
      'Custom…',
    ]);
    await expect(select.locator('option:checked')).toHaveText('Custom…');
    await expect(input).toHaveValue('Iosevka Term');

    await select.selectOption({ label: 'DejaVu Sans Mono' });
    await expect(input).toHaveCount(0);
    expect((await storedPreferences(page)).terminalFontFamily).toBe('DejaVu Sans Mono');

    // A hand-written stack is stored on Enter; a blank one stores null.
    await select.selectOption({ label: 'Custom…' });
    await expect(input).toHaveValue('DejaVu Sans Mono');
    await input.fill('Menlo, monospace');
    await input.press('Enter');
    expect((await storedPreferences(page)).terminalFontFamily).toBe('Menlo, monospace');
    await input.fill('   ');
    await input.press('Enter');
    expect((await storedPreferences(page)).terminalFontFamily).toBe(null);

    await select.selectOption({ label: 'System default' });
    await expect(select.locator('option:checked')).toHaveText('System default');
    expect((await storedPreferences(page)).terminalFontFamily).toBe(null);
  });

  test('the capture folder is chosen and reset through the core', async ({ page }) => {
    await bootSettings(page, { set_pcap_dir: { ok: null } });
    await page.evaluate(() => {
      window.__corvaneFake!.plugins['dialog.open'] = { ok: '/srv/captures' };
    });
    const tab = await openTab(page, 'General');
    const row = tab.getByTestId('general-capture-folder-row');
    await expect(row).toContainText(`${HOME}/Corvane/captures`);
    await expect(row.getByRole('button', { name: 'Reset' })).toBeDisabled();
    await setReply(page, 'pcap_configured_dir', { ok: '/srv/captures' });
    await setReply(page, 'pcap_captures_dir', { ok: '/srv/captures' });
    await row.getByRole('button', { name: 'Choose…' }).click();
    await expect(page.getByText('Capture folder saved')).toBeVisible();
    await expect(row).toContainText('/srv/captures');
    await row.getByRole('button', { name: 'Reset' }).click();
    await expect(page.getByText('Capture folder reset')).toBeVisible();
    expect((await calls(page, 'set_pcap_dir')).map((c) => c.args)).toEqual([{ dir: '/srv/captures' }, { dir: null }]);

  });

  test('the capture folder row is hidden while captures are off', async ({ page }) => {
    await bootSettings(page, { pcap_enabled: { ok: false } });
    const tab = await openTab(page, 'General');
    await expect(tab.getByTestId('general-font-family-row')).toBeVisible();
    await expect(tab.getByTestId('general-capture-folder-row')).toHaveCount(0);
    expect(await calls(page, 'pcap_captures_dir')).toEqual([]);
  });
});

test.describe('settings bundle', () => {
  const devices = [
    {
      id: 'core-sw1',
      host: '10.0.0.1',
      port: 22,
      vendor: 'cisco_ios',
      group: 'lab',
      color: 'blue',
      tags: ['core'],
      auth: 'lab',
      syntax_highlighting: true,
      quick_copy_paste: null,
      font_family: 'Menlo',
      font_size: 15,
      bold_color: true,
      allow_weak_crypto: true,
      netbox_id: '7',
      jump_via: null,
      forward_agent: true,
    },
  ];
  const bundleReply = (devicesText: string | null, preferences: string | null) => ({
    ok: { version: 1, exported_at: '2026-12-15T11:00:00Z', preferences, devices: devicesText },
  });

  test('export sends the stored preferences text and only the bundle fields of each device', async ({ page }) => {
    const prefsText = JSON.stringify({ themeId: 'nord', terminalFontSize: 15 });
    await bootSettings(
      page,
      {
        list_devices: { ok: devices },
        export_settings_bundle: { ok: { bytes_written: 321, path: '/tmp/out.json', count: 0 } },
      },
      { 'corvane.preferences': prefsText },
    );
    // The interface stores its own record on start; the bundle carries what is stored.
    const stored = await page.evaluate(() => localStorage.getItem('corvane.preferences'));
    await page.evaluate(() => {
      window.__corvaneFake!.plugins['dialog.save'] = { ok: '/tmp/out.json' };
    });
    const tab = await openTab(page, 'General');
    await tab.getByRole('button', { name: 'Export…' }).click();
    await expect(page.getByText('1 connection + preferences written to /tmp/out.json')).toBeVisible();
    const [sent] = await calls(page, 'export_settings_bundle');
    expect(sent.args!.destination).toBe('/tmp/out.json');
    expect(sent.args!.preferences).toBe(stored);
    expect(JSON.parse(sent.args!.devices as string)).toEqual([
      {
        id: 'core-sw1',
        host: '10.0.0.1',
        port: 22,
        vendor: 'cisco_ios',
        group: 'lab',
        color: 'blue',
        tags: ['core'],
        auth: 'lab',
        syntax_highlighting: true,
        quick_copy_paste: null,
        netbox_id: '7',
        jump_via: null,
      },
    ]);
    const save = (await calls(page)).find((c) => c.kind === 'plugin' && c.plugin === 'dialog' && c.op === 'save');
    expect(save?.args).toMatchObject({ title: 'Export Corvane settings', filters: [{ name: 'Corvane settings bundle', extensions: ['json'] }] });
    expect(String(save?.args?.defaultPath)).toMatch(/^corvane-settings-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/);

    // The core's refusal (a bundle its own import could not read) is the toast's text.
    const refusal = 'the settings bundle would be 9000000 bytes, larger than the 8 MB an import reads — nothing was written';
    await setReply(page, 'export_settings_bundle', { err: refusal });
    await tab.getByRole('button', { name: 'Export…' }).click();
    await expect(page.getByText('Export failed')).toBeVisible();
    await expect(page.getByText(refusal)).toBeVisible();
  });

  const importCases = [
    {
      name: 'a device naming a missing auth profile imports nothing and stores no preferences',
      devicesText: JSON.stringify([{ ...devices[0], auth: 'nobody' }]),
      connections: { err: "device 'core-sw1' references unknown auth profile 'nobody'" },
      error: "device 'core-sw1' references unknown auth profile 'nobody'",
      importCalls: 1,
    },
    {
      name: 'devices text that is not JSON imports nothing',
      devicesText: '[{"id": "core-sw1",',
      connections: { ok: { added: 1 } },
      error: "the bundle's connections are not readable JSON",
      importCalls: 0,
    },
  ];
  for (const c of importCases) {
    test(`import: ${c.name}`, async ({ page }) => {
      const before = JSON.stringify({ themeId: 'nord' });
      await bootSettings(
        page,
        {
          import_settings_bundle: bundleReply(c.devicesText, JSON.stringify({ themeId: 'solarized-light' })),
          import_connections: c.connections,
        },
        { 'corvane.preferences': before },
      );
      const storedBefore = await page.evaluate(() => localStorage.getItem('corvane.preferences'));
      await page.evaluate(() => {
        window.__corvaneFake!.plugins['dialog.open'] = { ok: '/tmp/in.json' };
      });
      const tab = await openTab(page, 'General');
      await tab.getByRole('button', { name: 'Import…' }).click();
      await expect(page.getByText('Import failed')).toBeVisible();
      await expect(page.getByText(c.error)).toBeVisible();
      expect(await calls(page, 'import_connections')).toHaveLength(c.importCalls);
      expect(await page.evaluate(() => localStorage.getItem('corvane.preferences'))).toBe(storedBefore);
      await expect(tab.getByRole('button', { name: 'Import…' })).toBeEnabled();
    });
  }

  test('import adds the devices in one call, then stores the preferences text for the next start', async ({ page }) => {
    const incoming = JSON.stringify({ themeId: 'solarized-light', terminalFontSize: 18 });
    const two = [devices[0], { ...devices[0], id: 'core-sw2', host: '10.0.0.2' }];
    await bootSettings(page, {
      import_settings_bundle: bundleReply(JSON.stringify(two), incoming),
      import_connections: { ok: { added: 2 } },
    });
    await page.evaluate(() => {
      window.__corvaneFake!.plugins['dialog.open'] = { ok: '/tmp/in.json' };
    });
    const tab = await openTab(page, 'General');
    await tab.getByRole('button', { name: 'Import…' }).click();
    await expect(page.getByText('2 connections imported; restart Corvane to apply preferences')).toBeVisible();
    expect((await calls(page, 'import_settings_bundle'))[0].args).toEqual({ path: '/tmp/in.json' });
    expect((await calls(page, 'import_connections'))[0].args).toEqual({ devices: two });
    expect(await page.evaluate(() => localStorage.getItem('corvane.preferences'))).toBe(incoming);
    // The running interface keeps its own record until the restart.
    await expect(tab.getByTestId('general-font-size-row')).toContainText('13 px');
  });
});

test.describe('settings a variable overrides', () => {
  const cases = [
    {
      tab: 'Agent Chat',
      replies: {
        get_agent_chat_settings: {
          ok: {
            ...agentChat,
            persist_history_env_override: true,
            history_dir_env_override: true,
            save_to_file_env_override: true,
            save_dir_env_override: true,
            save_dir_configured: '/srv/snippets',
          },
        },
      },
      disabled: [
        'agent-chat-history-toggle',
        'agent-chat-history-dir-choose',
        'agent-chat-history-dir-reset',
        'agent-chat-save-toggle',
        'agent-chat-save-dir-choose',
        'agent-chat-save-dir-reset',
      ],
      notes: [
        'Set by CORVANE_AGENT_CHAT_PERSIST_HISTORY — unset it to manage this here.',
        'Folder set by CORVANE_AGENT_CHAT_HISTORY_DIR — unset it to choose one here.',
        'Set by CORVANE_AGENT_CHAT_SAVE_TO_FILE — unset it to manage this here.',
        'Folder set by CORVANE_AGENT_CHAT_SAVE_DIR — unset it to choose one here.',
      ],
    },
    {
      tab: 'Network',
      replies: { get_network_settings: { ok: { strict_tls: true, env_override: true } } },
      disabled: ['network-strict-tls-toggle'],
      notes: ['Set by the CORVANE_STRICT_TLS environment variable — unset it to manage Strict TLS here.'],
    },
    {
      tab: 'Policies',
      replies: { get_policy_settings: { ok: { ...policy, user_dir: '/srv/team-policies', env_override: true } } },
      disabled: [],
      notes: ['Set by the CORVANE_USER_POLICIES environment variable:', '/srv/team-policies', 'Unset the variable to manage the folder here.'],
    },
  ];
  for (const c of cases) {
    test(`${c.tab}: every overridden control is disabled and names its variable`, async ({ page }) => {
      await bootSettings(page, c.replies);
      const tab = await openTab(page, c.tab);
      for (const note of c.notes) await expect(tab.getByText(note, { exact: true })).toBeVisible();
      for (const id of c.disabled) await expect(tab.getByTestId(id)).toBeDisabled();
      if (c.tab === 'Policies') await expect(tab.getByLabel('User policy folder')).toHaveCount(0);
    });
  }

  test('without variables the same controls are live, and each change sends every value', async ({ page }) => {
    await bootSettings(page, {
      get_agent_chat_settings: { ok: { ...agentChat, save_dir_configured: '/srv/snippets', save_dir: '/srv/snippets' } },
      set_agent_chat_settings: { ok: null },
    });
    const tab = await openTab(page, 'Agent Chat');
    await expect(tab.getByTestId('agent-chat-history-dir-reset')).toBeDisabled();
    await tab.getByTestId('agent-chat-history-toggle').click();
    await expect.poll(async () => (await calls(page, 'set_agent_chat_settings')).length).toBe(1);
    await tab.getByTestId('agent-chat-save-dir-reset').click();
    await expect.poll(async () => (await calls(page, 'set_agent_chat_settings')).length).toBe(2);
    // The configured folders go back, never the effective default ones.
    expect((await calls(page, 'set_agent_chat_settings')).map((x) => x.args)).toEqual([
      { persistHistory: true, historyDir: null, saveToFile: false, saveDir: '/srv/snippets' },
      { persistHistory: false, historyDir: null, saveToFile: false, saveDir: null },
    ]);
  });
});

test('a tab whose command the core lacks shows the core’s text in its place', async ({ page }) => {
  await boot(page);
  const tab = await openTab(page, 'Policies');
  await expect(tab.getByRole('alert')).toHaveText('Command get_policy_settings not found');
});

test('Policies lists the loaded vendors and the warnings box, and saves a trimmed folder', async ({ page }) => {
  const warnings = ['fortios.yaml: line 3: unknown key `alow`', 'junos.yaml: cannot weaken a built-in block; rule skipped'];
  await bootSettings(page, {
    get_policy_settings: { ok: { ...policy, user_dir: '/srv/pol', warnings } },
    set_user_policies_dir: { ok: null },
  });
  const tab = await openTab(page, 'Policies');
  await expect(tab.getByTestId('policies-vendors')).toHaveText('cisco_ios, junos');
  const box = tab.getByTestId('policies-warnings');
  await expect(box.getByText('Policy warnings (2)')).toBeVisible();
  await expect(box.getByRole('listitem')).toHaveText(warnings);
  await expect(box).toContainText('The built-in policies still loaded; only the flagged user files were skipped or adjusted.');

  const field = tab.getByLabel('User policy folder');
  await expect(field).toHaveValue('/srv/pol');
  await field.fill('  /mnt/nas/policies  ');
  await tab.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Policy directory saved')).toBeVisible();
  await field.fill('   ');
  // The toast of the first save may lie over the button: the keyboard reaches it.
  await tab.getByRole('button', { name: 'Save' }).focus();
  await page.keyboard.press('Enter');
  await expect.poll(async () => (await calls(page, 'set_user_policies_dir')).map((c) => c.args)).toEqual([
    { dir: '/mnt/nas/policies' },
    { dir: null },
  ]);

  await setReply(page, 'get_policy_settings', { ok: { ...policy, vendors: [] } });
  await page.getByRole('dialog', { name: 'Settings' }).getByRole('tab', { name: 'Network' }).click();
  const again = await page.getByRole('dialog', { name: 'Settings' }).getByRole('tab', { name: 'Policies' });
  await again.click();
  await expect(tab.getByTestId('policies-vendors')).toHaveText('none');
  await expect(tab.getByTestId('policies-warnings')).toHaveCount(0);
});

test.describe('Developers', () => {
  test('only "info" is offered without verbose levels, even when another level is stored', async ({ page }) => {
    await bootSettings(page, { developer_settings: { ok: { ...developer, log_level: 'debug' } } });
    const tab = await openTab(page, 'Developers');
    const detail = tab.getByRole('group', { name: 'Detail' });
    await expect(detail.getByRole('button')).toHaveText(['info']);
    await expect(detail.getByRole('button', { name: 'info' })).toHaveAttribute('aria-pressed', 'true');
    await expect(tab).toContainText('so they are limited to development builds.');
  });

  test('with verbose levels all three are offered and a change sends all three values', async ({ page }) => {
    await bootSettings(page, {
      developer_settings: { ok: { ...developer, verbose_available: true } },
      set_developer_settings: { ok: null },
    });
    const tab = await openTab(page, 'Developers');
    const detail = tab.getByRole('group', { name: 'Detail' });
    await expect(detail.getByRole('button')).toHaveText(['info', 'debug', 'trace']);
    await expect(tab).not.toContainText('limited to development builds');
    await detail.getByRole('button', { name: 'trace' }).click();
    await expect(page.getByText('Diagnostics saved')).toBeVisible();
    expect((await calls(page, 'set_developer_settings'))[0].args).toEqual({
      logToFile: false,
      logDir: developer.log_dir,
      logLevel: 'trace',
    });
  });
});

test.describe('a failed command', () => {
  const cases = [
    { tab: 'Network', toggle: 'network-strict-tls-toggle', cmd: 'set_strict_tls', title: "Couldn't update Strict TLS", err: 'existing config.toml is malformed: expected `=` at line 2' },
    { tab: 'Developers', toggle: 'developers-log-toggle', cmd: 'set_developer_settings', title: "Couldn't save diagnostics settings", err: 'cannot use that folder for logs: Permission denied' },
    { tab: 'Agent Chat', toggle: 'agent-chat-history-toggle', cmd: 'set_agent_chat_settings', title: "Couldn't update Agent Chat settings", err: 'existing config.toml is malformed: bad' },
  ];
  for (const c of cases) {
    test(`${c.tab}: leaves the switch on the last loaded value and shows the core's text`, async ({ page }) => {
      await bootSettings(page, { [c.cmd]: { err: c.err } });
      const tab = await openTab(page, c.tab);
      const toggle = tab.getByTestId(c.toggle);
      await expect(toggle).toHaveAttribute('aria-checked', 'false');
      await toggle.click();
      await expect(page.getByText(c.title)).toBeVisible();
      await expect(page.getByText(c.err)).toBeVisible();
      await expect(toggle).toHaveAttribute('aria-checked', 'false');
      await expect(toggle).toHaveText('Off');
      await expect(toggle).toBeEnabled();
      expect(await calls(page, c.cmd)).toHaveLength(1);
    });
  }
});

test('Network: switching sends the opposite value and says a restart applies it', async ({ page }) => {
  await bootSettings(page, { set_strict_tls: { ok: null } });
  const tab = await openTab(page, 'Network');
  await setReply(page, 'get_network_settings', { ok: { strict_tls: true, env_override: false } });
  await tab.getByTestId('network-strict-tls-toggle').click();
  await expect(page.getByText('Strict TLS enabled')).toBeVisible();
  await expect(page.getByText('Restart Corvane to apply the change.')).toBeVisible();
  await expect(tab.getByTestId('network-strict-tls-toggle')).toHaveAttribute('aria-checked', 'true');
  expect((await calls(page, 'set_strict_tls'))[0].args).toEqual({ enabled: true });
  await expect(tab).toContainText('Inspected networks can read your AI traffic.');
});

test.describe('Updates', () => {
  test('on Linux only the text and "Open releases page", and no update check', async ({ page }) => {
    await bootSettings(page);
    expect(await page.evaluate(() => navigator.userAgent)).toContain('Linux');
    const tab = await openTab(page, 'Updates');
    await expect(tab).toContainText("Auto-update isn't available on Linux");
    await expect(tab.getByRole('button')).toHaveText(['Open releases page']);
    await tab.getByRole('button', { name: 'Open releases page' }).click();
    await expect
      .poll(async () => (await calls(page)).filter((c) => c.kind === 'plugin' && c.plugin === 'opener').map((c) => c.args))
      .toEqual([{ url: 'https://corvane.app/releases' }]);
    expect((await calls(page)).some((c) => c.kind === 'plugin' && c.plugin === 'updater')).toBe(false);
  });

  test.describe('elsewhere', () => {
    test.use({ userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)' });
    test('the shared check offers the new version and installs it with progress', async ({ page }) => {
      await boot(page, {
        config: {
          plugins: { 'updater.check': { ok: { rid: 4, version: '1.2.0', currentVersion: '0.1.0' } } },
          updateProgress: [
            { event: 'Started', data: { contentLength: 200 } },
            { event: 'Progress', data: { chunkLength: 100 } },
          ],
        },
      });
      // The update card lies over the sidebar's settings button.
      await store(page, 'openSettingsDialog', 'updates');
      const tab = page.getByRole('dialog', { name: 'Settings' }).getByRole('tabpanel');
      await expect(tab.getByTestId('settings-update-status')).toHaveText('Update available: 1.2.0');
      await tab.getByTestId('settings-install-update').click();
      await expect(tab.getByTestId('settings-update-status')).toContainText('Downloading… 50%');
      await expect(tab.getByRole('button', { name: 'Check for updates' })).toBeDisabled();
    });
  });
});

test('About names the program and reports an issue by mail', async ({ page }) => {
  await boot(page);
  const tab = await openTab(page, 'About');
  await expect(tab).toContainText('Desktop SSH client for network engineers, with a read-only AI agent.');
  await tab.getByTestId('about-issues-link').click();
  await expect
    .poll(async () => (await calls(page)).filter((c) => c.kind === 'plugin' && c.plugin === 'opener').map((c) => c.args))
    .toEqual([{ url: 'mailto:support@corvane.app' }]);
});

test('the keyboard stays in the dialog: Tab cycles inside, Escape closes and the opener gets the focus back', async ({
  page,
}) => {
  await bootSettings(page);
  const opener = page.getByRole('button', { name: 'Settings', exact: true });
  await opener.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await expect(dialog.getByRole('tab', { name: 'General' })).toHaveAttribute('aria-selected', 'true');
  const stops = await dialog.evaluate(
    (root) =>
      [...root.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], [tabindex]')].filter(
        (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled,
      ).length,
  );
  const inside = () => dialog.evaluate((root) => root.contains(document.activeElement));
  for (let i = 0; i < stops + 3; i++) {
    await page.keyboard.press('Tab');
    expect(await inside()).toBe(true);
  }
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Shift+Tab');
    expect(await inside()).toBe(true);
  }
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(opener).toBeFocused();
});
