// The Terminal view's sidebar: the shells found on this machine, grouped by
// kind; a click opens one in a new tab.
import { useQuery } from '@tanstack/react-query';
import { Plus, RefreshCw, SquareTerminal } from 'lucide-react';
import { SidebarFooter } from '../account/AccountChip';
import { CollapseSidebarButton, SidebarButton } from '../frame/SidebarParts';
import { availableShellsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import '../console/console.css';
import { openShell } from './open';
import { defaultShell, groupShells, shellTooltip, shortVersion } from './shells';
import type { ShellInfo } from '../ipc/types';


function ShellRow({ shell }: { shell: ShellInfo }) {
  const version = shortVersion(shell.version);
  return (
    <button
      type="button"
      className="device-row shell-row"
      title={shellTooltip(shell)}
      data-testid={`shell-${shell.id}`}
      // The second click of a double-click is not a second shell.
      onClick={(e) => {
        if (e.detail <= 1) void openShell(shell);
      }}
    >
      <SquareTerminal size={14} aria-hidden />
      <span className="shell-label">{shell.label}</span>
      {shell.is_default && <span className="badge">default</span>}
      {version && <span className="text-muted shell-version">{version}</span>}
    </button>
  );
}

export function LocalShellsSidebar() {
  const shells = useQuery(availableShellsQuery);
  // A list that cannot be read counts as empty.
  const list = shells.isError ? [] : (shells.data ?? []);
  const first = defaultShell(list);
  return (
    <div className="devices-sidebar" data-testid="local-shells-sidebar">
      <div className="sidebar-header">
        <span className="sidebar-title">Terminal</span>
        <div className="header-buttons">
          <SidebarButton
            label="Rescan shells"
            tip="Rescan installed shells"
            onClick={() => void queryClient.invalidateQueries({ queryKey: queryKeys.availableShells })}
          >
            <RefreshCw size={15} className={shells.isFetching ? 'spin' : undefined} />
          </SidebarButton>
          <SidebarButton
            label="New local shell"
            tip="New local shell (default)"
            disabled={!first}
            onClick={() => first && void openShell(first)}
          >
            <Plus size={15} />
          </SidebarButton>
          <CollapseSidebarButton />
        </div>
      </div>
      <div className="sidebar-body" aria-label="Local shells">
        {shells.isPending ? (
          <p className="empty-text">Scanning…</p>
        ) : list.length === 0 ? (
          <p className="empty-text">No shells found on this machine.</p>
        ) : (
          groupShells(list).map((g) => (
            <section key={g.title} className="shell-group" aria-label={g.title}>
              <h3 className="group-heading">{g.title}</h3>
              {g.shells.map((s) => (
                <ShellRow key={s.id} shell={s} />
              ))}
            </section>
          ))
        )}
      </div>
      <SidebarFooter />
    </div>
  );
}
