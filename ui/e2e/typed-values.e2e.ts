// A value typed and then acted on at once is the value sent: the action reads
// the field itself, not the copy of the last render, however far rendering lags.
import type { Page } from '@playwright/test';
import { boot, calls, expect, setReply, store, test } from './fixtures';

// The last keystrokes and the click land in one task, before the page has
// rendered the keystrokes: what a loaded window does when a click follows typing
// within a frame or two. The processor is slowed twenty times as well.
async function typeThenClick(page: Page, field: string, rest: string, within: string, button: string) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 20 });
  try {
    await page.evaluate(
      ([fieldSel, text, root, name]) => {
        const input = document.querySelector<HTMLInputElement>(fieldSel)!;
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        input.focus();
        for (const ch of text) {
          setter.call(input, input.value + ch);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
        const buttons = [...document.querySelectorAll<HTMLButtonElement>(`${root} button`)];
        buttons.find((b) => b.textContent!.trim() === name)!.click();
      },
      [field, rest, within, button] as const,
    );
  } finally {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  }
}

const localModels = {
  replies: {
    get_local_models_settings: {
      ok: { enabled: true, base_url: 'http://127.0.0.1:11434', num_ctx: 16384, keep_alive: '30m', env_override: false, warning: null },
    },
    local_models_status: { ok: { reachable: true, models: [] } },
    local_endpoints_list: { ok: [] },
    local_endpoints_status: { ok: [] },
    set_local_models_settings: { ok: null },
    local_endpoint_upsert: { ok: null },
  },
};

test.describe('typed, then clicked at once', () => {
  test('the capture filter starts the capture whole', async ({ page }) => {
    await boot(page);
    await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'pcaps' }).click();
    const sidebar = page.getByTestId('captures-sidebar');
    await sidebar.getByLabel('Interface').selectOption('lo');
    await sidebar.getByLabel('Capture filter (BPF, optional)').pressSequentially('tcp port');
    await typeThenClick(page, '[data-testid="captures-sidebar"] input.mono', ' 22', '[data-testid="captures-sidebar"]', 'Start capture');
    await expect.poll(async () => (await calls(page, 'pcap_capture_start')).length).toBe(1);
    const [call] = await calls(page, 'pcap_capture_start');
    expect((call.args as { request: { bpf: string } }).request.bpf).toBe('tcp port 22');
    // The field shows what was sent.
    await expect(sidebar.getByLabel('Capture filter (BPF, optional)')).toHaveValue('tcp port 22');
  });

  test('the API request path is sent whole', async ({ page }) => {
    await boot(page);
    await store(page, 'openApiTab', 'unifi', 'UniFi');
    await setReply(page, 'api_send_request', { ok: { status: 200, headers: [], body: '[]', truncated: false } });
    const ws = page.getByTestId('api-workspace-unifi');
    await ws.getByLabel('Request path').pressSequentially('/v1/ho');
    await typeThenClick(page, '[data-testid="api-workspace-unifi"] [aria-label="Request path"]', 'sts', '[data-testid="api-workspace-unifi"]', 'Send');
    await expect.poll(async () => (await calls(page, 'api_send_request')).length).toBe(1);
    const [call] = await calls(page, 'api_send_request');
    expect(JSON.stringify(call.args)).toContain('"/v1/hosts"');
  });

  test('the local model server URL and a custom endpoint are saved whole', async ({ page }) => {
    await boot(page, { config: localModels });
    await store(page, 'openSettingsDialog', 'local-models');
    const box = page.getByTestId('local-models-config');
    const url = box.getByTestId('local-base-url');
    await url.fill('https://127.0.0.');
    await typeThenClick(page, '[data-testid="local-base-url"]', '1:11434', '[data-testid="local-models-config"]', 'Save');
    await expect.poll(async () => (await calls(page, 'set_local_models_settings')).length).toBe(1);
    expect(JSON.stringify((await calls(page, 'set_local_models_settings'))[0].args)).toContain('https://127.0.0.1:11434');

    await page.getByTestId('local-endpoint-add').click();
    await page.getByTestId('endpoint-name').fill('Lab');
    await page.getByTestId('endpoint-url').fill('https://gpu.lan:8000/');
    await typeThenClick(page, '[data-testid="endpoint-name"]', ' vLLM', '[data-testid="endpoint-form"]', 'Save endpoint');
    await expect.poll(async () => (await calls(page, 'local_endpoint_upsert')).length).toBe(1);
    const sent = JSON.stringify((await calls(page, 'local_endpoint_upsert'))[0].args);
    expect(sent).toContain('"name":"Lab vLLM"');
    expect(sent).toContain('"id":"lab-vllm"');
  });
});
