// The Terminal view's sidebar: the shells found on this machine, grouped by
// kind; a click opens one in a new tab.
import * as Tooltip from '@radix-ui/react-tooltip';
import { useQuery } from '@tanstack/react-query';
import { PanelLeftClose, Plus, RefreshCw, SquareTerminal } from 'lucide-react';
import type { ReactNode } from 'react';
import { SidebarFooter } from '../account/AccountChip';
import { availableShellsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { ui } from '../store';
import '../console/console.css';
import { openShell } from './open';
import { defaultShell, groupShells, shellTooltip, shortVersion, type ShellInfo } from './shells';

function HeaderButton(props: { label: string; tip: string; disabled?: boolean; onClick(): void; children: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          className="icon-button"
          aria-label={props.label}
          disabled={props.disabled}
          onClick={props.onClick}
        >
          {props.children}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="bottom" className="tooltip">
          {props.tip}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function ShellRow({ shell }: { shell: ShellInfo }) {
  const version = shortVersion(shell.version);
  return (
    <button
      type="button"
      className="device-row shell-row"
      title={shellTooltip(shell)}
      data-testid={`shell-${shell.id}`}
      onClick={() => void openShell(shell)}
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
          <HeaderButton
            label="Rescan shells"
            tip="Rescan installed shells"
            onClick={() => void queryClient.invalidateQueries({ queryKey: queryKeys.availableShells })}
          >
            <RefreshCw size={15} className={shells.isFetching ? 'spin' : undefined} />
          </HeaderButton>
          <HeaderButton
            label="New local shell"
            tip="New local shell (default)"
            disabled={!first}
            onClick={() => first && void openShell(first)}
          >
            <Plus size={15} />
          </HeaderButton>
          <HeaderButton label="Collapse sidebar" tip="Collapse sidebar (Ctrl+B)" onClick={() => ui().toggleSidebar()}>
            <PanelLeftClose size={15} />
          </HeaderButton>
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
