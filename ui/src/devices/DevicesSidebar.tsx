// The SSH view's sidebar: the inventory as a tree, with connect, launch, search
// and the entries to every inventory editor.
import * as ContextMenu from '@radix-ui/react-context-menu';
import { useQuery } from '@tanstack/react-query';
import { FileInput, KeyRound, Plus, RefreshCw } from 'lucide-react';
import { useMemo, useRef, useState } from 'react';
import { SidebarFooter } from '../account/AccountChip';
import { errorText } from '../bridge/errors';
import { ConsoleCablesList } from '../console/ConsoleCablesList';
import { CollapseSidebarButton, SidebarButton, SidebarErrorStrip, SidebarProgressStrip, SidebarSearch, type ManyProgress } from '../frame/SidebarParts';
import { authProfilesQuery, devicesQuery, groupsQuery } from '../ipc/queries';
import type { DeviceMeta } from '../ipc/types';
import { notifyInfo } from '../notify/toast';
import { connectInNewTab, connectMany } from '../session/ops';
import { ui, useInterface } from '../store';
import { DeviceDialogHost, DeviceTree, isMenuKey, NO_DIALOG, openMenuFrom, type DeviceDialogState } from './DeviceTree';
import { exportRunning, exportSessions } from './exportSessions';
import { refreshInventory } from './refreshInventory';
import * as T from './tree';



export function DevicesSidebar() {
  const devices = useQuery(devicesQuery);
  const groups = useQuery(groupsQuery);
  const profiles = useQuery(authProfilesQuery);
  const sessions = useInterface((s) => s.sessions);
  const [search, setSearch] = useState('');
  const [dialog, setDialog] = useState<DeviceDialogState>(NO_DIALOG);
  const [connectError, setConnectError] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [progress, setProgress] = useState<ManyProgress | null>(null);
  const stop = useRef(false);
  const launching = useRef(false);

  const counts = useMemo(() => {
    const out: Record<string, number> = {};
    for (const r of sessions) if (!r.ended && !r.kind) out[r.deviceId] = (out[r.deviceId] ?? 0) + 1;
    return out;
  }, [sessions]);

  const searching = search.trim().length > 0;
  const shown = useMemo(() => (devices.data ?? []).filter((d) => T.matchesSearch(d, search)), [devices.data, search]);
  const treeGroups = searching ? [] : (groups.data ?? []);

  const connect = async (d: DeviceMeta) => {
    setConnectError(null);
    ui().setActiveDeviceId(d.id);
    setConnecting(true);
    try {
      const failure = await connectInNewTab(d.id);
      if (failure) setConnectError(failure);
    } finally {
      setConnecting(false);
    }
  };

  const launchMany = async (list: DeviceMeta[]) => {
    if (list.length === 0 || launching.current) return;
    const { launchable, interactive } = T.splitLaunchable(list, profiles.data);
    if (interactive.length > 0) {
      notifyInfo('Skipped interactive sign-in', { description: T.skippedDescription(interactive.map((d) => d.id)) });
    }
    if (launchable.length === 0) return;
    launching.current = true;
    setConnectError(null);
    stop.current = false;
    setProgress({ done: 0, total: launchable.length, stopping: false });
    try {
      await connectMany(
        launchable.map((d) => d.id),
        (done, total) => setProgress((p) => (p ? { ...p, done, total } : p)),
        () => stop.current,
      );
    } catch (e) {
      setConnectError(errorText(e));
    } finally {
      launching.current = false;
      setProgress(null);
    }
  };

  const openAdd = () => setDialog({ kind: 'add' });

  return (
    <div className="devices-sidebar">
      <div className="sidebar-header">
        <span className="sidebar-title">Corvane</span>
        <div className="header-buttons">
          <SidebarButton label="Refresh inventory" tip="Refresh" onClick={() => void refreshInventory()}>
            <RefreshCw size={15} className={devices.isFetching ? 'spin' : undefined} />
          </SidebarButton>
          <SidebarButton label="Add device" tip="New device" testId="add-device-button" onClick={openAdd}>
            <Plus size={15} />
          </SidebarButton>
          <SidebarButton label="Import connections" tip="Import connections (SecureCRT, ssh_config, CSV, NetBox sync)" onClick={() => ui().openImport()}>
            <FileInput size={15} />
          </SidebarButton>
          <SidebarButton
            label="Manage auth profiles"
            tip="Manage auth profiles"
            testId="sidebar-auth-profiles-button"
            onClick={() => ui().openAuthProfileManager()}
          >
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
      {connectError && <SidebarErrorStrip text={connectError} dismissLabel="Dismiss connect error" onDismiss={() => setConnectError(null)} />}
      {connecting && <div className="strip">Connecting...</div>}
      {progress && (
        <SidebarProgressStrip
          progress={progress}
          verb="Connecting"
          testId="launch-progress"
          onStop={() => {
            stop.current = true;
            setProgress((p) => (p ? { ...p, stopping: true } : p));
          }}
        />
      )}
      <ContextMenu.Root>
        <ContextMenu.Trigger asChild>
          {/* Focusable, so its menu (New group... among others) opens from the keyboard too. */}
          <div
            className="sidebar-body"
            data-testid="device-list"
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
                  <p>
                    Click <strong>+ New device</strong> above to add your first host.
                  </p>
                  <button type="button" className="button" onClick={openAdd}>
                    + New device
                  </button>
                </div>
              )
            ) : (
              <DeviceTree
                devices={shown}
                groups={treeGroups}
                sessionCounts={counts}
                onConnect={(d) => void connect(d)}
                onLaunch={(list) => void launchMany(list)}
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
      <ConsoleCablesList />
      <SidebarFooter />
      <DeviceDialogHost dialog={dialog} onClose={() => setDialog(NO_DIALOG)} />
    </div>
  );
}
