// A file-transfer tab: the local disk left, the device right, the queue below,
// and every way of moving files between them.
import { useQuery } from '@tanstack/react-query';
import { FolderSync } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { onWindowDragDrop, type DragDropEvent } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { filesLocalDirQuery, filesLocalRootsQuery, filesRemoteDirQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { useEvent } from '../ipc/useEvent';
import { notifyFailure } from '../notify/toast';
import { ui } from '../store';
import type { TabRecord } from '../store/tabs';
import { rowDrag } from './dragState';
import { FileListPanel } from './FileListPanel';
import { OverwriteDialog } from './OverwriteDialog';
import { startTransfer, usePrompt } from './startTransfer';
import { files, useFiles } from './transferStore';
import { TransferQueueView } from './TransferQueueView';
import type { Side } from './types';
import type { Listing } from '../ipc/types';
import './files.css';

// A listing carried over to the folder it settled on counts as fresh for a moment,
// so that key's first observer does not list the same folder a second time.
const SETTLED_FRESH_MS = 1000;
const settledAt = new Map<string, number>();
function settle(key: readonly unknown[], data: Listing) {
  const at = Date.now();
  queryClient.setQueryData(key, data, { updatedAt: at });
  settledAt.set(JSON.stringify(key), at);
}
const settledStaleTime = (q: { queryKey: readonly unknown[]; state: { dataUpdatedAt: number } }) =>
  settledAt.get(JSON.stringify(q.queryKey)) === q.state.dataUpdatedAt ? SETTLED_FRESH_MS : 0;

export function refetchRemote(sessionId: string) {
  void queryClient.invalidateQueries({ queryKey: ['filesRemoteDir', sessionId] });
}

function inside(el: HTMLElement | null, pos: { x: number; y: number } | undefined): boolean {
  if (!el || !pos) return false;
  const ratio = window.devicePixelRatio || 1;
  const x = pos.x / ratio;
  const y = pos.y / ratio;
  const r = el.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

export function FileTransferPane({ tab, active }: { tab: TabRecord; active: boolean }) {
  const sessionId = tab.sessionId;
  const deviceId = tab.deviceId;
  const ended = tab.ended;
  useEffect(() => files().ensurePane(sessionId, '.'), [sessionId]);
  const pane = useFiles((s) => s.panes[sessionId]);
  const prompt = usePrompt((s) => s.prompt);
  const [reconnecting, setReconnecting] = useState(false);
  const [desktopDrag, setDesktopDrag] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEvent(`files:${sessionId}:closed`, () => ui().markSessionEnded(sessionId));

  const remoteCwd = pane?.remoteCwd ?? '';
  const localCwd = pane?.localCwd ?? null;
  const remoteQ = useQuery({
    ...filesRemoteDirQuery(sessionId, remoteCwd),
    enabled: !ended && remoteCwd !== '' && sessionId !== '',
    staleTime: settledStaleTime,
  });
  const localQ = useQuery({ ...filesLocalDirQuery(localCwd), staleTime: settledStaleTime });
  const roots = useQuery(filesLocalRootsQuery);
  const remote = remoteQ.data;
  const local = localQ.data;

  // "." and the home settle on the absolute folder the core listed; the answer is
  // carried to the new key so it is not asked for twice.
  useEffect(() => {
    if (!pane || !remote || remote.path === remoteCwd || remoteQ.isPlaceholderData) return;
    settle(queryKeys.filesRemoteDir(sessionId, remote.path), remote);
    files().setCwd(sessionId, 'remote', remote.path);
  }, [remote, remoteCwd, sessionId, pane, remoteQ.isPlaceholderData]);
  useEffect(() => {
    if (!pane || !local || local.path === localCwd) return;
    settle(queryKeys.filesLocalDir(local.path), local);
    files().setCwd(sessionId, 'local', local.path);
  }, [local, localCwd, sessionId, pane]);

  const transfer = (from: Side, paths: string[], via: 'button' | 'key' | 'drop' | 'desktop') => {
    if (!pane) return;
    const toRemote = from === 'local';
    void startTransfer({
      sessionId,
      deviceId,
      from,
      paths,
      destDir: toRemote ? (remote?.path ?? pane.remoteCwd) : (local?.path ?? pane.localCwd),
      destKey: toRemote ? pane.remoteCwd : pane.localCwd,
      ended: ui().sessions.find((r) => r.sessionId === sessionId)?.ended ?? true,
      via,
    });
  };

  // A row drag ends in a transfer at most once, whichever of the page's drop, the
  // shell's drop or the end of the drag reports it first.
  const finishRowDrag = (claim: boolean) => {
    const d = rowDrag.get();
    if (!d || d.sessionId !== sessionId) return;
    if (claim && !ended && rowDrag.claim()) transfer(d.side, d.paths, 'drop');
  };

  const latest = useRef({ finishRowDrag, transfer, ended, deviceId });
  latest.current = { finishRowDrag, transfer, ended, deviceId };

  useEffect(() => {
    if (!active) return;
    let stop: (() => void) | null = null;
    let cancelled = false;
    const handle = (e: DragDropEvent) => {
      const d = rowDrag.get();
      const pos = e.type === 'leave' ? undefined : e.position;
      const within = inside(root.current, pos);
      if (d && d.sessionId === sessionId) {
        if (e.type === 'enter' || e.type === 'over') d.lastInside = within;
        else if (e.type === 'leave') d.lastInside = false;
        else if (e.type === 'drop' && within) latest.current.finishRowDrag(true);
        return;
      }
      if (d) return;
      if (e.type === 'enter' || e.type === 'over') setDesktopDrag(within);
      else if (e.type === 'leave') setDesktopDrag(false);
      else if (e.type === 'drop') {
        setDesktopDrag(false);
        if (within && e.paths.length > 0) latest.current.transfer('local', e.paths, 'desktop');
      }
    };
    onWindowDragDrop(handle).then(
      (u) => (cancelled ? u() : (stop = u)),
      () => {},
    );
    return () => {
      cancelled = true;
      stop?.();
    };
  }, [active, sessionId]);

  const reconnect = async () => {
    setReconnecting(true);
    try {
      const reply = await cmd.filesReconnect(sessionId);
      files().setRemoteHome(sessionId, reply.home);
      ui().markSessionReconnected(sessionId);
      refetchRemote(sessionId);
    } catch (e) {
      notifyFailure('Reconnect failed', e);
    } finally {
      setReconnecting(false);
    }
  };

  const refetch = (side: Side, key: string | null) =>
    void queryClient.invalidateQueries({
      queryKey: side === 'remote' ? queryKeys.filesRemoteDir(sessionId, key ?? '') : queryKeys.filesLocalDir(key),
      exact: true,
    });

  if (!pane) return null;
  const common = (side: Side) => ({
    sessionId,
    onRowsDropped: () => latest.current.finishRowDrag(true),
    onRowDragEnd: () => {
      const d = rowDrag.get();
      latest.current.finishRowDrag(d?.lastInside ?? false);
      rowDrag.end();
    },
    onTransfer: (paths: string[], via: 'button' | 'key') => transfer(side, paths, via),
  });

  return (
    <div className="files-pane" ref={root} data-testid="file-transfer-pane">
      <div className="files-pane-header">
        <FolderSync size={16} aria-hidden />
        <span className="mono font-bold">{deviceId}</span>
        <span className="text-muted">SFTP file transfer</span>
      </div>
      {ended && (
        <div className="strip strip--warning files-banner" role="status">
          <span>The file transfer connection closed. Reconnecting keeps this tab and both folders.</span>
          <button type="button" className="button" disabled={reconnecting} onClick={() => void reconnect()}>
            {reconnecting ? 'Reconnecting…' : 'Reconnect'}
          </button>
        </div>
      )}
      <Group orientation="horizontal" className="files-split">
        <Panel minSize="20" className="files-split-panel">
          <FileListPanel
            {...common('local')}
            side="local"
            title="Local"
            folder={pane.localCwd ?? ''}
            listing={local}
            loading={localQ.isPending}
            error={localQ.error}
            sort={pane.localSort}
            showHidden={pane.showHiddenLocal}
            disabled={false}
            transfersDisabled={ended}
            roots={roots.data}
            onOpen={(p) => files().setCwd(sessionId, 'local', p)}
            onHome={() => files().setCwd(sessionId, 'local', null)}
            onRefresh={() => refetch('local', pane.localCwd)}
            onSort={(k) => files().toggleSort(sessionId, 'local', k)}
            onToggleHidden={() => files().toggleHidden(sessionId, 'local')}
            mkdir={async (p) => {
              await cmd.filesLocalMkdir(p);
              refetch('local', pane.localCwd);
            }}
            rename={async (from, to) => {
              await cmd.filesLocalRename(from, to);
              refetch('local', pane.localCwd);
            }}
            remove={async (p, recursive) => {
              try {
                await cmd.filesLocalDelete(p, recursive);
              } finally {
                refetch('local', pane.localCwd);
              }
            }}
          />
        </Panel>
        <Separator className="split-handle" />
        <Panel minSize="20" className="files-split-panel">
          <FileListPanel
            {...common('remote')}
            side="remote"
            title={deviceId}
            folder={pane.remoteCwd}
            listing={ended && !remote ? undefined : remote}
            loading={!ended && remoteQ.isPending}
            error={remoteQ.error}
            sort={pane.remoteSort}
            showHidden={pane.showHiddenRemote}
            disabled={ended}
            transfersDisabled={ended}
            onOpen={(p) => files().setCwd(sessionId, 'remote', p)}
            onHome={() => files().setCwd(sessionId, 'remote', pane.remoteHome)}
            onRefresh={() => refetch('remote', pane.remoteCwd)}
            onSort={(k) => files().toggleSort(sessionId, 'remote', k)}
            onToggleHidden={() => files().toggleHidden(sessionId, 'remote')}
            mkdir={async (p) => {
              await cmd.filesMkdir(sessionId, p);
              refetch('remote', pane.remoteCwd);
            }}
            rename={async (from, to) => {
              await cmd.filesRename(sessionId, from, to);
              refetch('remote', pane.remoteCwd);
            }}
            remove={async (p, recursive) => {
              try {
                await cmd.filesDelete(sessionId, p, recursive);
              } finally {
                refetch('remote', pane.remoteCwd);
              }
            }}
          />
        </Panel>
      </Group>
      <TransferQueueView />
      {desktopDrag && !rowDrag.get() && (
        <div className="files-drop-overlay" data-testid="files-drop-overlay">
          <div className="font-bold">Drop to upload to {deviceId}</div>
          <div className="mono text-muted">{remote?.path ?? pane.remoteCwd}</div>
        </div>
      )}
      {prompt && prompt.sessionId === sessionId && <OverwriteDialog prompt={prompt} />}
    </div>
  );
}
