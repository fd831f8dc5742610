// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../test/fake';
import { EARLY_HOLD_MS, emit, heldEarly, invoke, listen, listenerCount, once, subscribe, terminalPayload } from './core';
import { errorText, isAccountProblem } from './errors';
import { handleLinkClick } from './plugins';

const core = fakeCore();
beforeEach(() => core.reset());
afterEach(() => vi.useRealTimers());

const deliver = (event: string, payload: unknown) => core.emit(event, payload);

describe('invoke', () => {
  it('resolves with the reply and sends the arguments as given', async () => {
    core.setOk('list_groups', ['dc1']);
    await expect(invoke('list_groups', { a: 1 })).resolves.toEqual(['dc1']);
    expect(core.calls).toEqual([{ kind: 'invoke', cmd: 'list_groups', args: { a: 1 } }]);
  });

  it.each([
    { name: 'a bare text', err: "device 'r1' not found", text: "device 'r1' not found" },
    { name: 'an error object', err: { message: 'boom', code: 7 }, text: 'boom' },
    { name: 'a number', err: 42, text: '42' },
  ])('rejects with the error value unchanged: $name', async ({ err, text }) => {
    core.setErr('delete_device', err);
    const e = await invoke('delete_device', { id: 'r1' }).catch((x) => x);
    expect(e).toEqual(err);
    expect(errorText(e)).toBe(text);
  });

  it('an unknown command fails with the core’s text', async () => {
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found');
  });

  it('holds calls until the channel is there, then sends them in call order', async () => {
    vi.useFakeTimers();
    core.setReady(false);
    core.setOk('list_groups', []);
    core.setOk('list_devices', []);
    const done = Promise.all([invoke('list_groups'), invoke('list_devices'), invoke('list_groups', { n: 3 })]);
    await vi.advanceTimersByTimeAsync(200);
    expect(core.calls).toEqual([]);
    core.setReady(true);
    await vi.advanceTimersByTimeAsync(50);
    await done;
    expect(core.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['list_groups', {}],
      ['list_devices', {}],
      ['list_groups', { n: 3 }],
    ]);
  });
});

