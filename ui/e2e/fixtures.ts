// Shared set-up of the browser tests: load the fake-bridge build with a fake core
// configuration, and read what the page sent to it.
import { test as base, expect, type Locator, type Page } from '@playwright/test';
import type { FakeConfig, RecordedCall } from '../src/bridge/fake/transport.fake';

export interface Boot {
  config?: FakeConfig;
  // Stored before the interface starts, as a previous run would have left it.
  storage?: Record<string, string>;
}

export async function boot(page: Page, { config = {}, storage = {} }: Boot = {}) {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.addInitScript(
    ([cfg, store]) => {
      (window as unknown as { __corvaneFakeConfig: unknown }).__corvaneFakeConfig = cfg;
      // Only on the first load: a reload must see what the page itself stored.
      if (!sessionStorage.getItem('corvane.e2e.seeded')) {
        sessionStorage.setItem('corvane.e2e.seeded', '1');
        for (const [k, v] of Object.entries(store as Record<string, string>)) localStorage.setItem(k, v);
      }
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    },
    [config, storage] as const,
  );
  await page.goto(process.env.E2E_BASE_URL!);
  await expect(page.getByRole('tablist', { name: 'Sidebar view' })).toBeVisible();
  return { errors };
}

export function calls(page: Page, cmd?: string): Promise<RecordedCall[]> {
  return page.evaluate(
    (c) => (window.__corvaneFake!.calls as RecordedCall[]).filter((x) => !c || (x.kind === 'invoke' && x.cmd === c)),
    cmd,
  );
}

export function emitEvent(page: Page, event: string, payload: unknown = null) {
  return page.evaluate(([e, p]) => window.__corvaneFake!.emit(e as string, p), [event, payload] as const);
}

export function setReply(page: Page, cmd: string, reply: { ok: unknown } | { err: unknown }) {
  return page.evaluate(([c, r]) => window.__corvaneFake!.setReply(c as string, r as never), [cmd, reply] as const);
}

// Runs a store action in the page, for states the visible controls of this build
// cannot reach yet (split panes, file-transfer and API tabs).
export function store(page: Page, action: string, ...args: unknown[]) {
  return page.evaluate(
    ([a, rest]) => {
      const s = (window as unknown as { __corvaneStore: { getState(): Record<string, (...x: unknown[]) => void> } })
        .__corvaneStore;
      s.getState()[a as string](...(rest as unknown[]));
    },
    [action, args] as const,
  );
}

export function storeState<T>(page: Page, pick: string): Promise<T> {
  return page.evaluate(
    (k) => (window as unknown as { __corvaneStore: { getState(): Record<string, unknown> } }).__corvaneStore.getState()[k] as T,
    pick,
  );
}

// Fills the new-device form for "bastion" and saves it while the core refuses
// the id; returns the dialog, still open.
export async function submitRefusedAdd(page: Page) {
  await setReply(page, 'add_device', { err: "device id 'bastion' is already in use" });
  await page.getByRole('button', { name: 'Add device' }).click();
  const dialog = page.getByRole('dialog', { name: 'New device' });
  await dialog.getByLabel('Friendly Name').fill('bastion');
  await dialog.getByLabel('Host', { exact: true }).fill('h');
  await pickVendor(page, dialog, 'Juniper Junos');
  await dialog.getByLabel('Auth profile').selectOption('lab');
  await dialog.getByRole('button', { name: 'Save' }).click();
  return dialog;
}

// A new device has no vendor until one is picked.
export async function pickVendor(page: Page, dialog: Locator, label: string) {
  await dialog.getByRole('button', { name: /Vendor — Policy Gate/ }).click();
  await page.locator('.picker-popover').getByRole('option', { name: label }).click();
}

export const test = base;
export { expect };
