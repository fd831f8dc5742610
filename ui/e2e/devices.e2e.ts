import type { Page } from '@playwright/test';
import { fixtureDevices } from '../src/bridge/fake/fixtures';
import { THEMES } from '../src/theme/themes';
import { boot, calls, expect, pickVendor, setReply, store, submitRefusedAdd, test } from './fixtures';

const row = (page: Page, id: string) => page.getByTestId(`device-row-${id}`);

async function dragTo(page: Page, from: ReturnType<Page['getByTestId']>, target: () => ReturnType<Page['getByTestId']>) {
  const a = (await from.boundingBox())!;
  await page.mouse.move(a.x + 20, a.y + a.height / 2);
  await page.mouse.down();
  // Past the 5-pixel threshold, so the drag starts and the drop zones appear.
  await page.mouse.move(a.x + 30, a.y + a.height / 2 + 12, { steps: 5 });
  const t = (await target().boundingBox())!;
  await page.mouse.move(t.x + t.width / 2, t.y + t.height / 2, { steps: 10 });
  // Released once the target shows it is under the pointer, as a user sees it: on a
  // loaded machine the drag may not have measured a zone that just appeared.
  await expect(target()).toHaveClass(/\bis-over\b/);
  await page.mouse.up();
}

test.describe('devices sidebar', () => {
  test('lists groups before devices, nested, with host:port off port 22', async ({ page }) => {
    await boot(page);
    const tree = page.getByLabel('Device tree');
    await expect(tree.locator('.group-row, .device-row .device-id')).toHaveText(['dc1', 'core', 'core-sw1', 'infra', 'bastion', 'edge-r1']);
    await expect(row(page, 'edge-r1')).toContainText('edge-r1.lab:2222');
    await expect(row(page, 'bastion').locator('.device-host')).toHaveText('bastion.lab');
    await expect(row(page, 'core-sw1').getByRole('img', { name: 'connects via bastion' })).toBeVisible();
    await page.getByPlaceholder('Search devices...').fill('EDGE');
    await expect(tree.locator('.group-row, .device-row .device-id')).toHaveText(['edge-r1']);
  });

  test('dropping a device on "Drop here to ungroup" sends set_device_group with group null', async ({ page }) => {
    await boot(page);
    await dragTo(page, row(page, 'core-sw1'), () => page.getByTestId('ungroup-zone'));
    await expect.poll(async () => (await calls(page, 'set_device_group')).map((c) => c.args)).toEqual([{ id: 'core-sw1', group: null }]);
    await expect(page.getByTestId('ungroup-zone')).toHaveCount(0);
  });

  test('dropping a device on its own group sends nothing; on another group moves it there', async ({ page }) => {
    await boot(page);
    await dragTo(page, row(page, 'bastion'), () => page.getByTestId('group-row-infra'));
    await dragTo(page, row(page, 'bastion'), () => page.getByTestId('group-row-dc1'));
    await expect.poll(async () => (await calls(page, 'set_device_group')).map((c) => c.args)).toEqual([{ id: 'bastion', group: 'dc1' }]);
  });

  test('a bulk edit of a selection sends one bulk_update_devices with every full record', async ({ page }) => {
    await boot(page);
    await row(page, 'core-sw1').click();
    await row(page, 'edge-r1').click({ modifiers: ['Control'] });
    await expect(page.locator('[data-selected="true"]')).toHaveCount(2);
    await row(page, 'edge-r1').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit 2 devices...' }).click();
    const dialog = page.getByTestId('bulk-edit-dialog');
    const apply = dialog.getByRole('button', { name: 'Apply to 2 devices' });
    await expect(apply).toBeDisabled();
    await dialog.getByTestId('bulk-bold-mode-off').click();
    await apply.click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByText('2 devices updated')).toBeVisible();
    const sent = await calls(page, 'bulk_update_devices');
    expect(sent).toHaveLength(1);
    const [core, edge] = [fixtureDevices[0], fixtureDevices[1]];
    expect(sent[0].args).toEqual({
      updates: [
        { id: 'core-sw1', input: { ...core, bold_color: null } },
        { id: 'edge-r1', input: { ...edge, bold_color: null } },
      ],
    });
  });

  test('a refused delete keeps the confirmation open with the core’s text', async ({ page }) => {
    await boot(page);
    await setReply(page, 'delete_device', { err: "device 'bastion' is still used as a jump host by device(s): core-sw1" });
    await row(page, 'bastion').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete device...' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Delete bastion?' });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await expect(dialog.getByRole('alert')).toHaveText("device 'bastion' is still used as a jump host by device(s): core-sw1");
    await expect(page.getByText('Failed to delete device')).toBeVisible();
  });
});

