import type { Page } from '@playwright/test';
import config from '../playwright.config';
import { fixtureDevices } from '../src/bridge/fake/fixtures';
import { boot, calls, emitEvent, expect, storeState, test } from './fixtures';

// The page may collect garbage on request here, so a test can tell a released
// emulator from one something still holds.
const launch = config.use?.launchOptions ?? {};
test.use({ launchOptions: { ...launch, args: [...(launch.args ?? []), '--js-flags=--expose-gc'] } });
test.describe.configure({ timeout: 90_000 });

const b64 = (s: string) => Buffer.from(s, 'utf8').toString('base64').replace(/=+$/, '');

async function connect(page: Page, deviceId: string): Promise<string> {
  const before = (await calls(page, 'connect_device')).length;
  await page.keyboard.press('Control+k');
  await page.getByTestId(`device-connect-${deviceId}`).click();
  await expect.poll(async () => (await calls(page, 'connect_device')).length).toBeGreaterThan(before);
  const sessions = await storeState<Array<{ sessionId: string; deviceId: string }>>(page, 'sessions');
  return sessions.filter((s) => s.deviceId === deviceId).at(-1)!.sessionId;
}

// Whether anything still holds the emulator's element of a closed tab (the
// emulator holds its element, so a kept emulator keeps it too).
const collected = (page: Page) =>
  page.evaluate(async () => {
    const w = window as unknown as { gc(): void; __kept: WeakRef<Element>[] };
    for (let i = 0; i < 3; i++) {
      w.gc();
      await new Promise((ok) => setTimeout(ok, 50));
    }
    return w.__kept.map((r) => r.deref() === undefined);
  });

test('a closed terminal tab leaves its emulator, scrollback and search behind for collection', async ({ page }) => {
  await boot(page, { config: { replies: { send_input: { ok: null }, resize_pty: { ok: null }, disconnect_session: { ok: null } } } });
  const kept = await connect(page, 'core-sw1');
  const closed = await connect(page, 'core-sw1');
  expect(closed).not.toBe(kept);
  const view = page.getByTestId(`terminal-${closed}`);
  await expect(view.locator('.xterm')).toBeVisible();

  // A full scrollback, searched with every match marked, then the search closed.
  const block = Array.from({ length: 2000 }, (_, i) => `interface Gi1/0/${i} vlan 10 up`).join('\r\n') + '\r\n';
  for (let i = 0; i < 20; i++) await emitEvent(page, `pty:${closed}:output`, { data_b64: b64(block) });
  await emitEvent(page, `pty:${closed}:output`, { data_b64: b64('router# ') });
  await expect.poll(() => page.evaluate(() => window.__corvaneTerminalStats!.bytes)).toBeGreaterThan(block.length * 20);
  await view.locator('.xterm').click();
  await page.keyboard.press('Control+f');
  await page.keyboard.type('vlan 10');
  await expect(view.getByTestId('terminal-search')).toContainText('/');
  await page.keyboard.press('Escape');
  await expect(view.getByTestId('terminal-search')).toHaveCount(0);

  // Drawn by the GPU renderer here (its context is watched, not its canvas).
  expect(
    await page.evaluate((id) => {
      const v = document.querySelector(`[data-testid="terminal-${id}"]`)!;
      const w = window as unknown as { __kept: WeakRef<Element>[]; __gl: WebGL2RenderingContext | null };
      w.__kept = [v, v.querySelector('.xterm')!].map((e) => new WeakRef(e));
      // Its other canvases draw in 2D and answer no WebGL context.
      const shown = [...v.querySelectorAll('canvas')].filter((c) => c.style.display !== 'none');
      w.__gl = shown.map((c) => c.getContext('webgl2')).find((gl) => gl !== null) ?? null;
      return w.__gl !== null && !w.__gl.isContextLost();
    }, closed),
  ).toBe(true);

  await page.getByTestId(`tab-${closed}`).locator('.tab-close').click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Close' }).click();
  await expect(page.getByTestId(`terminal-${closed}`)).toHaveCount(0);
  // Its late output and end, which no one will hear.
  await emitEvent(page, `pty:${closed}:output`, { data_b64: b64(block) });
  await emitEvent(page, `pty:${closed}:closed`, { reason: 'closed' });

  // Its drawing buffers and textures went with it.
  expect(await page.evaluate(() => (window as unknown as { __gl: WebGL2RenderingContext }).__gl.isContextLost())).toBe(true);
  await expect.poll(() => collected(page), { timeout: 30_000 }).toEqual([true, true]);
  // The other tab goes on working.
  await emitEvent(page, `pty:${kept}:output`, { data_b64: b64('still here\r\n') });
  await expect(page.getByTestId(`terminal-${kept}`)).toBeVisible();
});

// The page's JavaScript heap after full collections, in MB.
const heapMb = (page: Page) =>
  page.evaluate(async () => {
    const w = window as unknown as { gc(): void };
    for (let i = 0; i < 3; i++) {
      w.gc();
      await new Promise((ok) => setTimeout(ok, 50));
    }
    return (performance as unknown as { memory: { usedJSHeapSize: number } }).memory.usedJSHeapSize / 1e6;
  });

