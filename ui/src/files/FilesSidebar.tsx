// The Files view's sidebar: the inventory tree, where connecting opens file transfer.
import * as ContextMenu from '@radix-ui/react-context-menu';
import { useQuery } from '@tanstack/react-query';
import { KeyRound, Plus, RefreshCw } from 'lucide-react';
import { useMemo, useRef, useState } from 'react';
import { SidebarFooter } from '../account/AccountChip';
import { errorText } from '../bridge/errors';
import { DeviceDialogHost, DeviceTree, isMenuKey, NO_DIALOG, openMenuFrom, type DeviceDialogState } from '../devices/DeviceTree';
import { exportRunning, exportSessions } from '../devices/exportSessions';
import { refreshInventory } from '../devices/refreshInventory';
import * as T from '../devices/tree';
import { CollapseSidebarButton, SidebarButton, SidebarErrorStrip, SidebarProgressStrip, SidebarSearch, type ManyProgress } from '../frame/SidebarParts';
import * as cmd from '../ipc/commands';
import { devicesQuery, groupsQuery } from '../ipc/queries';
import type { DeviceMeta } from '../ipc/types';
import { notifyError, notifyFailure, notifyInfo, notifySuccess } from '../notify/toast';
import { ui, useInterface } from '../store';
import { files } from './transferStore';

async function openOne(deviceId: string): Promise<void> {
  const reply = await cmd.filesConnect(deviceId);
  files().ensurePane(reply.session_id, reply.home);
  ui().openFilesTab(reply.session_id, deviceId);
}

const transfersWord = (n: number) => (n === 1 ? 'file transfer' : 'file transfers');

export function manyResultToast(opened: number, total: number, stopped: boolean, failures: Array<{ id: string; message: string }>) {
  if (failures.length > 0) {
    const listed = failures.slice(0, 4).map((f) => `${f.id}: ${f.message}`);
    if (failures.length > 4) listed.push(`…and ${failures.length - 4} more`);
    notifyError(`Opened ${opened} of ${total} ${total === 1 ? 'file transfer' : 'file transfers'}`, { description: listed.join(' · ') });
  } else if (stopped) {
    notifyInfo(`Stopped — opened ${opened} of ${total} file transfers`);
  } else {
    notifySuccess(`Opened ${opened} ${transfersWord(opened)}`);
  }
}


export function FilesSidebar() {
  const devices = useQuery(devicesQuery);
  const groups = useQuery(groupsQuery);
  const sessions = useInterface((s) => s.sessions);
  const [search, setSearch] = useState('');
  const [dialog, setDialog] = useState<DeviceDialogState>(NO_DIALOG);
  const [error, setError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [progress, setProgress] = useState<ManyProgress | null>(null);
  const stop = useRef(false);
  const running = useRef(false);

  const counts = useMemo(() => {
    const out: Record<string, number> = {};
    for (const r of sessions) if (!r.ended && r.kind === 'files') out[r.deviceId] = (out[r.deviceId] ?? 0) + 1;
    return out;
  }, [sessions]);

  const searching = search.trim().length > 0;
  const shown = useMemo(() => (devices.data ?? []).filter((d) => T.matchesSearch(d, search)), [devices.data, search]);

  const open = async (d: DeviceMeta) => {
    if (running.current) return;
    running.current = true;
    setError(null);
    setOpening(true);
    try {
      await openOne(d.id);
    } catch (e) {
      notifyFailure(`Couldn't open file transfer to "${d.id}"`, e);
      setError(errorText(e));
    } finally {
      setOpening(false);
      running.current = false;
    }
  };

  const openMany = async (list: DeviceMeta[]) => {
    if (list.length === 0 || running.current) return;
    running.current = true;
    stop.current = false;
    setError(null);
    const failures: Array<{ id: string; message: string }> = [];
    let opened = 0;
    setProgress({ done: 0, total: list.length, stopping: false });
    try {
      for (const d of list) {
        if (stop.current) break;
        try {
          await openOne(d.id);
          opened++;
        } catch (e) {
          failures.push({ id: d.id, message: errorText(e) });
        }
        setProgress((p) => (p ? { ...p, done: opened + failures.length } : p));
      }
    } finally {
      running.current = false;
      setProgress(null);
    }
    manyResultToast(opened, list.length, stop.current, failures);
  };

  const openAdd = () => setDialog({ kind: 'add' });

  return (
    <div className="devices-sidebar">
      <div className="sidebar-header">
        <span className="sidebar-title">Files</span>
        <div className="header-buttons">
          <SidebarButton label="Refresh inventory" tip="Refresh" onClick={() => void refreshInventory()}>
            <RefreshCw size={15} className={devices.isFetching ? 'spin' : undefined} />
          </SidebarButton>
          <SidebarButton label="Add device" tip="New device" onClick={openAdd}>
            <Plus size={15} />
          </SidebarButton>
          <SidebarButton label="Manage auth profiles" tip="Manage auth profiles" onClick={() => ui().openAuthProfileManager()}>
            <KeyRound size={15} />
          </SidebarButton>
          <CollapseSidebarButton />
        </div>
      </div>
      <SidebarSearch placeholder="Search devices..." label="Search devices" value={search} onChange={setSearch} />
      {devices.isError && (
        <div className="strip strip--error" role="alert">
          {errorText(devices.error)}
        </div>
      )}
      {error && <SidebarErrorStrip text={error} dismissLabel="Dismiss file transfer error" onDismiss={() => setError(null)} />}
      {opening && <div className="strip">Opening file transfer...</div>}
      {progress && (
        <SidebarProgressStrip
          progress={progress}
          verb="Opening"
          testId="files-open-progress"
          onStop={() => {
            stop.current = true;
            setProgress((p) => (p ? { ...p, stopping: true } : p));
          }}
        />
      )}
      <ContextMenu.Root>
        <ContextMenu.Trigger asChild>
          <div
            className="sidebar-body"
            tabIndex={0}
            aria-label="Device list"
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget || !isMenuKey(e)) return;
              e.preventDefault();
              openMenuFrom(e.currentTarget);
            }}
          >
            {devices.isPending ? (
              <p className="empty-text">Loading inventory...</p>
            ) : shown.length === 0 ? (
              searching ? (
                <p className="empty-text">No devices match your search.</p>
              ) : (
                <div className="empty-text">
                  <p>No devices yet.</p>
                  <button type="button" className="button" onClick={openAdd}>
                    + New device
                  </button>
                </div>
              )
            ) : (
              <DeviceTree
                devices={shown}
                groups={searching ? [] : (groups.data ?? [])}
                sessionCounts={counts}
                connectLabel="Open file transfer"
                onConnect={(d) => void open(d)}
                onLaunch={(list) => void openMany(list)}
                onDialog={setDialog}
              />
            )}
          </div>
        </ContextMenu.Trigger>
        <ContextMenu.Portal>
          <ContextMenu.Content className="menu">
            <ContextMenu.Item className="menu-item" onSelect={openAdd}>
              New device...
            </ContextMenu.Item>
            <ContextMenu.Item className="menu-item" onSelect={() => setDialog({ kind: 'addGroup' })}>
              New group...
            </ContextMenu.Item>
            <ContextMenu.Separator className="menu-separator" />
            <ContextMenu.Item className="menu-item" disabled={exportRunning()} onSelect={() => void exportSessions()}>
              Export sessions...
            </ContextMenu.Item>
          </ContextMenu.Content>
        </ContextMenu.Portal>
      </ContextMenu.Root>
      <SidebarFooter />
      <DeviceDialogHost dialog={dialog} onClose={() => setDialog(NO_DIALOG)} />
    </div>
  );
}