describe('events', () => {
  it('listen gets every event of its name in order, and unlisten stops it', async () => {
    const seen: unknown[] = [];
    const off = await listen('files:transfer:update', (m) => seen.push(m.payload));
    deliver('files:transfer:update', 1);
    deliver('other', 'x');
    deliver('files:transfer:update', 2);
    off();
    deliver('files:transfer:update', 3);
    expect(seen).toEqual([1, 2]);
    expect(listenerCount('files:transfer:update')).toBe(0);
  });

  it('once releases itself before its handler runs', async () => {
    const seen: number[] = [];
    await once<number>('cloud:signin-success', (m) => seen.push(listenerCount('cloud:signin-success'), m.payload));
    deliver('cloud:signin-success', 7);
    deliver('cloud:signin-success', 8);
    expect(seen).toEqual([0, 7]);
  });

  it('a view gone before its subscription completes keeps no listener', async () => {
    const handler = vi.fn();
    const dispose = subscribe('pcap:capture:update', handler);
    dispose(); // before the release operation has arrived
    await Promise.resolve();
    await Promise.resolve();
    expect(listenerCount('pcap:capture:update')).toBe(0);
    deliver('pcap:capture:update', {});
    expect(handler).not.toHaveBeenCalled();
  });

  it('emit reaches the page’s own subscribers through the shell', async () => {
    const got = new Promise((ok) => void listen('menu:clear-terminal', (m) => ok(m.payload)));
    await emit('menu:clear-terminal', { from: 'keys' });
    await expect(got).resolves.toEqual({ from: 'keys' });
    expect(core.calls).toContainEqual({ kind: 'emit', event: 'menu:clear-terminal', payload: { from: 'keys' } });
  });

  it('a terminal’s output from before its view subscribed reaches the view first, in order', async () => {
    deliver('pty:s1:output', 'prompt');
    deliver('pty:s1:output', 'banner');
    deliver('pty:s1:closed', { reason: 'exit 0' });
    deliver('console:plug', { kind: 'added' });
    const seen: unknown[] = [];
    const off = subscribe('pty:s1:output', (m) => seen.push(m.payload));
    deliver('pty:s1:output', 'typed');
    await Promise.resolve();
    deliver('pty:s1:output', 'later');
    expect(seen).toEqual(['prompt', 'banner', 'typed', 'later']);
    const closed: unknown[] = [];
    subscribe('pty:s1:closed', (m) => closed.push(m.payload));
    const plugs: unknown[] = [];
    subscribe('console:plug', (m) => plugs.push(m.payload));
    await Promise.resolve();
    expect(closed).toEqual([{ reason: 'exit 0' }]);
    // Only terminal events are held.
    expect(plugs).toEqual([]);

    // Handed over once: a second view of the same session starts from now.
    off();
    const again: unknown[] = [];
    subscribe('pty:s1:output', (m) => again.push(m.payload));
    await Promise.resolve();
    expect(again).toEqual([]);
  });

  it('a terminal’s output reaches its view as bytes, whichever route it came by', async () => {
    const seen: unknown[] = [];
    subscribe('pty:s4:output', (m) => seen.push(m.payload));
    const bytes = new Uint8Array([0x68, 0xc3, 0xb6, 0x0d, 0x0a, 0xff]);
    // The script route's base64, unpadded or padded.
    deliver('pty:s4:output', { session_id: 's4', data_b64: Buffer.from(bytes).toString('base64').replace(/=+$/, '') });
    deliver('pty:s4:output', { session_id: 's4', data_b64: 'aGk=' });
    // Text that is not base64 has no bytes to show: nobody hears it.
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    for (const bad of ['abc$', 'a', 'aGk=aGk']) deliver('pty:s4:output', { session_id: 's4', data_b64: bad });
    quiet.mockRestore();
    await Promise.resolve();
    expect(seen).toEqual([
      { session_id: 's4', data: bytes },
      { session_id: 's4', data: new Uint8Array([0x68, 0x69]) },
    ]);
    for (const p of seen) expect((p as { data: unknown }).data).toBeInstanceOf(Uint8Array);
    // The module's bytes, and every other event, pass as they are.
    const fromModule = { session_id: 's4', data: bytes };
    expect(terminalPayload('pty:s4:output', fromModule)?.payload).toBe(fromModule);
    expect(terminalPayload('pty:s4:closed', { data_b64: 'abc$' })).toEqual({ payload: { data_b64: 'abc$' } });
  });

  it('held terminal output goes stale, and is dropped though nothing else comes', async () => {
    vi.useFakeTimers();
    deliver('pty:s2:output', 'old');
    expect(heldEarly()).toContain('pty:s2:output');
    vi.advanceTimersByTime(EARLY_HOLD_MS + 1);
    // A closed tab's last events must not stay for good.
    expect(heldEarly()).not.toContain('pty:s2:output');
    const seen: unknown[] = [];
    subscribe('pty:s2:output', (m) => seen.push(m.payload));
    await Promise.resolve();
    expect(seen).toEqual([]);
  });

  it('answers the shell a promise that settles once every handler’s promise has, and nothing without one', async () => {
    expect(deliver('pty:s3:output', 'a')).toBeUndefined(); // held for a later listener
    const settle: Array<(ok: boolean) => void> = [];
    const taking = (m: { payload: unknown }) =>
      new Promise<void>((resolve, reject) => settle.push((ok) => (ok ? resolve() : reject(new Error(`${m.payload}`)))));
    subscribe('pty:s3:output', taking);
    subscribe('pty:s3:output', taking);
    subscribe('pty:s3:output', () => 1);
    await Promise.resolve();
    settle.splice(0).forEach((s) => s(true)); // the held event
    const answer = deliver('pty:s3:output', 'b');
    expect(answer).toBeInstanceOf(Promise);
    let taken = false;
    void answer!.then(() => (taken = true));
    settle[0](true);
    await new Promise((r) => setTimeout(r, 0));
    expect(taken).toBe(false);
    // A handler that fails still lets the event count as taken.
    settle[1](false);
    await new Promise((r) => setTimeout(r, 0));
    expect(taken).toBe(true);
    expect(deliver('no listener here', null)).toBeUndefined();
    subscribe('plain', () => 1);
    await Promise.resolve();
    expect(deliver('plain', null)).toBeUndefined();
  });

  it('one failing handler does not stop the others', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await listen('x', () => {
      throw new Error('bad handler');
    });
    await listen('x', () => seen.push('second'));
    deliver('x', null);
    expect(seen).toEqual(['second']);
    spy.mockRestore();
  });
});

describe('account problems', () => {
  it.each([
    ['Not signed in — complete the sign-in flow first', true],
    ['Authentication required — please sign in again', true],
    [{ message: 'Not signed in' }, true],
    ['TLS certificate not trusted (tls_trust)', false],
    ['error: Not signed in', false],
  ])('%s → %s', (e, yes) => {
    expect(isAccountProblem(e)).toBe(yes);
  });
});

describe('links', () => {
  function click(html: string, init: MouseEventInit = {}) {
    document.body.innerHTML = html;
    const target = document.querySelector('[data-click]') ?? document.querySelector('a')!;
    const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    document.addEventListener('click', handleLinkClick, { once: true });
    target.dispatchEvent(e);
    const opened = core.calls.filter((c) => c.kind === 'plugin' && c.op === 'open_url').map((c) => c.args?.url);
    return { prevented: e.defaultPrevented, opened };
  }

  it.each([
    { name: 'a _blank https link opens in the browser', html: '<a href="https://corvane.app/docs" target="_blank"><b data-click>docs</b></a>', init: {}, opened: ['https://corvane.app/docs'] },
    { name: 'a mailto link with Ctrl opens too', html: '<a href="mailto:support@corvane.app">mail</a>', init: { ctrlKey: true }, opened: ['mailto:support@corvane.app'] },
    { name: 'a plain same-window link is left alone', html: '<a href="https://corvane.app/">x</a>', init: {}, opened: [] },
    { name: 'Alt is left alone', html: '<a href="https://corvane.app/" target="_blank">x</a>', init: { altKey: true }, opened: [] },
    { name: 'other schemes are left alone', html: '<a href="ftp://host/file" target="_blank">x</a>', init: {}, opened: [] },
  ])('$name', async ({ html, init, opened }) => {
    const r = click(html, init);
    await Promise.resolve();
    expect(r.opened).toEqual(opened);
    expect(r.prevented).toBe(opened.length > 0);
  });
});