test('highlighted, searched tabs hold no more than their scrollback however much they print, and give it all back', async ({
  page,
}) => {
  // Some 140,000 lines go through the emulators.
  test.setTimeout(300_000);
  const devices = fixtureDevices.map((d) => ({ ...d, syntax_highlighting: true }));
  await boot(page, {
    config: {
      replies: { list_devices: { ok: devices }, send_input: { ok: null }, resize_pty: { ok: null }, disconnect_session: { ok: null } },
    },
  });
  // A tab that stays open: what is shared between emulators must not keep the
  // closed ones through it.
  const kept = await connect(page, 'core-sw1');
  const tabs = [await connect(page, 'core-sw1'), await connect(page, 'edge-r1')];
  const start = await heapMb(page);

  // More lines than the scrollback keeps, coloured by the highlighter (states,
  // addresses, VLANs), then searched with every match marked.
  const config = Array.from({ length: 34_000 }, (_, i) =>
    i % 2 ? ` ip address 10.${i % 250}.0.1/24 vlan ${i % 4000} up` : `interface Gi1/0/${i} down`,
  ).join('\r\n');
  const events = Array.from({ length: Math.ceil(config.length / 64_000) }, (_, i) =>
    b64(config.slice(i * 64_000, (i + 1) * 64_000) + (i === Math.ceil(config.length / 64_000) - 1 ? '\r\nrouter# ' : '')),
  );
  const fill = async (sid: string, find: string) => {
    await page.getByTestId(`tab-${sid}`).click();
    const view = page.getByTestId(`terminal-${sid}`);
    const before = await page.evaluate(() => window.__corvaneTerminalStats!.bytes);
    for (const data_b64 of events) await emitEvent(page, `pty:${sid}:output`, { data_b64 });
    await expect
      .poll(() => page.evaluate(() => window.__corvaneTerminalStats!.bytes), { timeout: 60_000 })
      .toBeGreaterThanOrEqual(before + config.length + 10);
    await view.locator('.xterm').click();
    await page.keyboard.press('Control+f');
    await page.keyboard.type(find);
    await expect(view.getByTestId('terminal-search')).toContainText('/');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    await expect(view.getByTestId('terminal-search')).toHaveCount(0);
  };

  // Filled, then as much again: once the scrollback is full, nothing more may
  // stay (a tab holds some 40 MB here).
  for (const sid of tabs) await fill(sid, 'vlan 10');
  const full = await heapMb(page);
  for (const sid of tabs) await fill(sid, '10.7.0.1');
  expect(await heapMb(page)).toBeLessThan(full + 20);

  for (const sid of tabs) {
    await page.getByTestId(`tab-${sid}`).locator('.tab-close').click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Close' }).click();
    await expect(page.getByTestId(`terminal-${sid}`)).toHaveCount(0);
  }
  await expect(page.getByTestId(`terminal-${kept}`)).toBeVisible();
  await expect.poll(() => heapMb(page), { timeout: 30_000 }).toBeLessThan(start + 20);
});

test('a full scrollback of short lines is kept compact, reads as before, and a taller screen writes whole lines', async ({
  page,
}) => {
  test.setTimeout(180_000);
  // A short window first: a taller one later brings back scrollback lines.
  const size = page.viewportSize()!;
  await page.setViewportSize({ width: size.width, height: Math.round(size.height * 0.6) });
  await boot(page, { config: { replies: { send_input: { ok: null }, resize_pty: { ok: null } } } });
  const sid = await connect(page, 'core-sw1');
  const view = page.getByTestId(`terminal-${sid}`);
  await expect(view.locator('.xterm')).toBeVisible();
  const start = await heapMb(page);

  // 40,000 short lines: more than the scrollback keeps, as `seq` prints them.
  const text = Array.from({ length: 40_000 }, (_, i) => `${i + 1}`).join('\r\n') + '\r\nrouter# ';
  const before = await page.evaluate(() => window.__corvaneTerminalStats!.bytes);
  for (let i = 0; i < text.length; i += 60_000) {
    await emitEvent(page, `pty:${sid}:output`, { data_b64: b64(text.slice(i, i + 60_000)) });
  }
  await expect
    .poll(() => page.evaluate(() => window.__corvaneTerminalStats!.bytes), { timeout: 60_000 })
    .toBeGreaterThanOrEqual(before + text.length);
  // Kept at full width, 32768 lines hold some 40 MB here; compacted, a few.
  await expect.poll(() => heapMb(page), { timeout: 30_000 }).toBeLessThan(start + 12);

  // Every line reads as it was written: the oldest kept, and the last.
  const find = async (term: string, counter: string) => {
    await view.locator('.xterm').click();
    await page.keyboard.press('Control+f');
    await page.keyboard.type(term);
    await page.keyboard.press('Enter');
    await expect(view.locator('.terminal-search-count')).toHaveText(counter);
    await page.keyboard.press('Escape');
    await expect(view.getByTestId('terminal-search')).toHaveCount(0);
  };
  await find('12345', '1/1');
  await find('40000', '1/1');

  // A taller screen brings compacted lines back from the scrollback; written
  // over from the top, each takes the full width again.
  const resizes = (await calls(page, 'resize_pty')).length;
  await page.setViewportSize(size);
  await expect.poll(async () => (await calls(page, 'resize_pty')).length).toBeGreaterThan(resizes);
  const wide = 'W'.repeat(60) + 'E';
  await emitEvent(page, `pty:${sid}:output`, { data_b64: b64(`\x1b[H${wide}`) });
  await find(wide, '1/1');
});
