// Every transfer the core reported, of all sessions, below each pane.
import * as Popover from '@radix-ui/react-popover';
import { ArrowDown, ArrowUp, ChevronDown, ChevronUp, X } from 'lucide-react';
import * as cmd from '../ipc/commands';
import { useInterface } from '../store';
import { formatSize, middleCut, percentDone, timeLeft } from './format';
import { files, useFiles } from './transferStore';
import { isFinished } from './types';
import type { TransferEvent } from '../ipc/types';

function Status({ t }: { t: TransferEvent }) {
  if (t.state === 'queued') return <span className="text-muted">Queued</span>;
  if (t.state === 'done') return <span className="files-done">Done</span>;
  if (t.state === 'cancelled') return <span className="text-muted">Cancelled</span>;
  if (t.state === 'error') return <span className="files-error-text">{t.error || 'Transfer failed'}</span>;
  return null;
}

function Skipped({ t }: { t: TransferEvent }) {
  const partial = t.warnings.length < t.skipped;
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="files-skipped" title={`${t.skipped} skipped`}>
          {t.skipped}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="menu files-skipped-list">
          <div className="font-bold">
            {t.skipped} skipped{partial ? ' (first 20 shown)' : ''}
          </div>
          <ul>
            {t.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function Row({ t, device }: { t: TransferEvent; device: string }) {
  const pct = percentDone(t.bytes_done, t.bytes_total);
  const running = t.state === 'running';
  const left = running ? timeLeft(t) : null;
  const multi = t.files_total === null || t.files_total > 1;
  return (
    <div className="files-transfer" data-testid={`transfer-${t.id}`} data-state={t.state}>
      {t.direction === 'upload' ? <ArrowUp size={14} aria-label="Upload" /> : <ArrowDown size={14} aria-label="Download" />}
      <span className="files-transfer-name mono" title={t.name}>
        {middleCut(t.name)}
      </span>
      <span className="files-transfer-device text-muted">{device}</span>
      <span className="files-progress" role="progressbar" aria-valuenow={pct ?? undefined} aria-valuemin={0} aria-valuemax={100}>
        {pct !== null ? (
          <span className={`files-progress-bar${t.state === 'error' ? ' files-progress-bar--error' : ''}`} style={{ width: `${pct}%` }} />
        ) : running ? (
          <span className="files-progress-stripe" />
        ) : null}
      </span>
      <span className="files-transfer-pct">{pct !== null ? `${pct}%` : ''}</span>
      <span className="files-transfer-bytes text-muted">
        {formatSize(t.bytes_done)}
        {running && t.rate_bps !== null && t.rate_bps > 0 ? ` · ${formatSize(t.rate_bps)}/s` : ''}
        {left !== null ? ` · ${left}` : ''}
        {running && multi ? ` · file ${t.files_done + 1}` : ''}
      </span>
      <Status t={t} />
      {t.skipped > 0 && <Skipped t={t} />}
      {!isFinished(t.state) && (
        <button
          type="button"
          className="icon-button"
          aria-label={`Cancel transfer of ${t.name}`}
          title="Cancel this transfer"
          onClick={() => void cmd.filesCancel(t.id).catch(() => {})}
        >
          <X size={12} />
        </button>
      )}
    </div>
  );
}

export function TransferQueueView() {
  const transfers = useFiles((s) => s.transfers);
  const targets = useFiles((s) => s.transferTargets);
  const collapsed = useFiles((s) => s.queueCollapsed);
  const sessions = useInterface((s) => s.sessions);
  if (transfers.size === 0) return null;
  const list = [...transfers.values()];
  const running = list.filter((t) => t.state === 'running').length;
  const queued = list.filter((t) => t.state === 'queued').length;
  const anyFinished = list.some((t) => isFinished(t.state));
  const labelOf = (t: TransferEvent) =>
    sessions.find((r) => r.sessionId === t.session_id && !r.splitWith)?.deviceId ?? targets[t.id]?.deviceLabel ?? '—';
  return (
    <section className="files-queue" aria-label="Transfers">
      <div className="files-queue-header">
        <span className="font-bold">Transfers</span>
        <span className="text-muted">
          ({running} running · {queued} queued)
        </span>
        <span className="flex-1" />
        {anyFinished && (
          <button type="button" className="link-button" onClick={() => files().clearFinishedTransfers()}>
            Clear finished
          </button>
        )}
        <button
          type="button"
          className="icon-button"
          aria-label={collapsed ? 'Expand transfers' : 'Collapse transfers'}
          onClick={() => files().setQueueCollapsed(!collapsed)}
        >
          {collapsed ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
        </button>
      </div>
      {!collapsed && (
        <div className="files-queue-rows">
          {list.map((t) => (
            <Row key={t.id} t={t} device={labelOf(t)} />
          ))}
        </div>
      )}
    </section>
  );
}
