// The pcaps view's sidebar: a live capture on a local interface, capture files,
// the capture folder and the open captures.
import { useQuery } from '@tanstack/react-query';
import { FolderOpen, X } from 'lucide-react';
import { useRef } from 'react';
import { SidebarFooter } from '../account/AccountChip';
import { errorText } from '../bridge/errors';
import { CollapseSidebarButton } from '../frame/SidebarParts';
import * as cmd from '../ipc/commands';
import { fieldValue } from '../lib/fieldValue';
import { pcapCapturesDirQuery, pcapInterfacesQuery, pcapOpenCapturesQuery } from '../ipc/queries';
import { ui, useInterface } from '../store';
import { dropCaptureQueries, refetchOpenCaptures } from './cache';
import { captureRequest, decimalBytes, groupDigits, interfaceLabel, QUIET_NOTE_SECS } from './format';
import { openCaptureFile, openCapturesFolder, openCaptureTab, setLive, startCapture, stopCapture, useLive } from './liveCapture';
import type { CaptureSummary } from '../ipc/types';
import './pcap.css';

function RecordingDot({ stopping }: { stopping: boolean }) {
  return <span className={`rec-dot${stopping ? ' rec-dot--stopping' : ''}`} aria-hidden />;
}

function LiveSection() {
  const nics = useQuery(pcapInterfacesQuery);
  const busy = useLive((s) => s.busy);
  const recordingId = useLive((s) => s.recordingId);
  const progress = useLive((s) => s.progress);
  const stopping = useLive((s) => s.stopping);
  const chosen = useLive((s) => s.nic);
  const bpf = useLive((s) => s.bpf);
  const headersOnly = useLive((s) => s.headersOnly);
  const bpfInput = useRef<HTMLInputElement>(null);

  const list = nics.data ?? [];
  const first = nics.isPending
    ? 'Looking for interfaces…'
    : nics.isError
      ? 'Interfaces unavailable'
      : list.length === 0
        ? 'No interfaces found'
        : 'Choose an interface';
  const quiet = progress !== null && progress.elapsed_secs >= QUIET_NOTE_SECS && progress.file_bytes === 0;

  return (
    <section className="pcap-section" aria-label="Capture">
      <h3 className="group-heading">Capture</h3>
      <label className="field">
        <span className="field-label">Interface</span>
        <select
          className="input"
          value={chosen}
          disabled={nics.isPending || busy}
          onChange={(e) => setLive({ nic: e.target.value })}
        >
          <option value="">{first}</option>
          {list.map((nic) => (
            <option key={nic.name} value={nic.name}>
              {interfaceLabel(nic)}
            </option>
          ))}
        </select>
      </label>
      {nics.isError && (
        <div className="strip strip--error" role="alert">
          {errorText(nics.error)}
        </div>
      )}
      <label className="field">
        <span className="field-label">Capture filter (BPF, optional)</span>
        <input
          className="input mono"
          value={bpf}
          disabled={busy}
          placeholder="tcp port 443 and host 10.0.0.1"
          spellCheck={false}
          ref={bpfInput}
          onChange={(e) => setLive({ bpf: e.target.value })}
          onBlur={(e) => setLive({ bpf: e.currentTarget.value })}
        />
      </label>
      <label className="pcap-check">
        <input type="checkbox" checked={headersOnly} disabled={busy} onChange={(e) => setLive({ headersOnly: e.target.checked })} />
        <span>Headers only (128 bytes per packet)</span>
      </label>
      <p className="field-help">Headers-only records enough for flow and protocol analysis while capturing no payload at all.</p>
      {recordingId === null ? (
        <button
          type="button"
          className="button button--primary pcap-wide"
          disabled={chosen === '' || busy}
          onClick={() => void startCapture(captureRequest(chosen, fieldValue(bpfInput, bpf), headersOnly))}
        >
          Start capture
        </button>
      ) : (
        <div className="pcap-recording" data-testid="pcap-recording">
          <div className="pcap-status">
            <RecordingDot stopping={stopping} />
            <span>{stopping ? 'Stopping…' : progress?.state === 'stopped' ? 'Stopped' : 'Recording'}</span>
            <span className="pcap-status-right mono" data-testid="pcap-progress">
              {stopping ? 'flushing' : progress ? `${decimalBytes(progress.file_bytes)} · ${progress.elapsed_secs}s` : '…'}
            </span>
          </div>
          {progress?.error && (
            <div className="strip strip--error" role="alert">
              {progress.error}
            </div>
          )}
          {quiet && (
            <p className="field-warning" role="status">
              Nothing written yet. The capture filter may match no traffic, or the interface may be seeing none.
            </p>
          )}
          <button type="button" className="button button--destructive pcap-wide" disabled={busy} onClick={() => void stopCapture()}>
            {stopping ? 'Stopping…' : 'Stop capture'}
          </button>
        </div>
      )}
      <p className="field-help">
        Corvane drives your system’s own capture tool. You may be asked for an administrator password if the OS requires it.
      </p>
    </section>
  );
}

