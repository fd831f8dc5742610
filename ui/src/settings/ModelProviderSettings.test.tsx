// @vitest-environment jsdom
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../test/fake';
import { LocalModelsTab } from './ModelProviderSettings';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const core = fakeCore();
let root: Root;
let host: HTMLElement;

beforeEach(() => {
  core.reset();
  core.setOk('get_local_models_settings', {
    enabled: true,
    base_url: 'http://127.0.0.1:11434',
    num_ctx: 8192,
    keep_alive: '2h',
    env_override: false,
    warning: null,
  });
  core.setOk('local_models_status', { reachable: false, error: 'connection refused', models: [] });
  core.setOk('local_endpoints_list', [
    { id: 'lab-vllm', name: 'Lab vLLM', kind: 'openai_compat', base_url: 'https://gpu.lan:8000/v1', context_length: 32768, has_token: false },
  ]);
  core.setOk('local_endpoints_status', [{ id: 'lab-vllm', reachable: true, models: [{ id: 'm', name: 'm' }] }]);
  core.setOk('local_endpoint_delete', null);
  core.setOk('set_local_models_settings', null);
  host = document.createElement('div');
  document.body.append(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
});

async function show() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  root = createRoot(host);
  await act(async () => root.render(createElement(QueryClientProvider, { client }, createElement(LocalModelsTab))));
  await settle(() => expect(document.querySelector('[data-testid="endpoint-row-lab-vllm"]')).not.toBeNull());
}

// Waits inside act, so the query results that arrive meanwhile render in it.
const settle = (check: () => void) => act(() => vi.waitFor(check));

const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent) === name)!;

describe('local models tab', () => {
  it('asks before deleting an endpoint and deletes only on confirmation', async () => {
    await show();
    expect(document.body.textContent).toContain('reachable · 1 model');
    expect(document.body.textContent).toContain('https://gpu.lan:8000/v1 · 32,768 tokens');
    await act(async () => button('Delete Lab vLLM').click());
    expect(document.querySelector('[data-testid="confirm-delete-dialog"]')).not.toBeNull();
    expect(core.callsOf('local_endpoint_delete')).toEqual([]);

    await act(async () => button('Cancel').click());
    await settle(() => expect(document.querySelector('[data-testid="confirm-delete-dialog"]')).toBeNull());
    expect(core.callsOf('local_endpoint_delete')).toEqual([]);

    await act(async () => button('Delete Lab vLLM').click());
    await act(async () => button('Delete').click());
    await settle(() => expect(core.callsOf('local_endpoint_delete').map((c) => c.args)).toEqual([{ id: 'lab-vllm' }]));
  });

  it('opens the endpoint form with the keyboard in its first field', async () => {
    await show();
    await act(async () => button('Add').click());
    expect(document.activeElement).toBe(document.querySelector('[data-testid="endpoint-name"]'));
  });

  it('sends a stored keep-alive outside the choices back unchanged when only the context window changes', async () => {
    await show();
    const keepAlive = document.querySelector<HTMLSelectElement>('[data-testid="local-keep-alive"]')!;
    expect([...keepAlive.options].map((o) => o.value)).toEqual(['5m', '15m', '30m', '1h', '2h']);
    const numCtx = document.querySelector<HTMLSelectElement>('[data-testid="local-num-ctx"]')!;
    await act(async () => {
      numCtx.value = '16384';
      numCtx.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(async () => button('Save').click());
    await settle(() =>
      expect(core.callsOf('set_local_models_settings').map((c) => c.args)).toEqual([
        { enabled: true, baseUrl: 'http://127.0.0.1:11434', numCtx: 16384, keepAlive: '2h' },
      ]),
    );
  });
});
