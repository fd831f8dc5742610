// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { queryClient } from '../ipc/queryClient';
import { closeAllNow, closeCaptureTab } from '../session/ops';
import { ui } from '../store';
import { fakeCore } from '../test/fake';
import { captureRequest } from './format';
import { CAPTURE_UPDATE_EVENT, liveStore, startCapture, stopCapture } from './liveCapture';

const core = fakeCore();
const progress = (capture_id: string, elapsed_secs: number) => ({ capture_id, state: 'running', file_bytes: 0, elapsed_secs });

beforeEach(() => {
  core.reset();
  liveStore.setState({ busy: false, recordingId: null, progress: null, stopping: false });
});

describe('live capture in the sidebar', () => {
  it("follows only the recording capture's progress, and stops following once stopped", async () => {
    await startCapture(captureRequest('lo', '', false));
    expect(liveStore.getState().recordingId).toBe('live-1');
    core.emit(CAPTURE_UPDATE_EVENT, progress('someone-else', 40));
    expect(liveStore.getState().progress).toBeNull();
    core.emit(CAPTURE_UPDATE_EVENT, progress('live-1', 3));
    expect(liveStore.getState().progress).toMatchObject({ elapsed_secs: 3 });

    await stopCapture();
    expect(liveStore.getState()).toMatchObject({ recordingId: null, progress: null, busy: false, stopping: false });
    expect(ui().activeTabId).toBe('cap-2');
    core.emit(CAPTURE_UPDATE_EVENT, progress('live-1', 4));
    expect(liveStore.getState().progress).toBeNull();
  });

  it('start and stop share the busy flag: neither overlaps the other', async () => {
    core.hold('pcap_capture_start');
    const first = startCapture(captureRequest('lo', '', false));
    await startCapture(captureRequest('eth0', '', false));
    await stopCapture();
    core.release('pcap_capture_start');
    await first;
    expect(core.calls.filter((c) => c.kind === 'invoke' && c.cmd?.startsWith('pcap_capture')).map((c) => c.cmd)).toEqual([
      'pcap_capture_start',
    ]);
  });

  it('a failed stop still ends the recording', async () => {
    await startCapture(captureRequest('lo', '', false));
    core.setErr('pcap_capture_stop', 'could not read the capture file');
    await stopCapture();
    expect(liveStore.getState()).toMatchObject({ recordingId: null, busy: false });
  });
});

describe('closing capture tabs', () => {
  beforeEach(() => ui().clearAllSessions());

  it.each([
    ['its tab', (id: string) => closeCaptureTab(ui().sessions.find((r) => r.sessionId === id)!)],
    ['every tab', () => closeAllNow()],
  ])("closing %s closes the capture in the core and drops its cached answers", async (_, close) => {
    ui().openPcapTab('cap-x', 'x.pcap');
    queryClient.setQueryData(['pcapRows', 'cap-x', null, 0], { rows: [], total_matched: 0, offset: 0 });
    queryClient.setQueryData(['pcapBytes', 'cap-x', 1], [1, 2, 3]);
    await close('cap-x');
    expect(queryClient.getQueryCache().findAll({ predicate: (q) => q.queryKey[1] === 'cap-x' })).toEqual([]);
    expect(core.calls.filter((c) => c.cmd === 'pcap_close').map((c) => c.args)).toEqual([{ captureId: 'cap-x' }]);
    expect(ui().sessions.some((r) => r.sessionId === 'cap-x')).toBe(false);
  });
});
