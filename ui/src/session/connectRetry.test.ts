// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as cmd from '../ipc/commands';
import { notifyFailure } from '../notify/toast';
import { ui } from '../store';
import { reconnectSsh } from '../terminal/lifecycle';
import { connectInNewTab } from './ops';

vi.mock('../notify/toast', () => ({ notifyError: vi.fn(), notifyInfo: vi.fn(), notifySuccess: vi.fn(), notifyFailure: vi.fn() }));
vi.mock('../ipc/commands', async (original) => ({
  ...(await original<typeof cmd>()),
  connectDevice: vi.fn(),
  disconnectSession: vi.fn(async () => null),
}));

const connect = vi.mocked(cmd.connectDevice);
const refused = 'The password for root@r1 was refused';

// The "Try again" of the last failure toast, if it has one.
function retryOfLastToast(): (() => void) | undefined {
  const calls = vi.mocked(notifyFailure).mock.calls;
  const options = calls[calls.length - 1]?.[2] as { action?: { onClick: () => void } } | undefined;
  return options?.action?.onClick;
}

beforeEach(() => {
  vi.clearAllMocks();
  ui().clearAllSessions();
});

describe('a refused password', () => {
  it('offers to try again from a new tab, and the retry opens the tab', async () => {
    connect.mockRejectedValueOnce(refused).mockResolvedValueOnce('s-1');
    expect(await connectInNewTab('r1')).toBe(refused);
    expect(ui().sessions).toEqual([]);
    const retry = retryOfLastToast();
    expect(retry).toBeDefined();
    retry?.();
    await vi.waitFor(() => expect(ui().sessions.map((s) => s.sessionId)).toEqual(['s-1']));
    expect(connect).toHaveBeenCalledTimes(2);
  });

  it('offers to try again when reconnecting a tab, which keeps its place', async () => {
    ui().addSession('old', 'r1');
    connect.mockRejectedValueOnce(refused).mockResolvedValueOnce('new');
    await reconnectSsh('old', 'r1');
    retryOfLastToast()?.();
    await vi.waitFor(() => expect(ui().sessions.map((s) => s.sessionId)).toEqual(['new']));
  });

  it.each([
    "authentication failed for user 'root': server rejected the credential. Remaining methods: [PublicKey], partial_success=false",
    'no SSH server answered at r1:22',
    'user declined to trust the host key for r1:22',
  ])('other failures offer no retry: %s', async (text) => {
    connect.mockRejectedValueOnce(text);
    await connectInNewTab('r1');
    expect(notifyFailure).toHaveBeenCalledTimes(1);
    expect(retryOfLastToast()).toBeUndefined();
  });
});