test.describe('device editor', () => {
  test('adding a device validates, then sends exactly one add_device with the record', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'New device' });
    await dialog.getByLabel('SSH Port').fill('70000');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(dialog.getByText('ID is required')).toBeVisible();
    await expect(dialog.getByText('1-65535')).toBeVisible();
    await expect(dialog.getByText('Auth profile is required')).toBeVisible();
    await expect(dialog.getByText('Vendor is required')).toBeVisible();

    await dialog.getByLabel('Friendly Name').fill('lab-r5');
    await pickVendor(page, dialog, 'Juniper Junos');
    await dialog.getByLabel('Host', { exact: true }).fill('10.0.0.5');
    await dialog.getByLabel('SSH Port').fill('2222');
    await dialog.getByLabel('Auth profile').selectOption('lab');
    await dialog.getByRole('button', { name: /Group\/Folder/ }).click();
    await page.getByPlaceholder('Search or type to create new...').fill('lab/new');
    await page.getByRole('option', { name: 'Create lab/new' }).click();
    await dialog.getByLabel('Tags').fill('prod');
    await dialog.getByLabel('Tags').press('Enter');
    await dialog.getByRole('button', { name: 'Save' }).click();

    await expect(dialog).toHaveCount(0);
    await expect(page.getByText('Device "lab-r5" added')).toBeVisible();
    const sent = await calls(page, 'add_device');
    expect(sent.map((c) => c.args)).toEqual([
      {
        input: {
          id: 'lab-r5',
          host: '10.0.0.5',
          port: 2222,
          vendor: 'junos',
          group: 'lab/new',
          color: null,
          tags: ['prod'],
          auth: 'lab',
          syntax_highlighting: null,
          quick_copy_paste: null,
          font_family: null,
          font_size: null,
          bold_color: null,
          netbox_id: null,
          jump_via: null,
          forward_agent: null,
        },
      },
    ]);
  });

  test('a refused add keeps the dialog and its values, with the text on its error line', async ({ page }) => {
    await boot(page);
    const dialog = await submitRefusedAdd(page);
    await expect(dialog.getByRole('alert')).toHaveText("device id 'bastion' is already in use");
    await expect(dialog.getByLabel('Friendly Name')).toHaveValue('bastion');
  });

  test('"+ New" creates a profile over the device dialog and puts its name into the form', async ({ page }) => {
    await boot(page);
    await page.getByRole('button', { name: 'Add device' }).click();
    const dialog = page.getByRole('dialog', { name: 'New device' });
    await dialog.getByRole('button', { name: '+ New' }).click();
    const editor = page.getByRole('dialog', { name: 'New auth profile' });
    await editor.getByLabel('Corvane Friendly Name').fill('lab-key');
    await editor.getByLabel('Username').fill('admin');
    await editor.getByLabel('Secret backend').selectOption('ssh_agent');
    await setReply(page, 'list_auth_profiles', {
      ok: [{ name: 'lab-key', username: 'admin', backend: 'ssh_agent', key_path: null }],
    });
    await editor.getByRole('button', { name: 'Save' }).click();
    await expect(editor).toHaveCount(0);
    await expect(dialog).toBeVisible();
    await expect(dialog.getByLabel('Auth profile')).toHaveValue('lab-key');
    await dialog.getByRole('button', { name: 'Test connection' }).click();
    await expect(dialog.getByText('Agent reachable.')).toBeVisible();
    expect(await calls(page, 'add_device')).toEqual([]);
    expect(await calls(page, 'enroll_secret')).toEqual([]);
  });

  test('editing a device offers no jump host that would make a loop', async ({ page }) => {
    await boot(page);
    await row(page, 'bastion').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit device...' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit device' });
    await dialog.getByRole('button', { name: /Jump host/ }).click();
    // core-sw1 jumps through bastion, so it cannot be bastion's jump host.
    await expect(page.locator('.picker-popover').getByRole('option')).toHaveText(['Direct connection', /^edge-r1/]);
    await page.getByRole('option', { name: /edge-r1/ }).click();
    await expect(dialog.getByText('Path: You → edge-r1 → this device')).toBeVisible();
    await dialog.getByRole('button', { name: 'Save' }).click();
    const [sent] = await calls(page, 'update_device');
    expect(sent.args).toEqual({ id: 'bastion', input: { ...fixtureDevices[2], jump_via: 'edge-r1' } });
  });
});

