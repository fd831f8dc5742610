// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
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
