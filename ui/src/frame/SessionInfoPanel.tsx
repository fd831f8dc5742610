import { useQuery } from '@tanstack/react-query';
import { Info, X } from 'lucide-react';
import * as cmd from '../ipc/commands';
import { devicesQuery, sessionsQuery } from '../ipc/queries';
import { relativeTime } from '../lib/relativeTime';
import { notifyFailure } from '../notify/toast';
import { connectInNewTab, disconnectAndRemove, removeRecord } from '../session/ops';
import { ui, useInterface } from '../store';
import { find, focusedPaneId, isFiles, isTerminal, type TabRecord } from '../store/tabs';

function Row({ name, value, title }: { name: string; value: React.ReactNode; title?: string }) {
  return (
    <div className="info-row">
      <span className="text-muted">{name}</span>
      <span className="info-value" title={title}>
        {value}
      </span>
    </div>
  );
}

function StateLine({ ended, kind, inInventory }: { ended: boolean; kind: 'ssh' | 'files'; inInventory: boolean }) {
  return (
    <div className="info-state">
      <span className={`dot ${ended ? 'dot--grey' : 'dot--green'}`} aria-hidden />
      <span>{ended ? 'Ended' : 'Connected'}</span>
      {kind === 'files' ? <span> · SFTP file transfer</span> : inInventory ? <span> · SSH</span> : null}
    </div>
  );
}

function Details({ record }: { record: TabRecord }) {
  const device = useQuery(devicesQuery).data?.find((d) => d.id === record.deviceId);
  const sessions = useQuery({ ...sessionsQuery, enabled: isTerminal(record) });
  const row = sessions.data?.find((r) => r.session_id === record.sessionId);
  const files = isFiles(record);
  const opened = row ? relativeTime(row.opened_at) : record.ended ? '—' : '(loading…)';

  const disconnect = async () => {
    if (!files) {
      await disconnectAndRemove(record.sessionId);
      return;
    }
    try {
      await cmd.filesDisconnect(record.sessionId);
      removeRecord(record);
    } catch (e) {
      notifyFailure("Couldn't close the file transfer session", e);
    }
  };

  return (
    <div className="info-body">
      <div className="font-bold mono">{record.deviceId}</div>
      <StateLine ended={record.ended} kind={files ? 'files' : 'ssh'} inInventory={device !== undefined} />
      <h3 className="info-section">Device</h3>
      <Row name="Host" value={device ? `${device.host}:${device.port}` : '—'} />
      {!files && device?.jump_via && <Row name="Via" value={device.jump_via} title="Tunneled through this jump host" />}
      {!files && <Row name="Vendor" value={device?.vendor ?? '—'} />}
      <Row name="Group" value={device ? (device.group ?? '(no group)') : '—'} />
      <Row name="Auth" value={device?.auth ?? '—'} />
      <h3 className="info-section">Session</h3>
      <Row name="ID" value={`${record.sessionId.slice(0, 8)}…`} title={record.sessionId} />
      {!files && <Row name="Opened" value={opened} />}
      {!files && <Row name="Username" value={row?.username || '—'} />}
      <div className="info-buttons">
        <button type="button" className="button" disabled={record.ended} onClick={() => void disconnect()}>
          {record.ended ? 'Already disconnected' : 'Disconnect session'}
        </button>
        {!files && (
          <>
            <button
              type="button"
              className="button"
              disabled={!device}
              onClick={() => device && void connectInNewTab(device.id)}
            >
              Open another session
            </button>
            <button type="button" className="button" onClick={() => ui().setActiveDeviceId(record.deviceId)}>
              Select in sidebar
            </button>
          </>
        )}
      </div>
    </div>
  );
}

export function SessionInfoPanel() {
  const open = useInterface((s) => s.sessionInfoPanelOpen);
  const record = useInterface((s) => find(s, focusedPaneId(s)));
  if (!open) {
    return (
      <aside className="side-strip" aria-label="Session info (closed)">
        <button
          type="button"
          className="icon-button"
          title="Open session info (Ctrl+I)"
          aria-label="Open session info"
          onClick={() => ui().toggleSessionInfoPanel()}
        >
          <Info size={16} />
        </button>
      </aside>
    );
  }
  return (
    <aside className="session-info" aria-label="Session info" data-testid="session-info">
      <div className="panel-header">
        <span className="font-medium">Session</span>
        <button
          type="button"
          className="icon-button"
          title="Close (Ctrl+I)"
          aria-label="Close session info"
          onClick={() => ui().toggleSessionInfoPanel()}
        >
          <X size={14} />
        </button>
      </div>
      {record && (isTerminal(record) || isFiles(record)) ? (
        <Details record={record} />
      ) : (
        <p className="text-muted info-empty">Open a session to see its details here.</p>
      )}
    </aside>
  );
}