test.describe('auth profiles', () => {
  test('a new keyring profile is saved, then its password enrolled once and kept nowhere', async ({ page }) => {
    await boot(page);
    await page.getByTestId('sidebar-auth-profiles-button').click();
    await page.getByTestId('auth-profile-add').click();
    const dialog = page.getByRole('dialog', { name: 'New auth profile' });
    await dialog.getByLabel('Corvane Friendly Name').fill('core-pw');
    await dialog.getByLabel('Username').fill('admin');
    await dialog.getByLabel('OS Keyring Friendly Name').fill('corvane/core-pw');
    await dialog.getByTestId('auth-profile-secret-value').fill('s3cret-value');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByText('Secret enrolled')).toBeVisible();
    const sent = (await calls(page)).filter((c) => c.cmd === 'add_auth_profile' || c.cmd === 'enroll_secret');
    expect(sent.map((c) => [c.cmd, c.args])).toEqual([
      ['add_auth_profile', { name: 'core-pw', input: { username: 'admin', secret: { backend: 'keyring', key: 'corvane/core-pw' } } }],
      ['enroll_secret', { profileName: 'core-pw', value: 's3cret-value' }],
    ]);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(stored).not.toContain('s3cret-value');
  });

  test('the palette opens the profile manager from another view and with the sidebar collapsed', async ({ page }) => {
    await boot(page);
    await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'APIs' }).click();
    await page.keyboard.press('Control+b');
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Type a command or search devices...').fill('Manage auth profiles');
    await page.keyboard.press('Enter');
    await expect(page.getByTestId('auth-profile-row-lab')).toBeVisible();
  });

  test('an unused profile is deleted after confirming; a refusal stays in the dialog', async ({ page }) => {
    await boot(page, { config: { replies: { delete_auth_profile: { err: "auth profile 'mfa' not found" } } } });
    await page.getByTestId('sidebar-auth-profiles-button').click();
    await page.getByRole('button', { name: 'Delete mfa' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Delete mfa?' });
    await dialog.getByTestId('auth-profile-delete-confirm').click();
    await expect(dialog.getByRole('alert')).toHaveText("auth profile 'mfa' not found");
    await setReply(page, 'delete_auth_profile', { ok: null });
    await dialog.getByTestId('auth-profile-delete-confirm').click();
    await expect(dialog).toHaveCount(0);
    expect((await calls(page, 'delete_auth_profile')).map((c) => c.args)).toEqual([{ name: 'mfa' }, { name: 'mfa' }]);
  });

  test('a profile still used by devices cannot be deleted', async ({ page }) => {
    await boot(page);
    await page.getByTestId('sidebar-auth-profiles-button').click();
    await page.getByRole('button', { name: 'Delete lab' }).click();
    const dialog = page.getByRole('alertdialog', { name: "Can't delete lab" });
    await expect(dialog).toContainText('3 devices reference this profile:');
    await expect(dialog.locator('li')).toHaveText(['core-sw1', 'edge-r1', 'bastion']);
    await expect(dialog.getByRole('button')).toHaveText(['Close']);
    expect(await calls(page, 'delete_auth_profile')).toEqual([]);
  });

  test('an unenrolled keyring profile offers to set its value', async ({ page }) => {
    await boot(page, { config: { replies: { test_secret_resolve: { err: 'no keyring entry' } } } });
    await page.getByTestId('sidebar-auth-profiles-button').click();
    await page.getByTestId('auth-profile-not-enrolled-lab').click();
    await expect(page.getByRole('dialog', { name: 'Edit auth profile' })).toBeVisible();
    await expect(page.getByTestId('auth-profile-secret-value')).toBeFocused();
    await expect(page.getByTestId('auth-profile-not-enrolled-mfa')).toHaveCount(0);
  });
});

// The colours the page really draws a row with, after the whole cascade:
// translucent fills are laid over what is under them, as they are seen.
async function rowReading(page: Page, id: string): Promise<number> {
  return row(page, id).evaluate((el) => {
    const parse = (c: string) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      const [r, g, b, a = 1] = m ? m[1].split(/[ ,/]+/).filter(Boolean).map(Number) : [0, 0, 0, 0];
      return { rgb: [r, g, b], a };
    };
    const layers: Array<{ rgb: number[]; a: number }> = [];
    for (let e: Element | null = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg.a > 0) layers.push(bg);
      if (bg.a >= 1) break;
    }
    let under = [255, 255, 255];
    for (const l of layers.reverse()) under = under.map((c, i) => l.rgb[i] * l.a + c * (1 - l.a));
    const text = parse(getComputedStyle(el.querySelector('.device-id')!).color).rgb;
    const lum = ([r, g, b]: number[]) => {
      const lin = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const [hi, lo] = [lum(text), lum(under)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
}

test('in every theme a selected row, hovered or not, and a hovered row read at 4.5:1', async ({ page }) => {
  await boot(page);
  await row(page, 'core-sw1').click();
  await expect(row(page, 'core-sw1')).toHaveClass(/is-selected/);
  const low: string[] = [];
  for (const t of THEMES) {
    await store(page, 'setThemeId', t.id);
    await expect(page.locator('html')).toHaveAttribute('data-theme-id', t.id);
    await row(page, 'core-sw1').hover();
    const selectedHovered = await rowReading(page, 'core-sw1');
    await row(page, 'bastion').hover();
    const selected = await rowReading(page, 'core-sw1');
    const hovered = await rowReading(page, 'bastion');
    for (const [state, ratio] of [['selected', selected], ['selected and hovered', selectedHovered], ['hovered', hovered]] as const) {
      if (ratio < 4.5) low.push(`${t.id} ${state}: ${ratio.toFixed(2)}`);
    }
  }
  expect(low).toEqual([]);
});
