// Dialogs from the keyboard: each opens on its safe control, keeps Tab among its
// own controls in the order they are drawn, shows where the focus is, and hands
// the focus back when it closes.
import type { Page } from '@playwright/test';
import { boot, calls, emitEvent, expect, setReply, store, test } from './fixtures';

const chatting = {
  replies: {
    cloud_me: { ok: { user_id: 'u1', usage: { percent_of_budget: 12 }, spend_pause_until: null } },
    chat_list: { ok: [{ chat_id: 'c1', model: 'claude-sonnet-5' }] },
    chat_messages: { ok: [] },
    get_local_models_settings: { ok: { enabled: false } },
    get_agent_chat_settings: { ok: { save_to_file: false } },
    respond_propose_command: { ok: null },
  },
};

const commandRequest = {
  request_id: 'r1',
  chat_id: 'c1',
  session_id: 's1',
  command: 'show version',
  gate_decision: 'allow',
  unrestricted: false,
  allow_auto_approve: true,
};

// The focused control's ring as drawn: its outline, and the outline's contrast
// with the first opaque fill behind the control.
export async function focusRing(page: Page) {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { label: '', width: 0, ratio: 0 };
    const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]: number[]) => {
      const lin = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const style = getComputedStyle(el);
    // An outline drawn inside the control (rows) sits on the control's own fill.
    let bg: HTMLElement | null = Number.parseFloat(style.outlineOffset) < 0 ? el : el.parentElement;
    let fill = [0, 0, 0];
    while (bg) {
      const c = rgb(getComputedStyle(bg).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] === 1)) {
        fill = c.slice(0, 3);
        break;
      }
      bg = bg.parentElement;
    }
    const ring = rgb(style.outlineColor).slice(0, 3);
    const [hi, lo] = [lum(ring), lum(fill)].sort((a, b) => b - a);
    const width = style.outlineStyle === 'none' ? 0 : Number.parseFloat(style.outlineWidth);
    return { label: el.getAttribute('aria-label') ?? el.textContent?.trim() ?? '', width, ratio: (hi + 0.05) / (lo + 0.05) };
  });
}

export async function expectRing(page: Page, label: string | RegExp) {
  const ring = await focusRing(page);
  expect(ring.label).toMatch(label);
  expect(ring.width, `ring on ${ring.label}`).toBeGreaterThanOrEqual(2);
  expect(ring.ratio, `ring contrast on ${ring.label}`).toBeGreaterThanOrEqual(3);
}

const focusedText = (page: Page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');

test.describe('approval dialogs from the keyboard', () => {
  test('open on Deny with its ring shown, after a click elsewhere; Enter there denies', async ({ page }) => {
    await boot(page, { config: chatting });
    const composer = page.getByTestId('chat-view-c1').getByRole('textbox', { name: 'Message' });
    await composer.click();
    await emitEvent(page, 'propose-command:request', commandRequest);
    const dialog = page.getByRole('dialog', { name: 'Approve command?' });
    await expect(dialog.getByRole('button', { name: 'Deny' })).toBeFocused();
    await expectRing(page, 'Deny');
    await page.keyboard.press('Enter');
    await expect(dialog).toHaveCount(0);
    expect((await calls(page, 'respond_propose_command')).map((c) => c.args)).toEqual([
      { args: { request_id: 'r1', verdict: { kind: 'deny' } } },
    ]);
  });

  test('Tab walks the controls in the order they are drawn, each with its ring, and stays inside', async ({ page }) => {
    await boot(page, { config: chatting });
    await expect(page.getByTestId('chat-view-c1')).toBeVisible();
    await emitEvent(page, 'propose-command:request', commandRequest);
    const dialog = page.getByRole('dialog', { name: 'Approve command?' });
    await expect(dialog.getByRole('button', { name: 'Deny' })).toBeFocused();
    // The drawn order: top to bottom, then left to right.
    const drawn = await dialog.locator('button:visible').evaluateAll((els) =>
      els
        .map((el) => ({ text: el.textContent!.trim(), box: el.getBoundingClientRect() }))
        .sort((a, b) => a.box.top - b.box.top || a.box.left - b.box.left)
        .map((x) => x.text),
    );
    expect(drawn).toEqual(['Auto-approve matching commands? Expand here', 'Deny', 'Approve']);
    const walked: string[] = [];
    for (let i = 0; i < drawn.length; i++) {
      await page.keyboard.press('Tab');
      walked.push(await focusedText(page));
      await expectRing(page, walked.at(-1)!);
    }
    expect(walked).toEqual(['Approve', drawn[0], 'Deny']);
    await page.keyboard.press('Shift+Tab');
    expect(await focusedText(page)).toBe(drawn[0]);
  });

  test('the API call dialog opens on Deny too', async ({ page }) => {
    await boot(page, { config: chatting });
    await expect(page.getByTestId('chat-view-c1')).toBeVisible();
    await emitEvent(page, 'propose-api-call:request', {
      request_id: 'a1',
      chat_id: 'c1',
      session_id: 'unifi',
      path: '/api/s/default/stat/device',
      gate_decision: 'allow',
    });
    await expect(page.getByRole('dialog', { name: 'Approve API request?' }).getByRole('button', { name: 'Deny' })).toBeFocused();
    await expectRing(page, 'Deny');
  });
});

test.describe('the untrusted-certificate dialog', () => {
  test('takes the keys: Tab and Enter stay inside, nothing behind is pressed; Escape hands the focus back', async ({ page }) => {
    await boot(page);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    const ws = page.getByTestId('api-workspace-unifi');
    await setReply(page, 'api_send_request', { err: 'transport error: certificate verify failed (port 8443)' });
    await setReply(page, 'api_pending_cert', { ok: 'ab'.repeat(32) });
    const path = ws.getByLabel('Request path');
    await path.fill('/v1/hosts');
    await path.press('Enter');
    const dialog = page.getByRole('alertdialog', { name: 'Untrusted certificate' });
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await expectRing(page, 'Cancel');
    await page.keyboard.press('Tab');
    await expect(dialog.getByRole('button', { name: 'Trust & connect' })).toBeFocused();
    await page.keyboard.press('Tab');
    await expect(dialog.getByRole('button', { name: 'Cancel' })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(dialog).toHaveCount(0);
    await expect(page.locator('.api-save-popover')).toHaveCount(0);
    expect(await calls(page, 'api_trust_cert')).toEqual([]);
    await expect(path).toBeFocused();

    // Opened again and left with Escape: the keys are back in the path field.
    await path.press('Enter');
    await expect(dialog).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(path).toBeFocused();
    expect(await calls(page, 'api_send_request')).toHaveLength(2);
  });
});