function closeCapture(c: CaptureSummary) {
  void cmd
    .pcapClose(c.capture_id)
    .catch(() => {})
    .then(() => {
      ui().removeSession(c.capture_id);
      dropCaptureQueries(c.capture_id);
      return refetchOpenCaptures();
    });
}

function CapturesSection() {
  const open = useQuery(pcapOpenCapturesQuery);
  const dir = useQuery(pcapCapturesDirQuery);
  const busy = useLive((s) => s.busy);
  const activeId = useInterface((s) => s.activeTabId);
  const captures = open.data ?? [];
  return (
    <section className="pcap-section" aria-label="Captures">
      <h3 className="group-heading">Captures</h3>
      <button type="button" className="button pcap-wide" disabled={busy} onClick={() => void openCaptureFile()}>
        Open capture file…
      </button>
      <button type="button" className="button pcap-wide pcap-folder" onClick={() => void openCapturesFolder()}>
        <FolderOpen size={14} aria-hidden /> Capture folder
      </button>
      {dir.data && (
        <div className="mono pcap-dir" title={dir.data}>
          {dir.data}
        </div>
      )}
      {captures.length === 0 ? (
        <p className="empty-text">No captures open yet.</p>
      ) : (
        <ul className="pcap-open-list" aria-label="Open captures">
          {captures.map((c) => (
            <li key={c.capture_id} className={`device-row pcap-open-row${activeId === c.capture_id ? ' is-active' : ''}`}>
              <button type="button" className="pcap-open-main" onClick={() => void openCaptureTab(c)}>
                <span className="pcap-open-name">{c.name}</span>
                <span className="text-muted">
                  {`${groupDigits(c.packets)} packets · ${decimalBytes(c.bytes)}`}
                  {c.findings > 0 ? ` · ${c.findings} findings` : ''}
                </span>
              </button>
              <button
                type="button"
                className="icon-button pcap-open-close"
                aria-label={`Close ${c.name}`}
                title="Close this capture"
                onClick={() => closeCapture(c)}
              >
                <X size={12} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function CapturesSidebar() {
  return (
    <div className="devices-sidebar" data-testid="captures-sidebar">
      <div className="sidebar-header">
        <span className="sidebar-title">Packet captures</span>
        <div className="header-buttons">
          <CollapseSidebarButton />
        </div>
      </div>
      <div className="sidebar-body pcap-sidebar-body">
        <LiveSection />
        <CapturesSection />
      </div>
      <SidebarFooter />
    </div>
  );
}

// The collapsed column's stop button, while a capture records.
export function CollapsedCaptureStop() {
  const recordingId = useLive((s) => s.recordingId);
  const stopping = useLive((s) => s.stopping);
  if (recordingId === null) return null;
  return (
    <button
      type="button"
      className="icon-button"
      aria-label={stopping ? 'Stopping capture' : 'Stop capture'}
      title={stopping ? 'Stopping…' : 'Recording — click to stop'}
      onClick={() => void stopCapture()}
    >
      <RecordingDot stopping={stopping} />
    </button>
  );
}
