// @vitest-environment jsdom
import { act, useEffect, type ComponentType, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const toasts = vi.hoisted(() => ({ failedWith: [] as string[] }));
vi.mock('../notify/toast', () => ({
  notifyFailedWith: (prefix: string, e: unknown) => toasts.failedWith.push(`${prefix}: ${(e as Error).message}`),
}));

import { LazyView, lazyNamed } from './lazy';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
const show = (el: ReactElement) => act(async () => root.render(el));

beforeEach(() => {
  toasts.failedWith.length = 0;
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

// A module whose download the test settles by hand.
function deferredModule() {
  let settle!: { resolve(m: { Pane: typeof Pane }): void; reject(e: Error): void };
  const load = vi.fn(
    () =>
      new Promise<{ Pane: typeof Pane }>((resolve, reject) => {
        settle = { resolve, reject };
      }),
  );
  return { load, settle: () => settle };
}

const framed = (View: ComponentType<{ label: string }>, label: string, what: string) => (
  <LazyView what={what}>
    <View label={label} />
  </LazyView>
);

let mounts = 0;
function Pane({ label }: { label: string }) {
  useEffect(() => {
    mounts++;
  }, []);
  return <p data-testid="pane">{label}</p>;
}

describe('a view loaded on first use', () => {
  it('shows a busy box while its module downloads, then the view with its props', async () => {
    const mod = deferredModule();
    const View = lazyNamed(mod.load, 'Pane');
    await show(framed(View, 'one', 'API sidebar'));
    expect(host.querySelector('[role="status"]')?.textContent).toBe(' Loading the API sidebar…');
    expect(host.querySelector('[data-testid="pane"]')).toBeNull();

    await act(async () => mod.settle().resolve({ Pane }));
    expect(host.querySelector('[role="status"]')).toBeNull();
    expect(host.querySelector('[data-testid="pane"]')?.textContent).toBe('one');
  });

  it.each([
    { name: 'a pane says so in its place', dialog: false, shown: 'The API sidebar failed to load: chunk 404', toast: [] },
    { name: 'a dialog says so in a toast and closes', dialog: true, shown: '', toast: ['The API sidebar failed to load: chunk 404'] },
  ])('that fails to download: $name', async ({ dialog, shown, toast }) => {
    const mod = deferredModule();
    const View = lazyNamed(mod.load, 'Pane');
    const onFailed = vi.fn();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    await show(
      <LazyView what="API sidebar" dialog={dialog} onFailed={onFailed}>
        <View label="x" />
      </LazyView>,
    );
    await act(async () => mod.settle().reject(new Error('chunk 404')));
    quiet.mockRestore();
    expect(host.querySelector('[role="alert"]')?.textContent ?? '').toBe(shown);
    expect(host.querySelector('[data-testid="pane"]')).toBeNull();
    expect(toasts.failedWith).toEqual(toast);
    expect(onFailed).toHaveBeenCalledTimes(1);
  });

  it('renders at once after a preload: no busy box, mounted once, kept across renders', async () => {
    const mod = deferredModule();
    const View = lazyNamed(mod.load, 'Pane');
    const preloaded = View.preload();
    mod.settle().resolve({ Pane });
    await preloaded;
    mounts = 0;
    // Inside act without awaiting anything: what is there is the first commit.
    act(() => root.render(framed(View, 'a', 'terminal view')));
    expect(host.querySelector('[role="status"]')).toBeNull();
    expect(host.querySelector('[data-testid="pane"]')?.textContent).toBe('a');
    await show(framed(View, 'b', 'terminal view'));
    expect(host.querySelector('[data-testid="pane"]')?.textContent).toBe('b');
    expect(mounts).toBe(1);
    expect(mod.load).toHaveBeenCalledTimes(1);
  });

  it('keeps a view that began while loading mounted once the module arrives', async () => {
    const mod = deferredModule();
    const View = lazyNamed(mod.load, 'Pane');
    mounts = 0;
    await show(framed(View, 'a', 'terminal view'));
    await act(async () => mod.settle().resolve({ Pane }));
    await show(framed(View, 'b', 'terminal view'));
    expect(host.querySelector('[data-testid="pane"]')?.textContent).toBe('b');
    expect(mounts).toBe(1);
  });

  it('downloads again on first use when the preload failed', async () => {
    let tries = 0;
    const View = lazyNamed(async () => {
      if (++tries === 1) throw new Error('offline');
      return { Pane };
    }, 'Pane');
    await expect(View.preload()).rejects.toThrow('offline');
    await show(framed(View, 'back', 'terminal view'));
    expect(host.querySelector('[data-testid="pane"]')?.textContent).toBe('back');
    expect(tries).toBe(2);
  });
});
