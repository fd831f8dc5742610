// The captures sidebar's state and actions, kept outside the sidebar: it unmounts
// when another view is shown or it collapses, and a recording goes on meanwhile.
import { toast } from 'sonner';
import { createStore, useStore } from 'zustand';
import { subscribe } from '../bridge/core';
import { errorText } from '../bridge/errors';
import { openFileDialog } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { ui } from '../store';
import { refetchOpenCaptures } from './cache';
import type { CaptureProgress, CaptureSummary, LiveCaptureRequest } from '../ipc/types';

export const CAPTURE_UPDATE_EVENT = 'pcap:capture:update';
// This sidebar's toasts keep the toast area's usual lifetime, errors included.
const TOAST_MS = 4000;

export interface LiveState {
  // The form, kept while the sidebar shows another view.
  nic: string;
  bpf: string;
  headersOnly: boolean;
  busy: boolean;
  recordingId: string | null;
  progress: CaptureProgress | null;
  stopping: boolean;
}

export const liveStore = createStore<LiveState>(() => ({
  nic: '',
  bpf: '',
  headersOnly: false,
  busy: false,
  recordingId: null,
  progress: null,
  stopping: false,
}));
export const setLive = (patch: Partial<LiveState>) => liveStore.setState(patch);
export const useLive = <T>(pick: (s: LiveState) => T) => useStore(liveStore, pick);

let unsubscribe: (() => void) | null = null;

function listen() {
  unsubscribe?.();
  unsubscribe = subscribe<CaptureProgress>(CAPTURE_UPDATE_EVENT, (m) => {
    const p = m.payload;
    if (!p || p.capture_id !== liveStore.getState().recordingId) return;
    liveStore.setState({ progress: p });
  });
}

function forget() {
  unsubscribe?.();
  unsubscribe = null;
  liveStore.setState({ recordingId: null, progress: null, stopping: false });
}

export async function openCaptureTab(summary: CaptureSummary) {
  await refetchOpenCaptures();
  ui().openPcapTab(summary.capture_id, summary.name);
}

export async function startCapture(request: LiveCaptureRequest) {
  if (liveStore.getState().busy || liveStore.getState().recordingId) return;
  liveStore.setState({ busy: true });
  try {
    const id = await cmd.pcapCaptureStart(request);
    liveStore.setState({ recordingId: id, progress: null, stopping: false });
    listen();
    toast.success('Capture started', { description: `Recording on ${request.interface}.`, duration: TOAST_MS });
  } catch (e) {
    toast.error('Could not start capture', { description: errorText(e), duration: TOAST_MS });
  } finally {
    liveStore.setState({ busy: false });
  }
}

export async function stopCapture() {
  const { busy, recordingId } = liveStore.getState();
  if (busy || !recordingId) return;
  liveStore.setState({ busy: true, stopping: true });
  try {
    const summary = await cmd.pcapCaptureStop(recordingId);
    forget();
    await openCaptureTab(summary);
  } catch (e) {
    forget();
    toast.error('Capture stopped, but could not be opened', { description: errorText(e), duration: TOAST_MS });
  } finally {
    liveStore.setState({ busy: false });
  }
}

export async function openCaptureFile() {
  if (liveStore.getState().busy) return;
  liveStore.setState({ busy: true });
  try {
    const chosen = await openFileDialog({
      title: 'Open capture file',
      multiple: false,
      filters: [{ name: 'Packet captures', extensions: ['pcap', 'pcapng', 'cap', 'gz'] }],
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    const summary = await cmd.pcapOpenFile(path);
    await openCaptureTab(summary);
    if (summary.index_truncated) {
      toast.warning('Capture partially indexed', {
        description: 'This capture is larger than the indexing ceiling. Counts and analysis cover the indexed portion only.',
        duration: TOAST_MS,
      });
    }
  } catch (e) {
    toast.error('Could not open capture', { description: errorText(e), duration: TOAST_MS });
  } finally {
    liveStore.setState({ busy: false });
  }
}

export async function openCapturesFolder() {
  try {
    await cmd.pcapOpenCapturesDir();
  } catch (e) {
    toast.error('Could not open the capture folder', { description: errorText(e), duration: TOAST_MS });
  }
}
