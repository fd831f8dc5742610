// The APIs view's sidebar: saved controllers grouped by their group path, their
// endpoints, and the editor and delete dialogs.
import { useQuery } from '@tanstack/react-query';
import { ChevronDown, ChevronRight, Folder, Pencil, Plus, RefreshCw, Trash2 } from 'lucide-react';
import { useMemo, useState, type ReactNode } from 'react';
import { SidebarFooter } from '../account/AccountChip';
import { errorText } from '../bridge/errors';
import { ConfirmDeleteDialog } from '../devices/DialogParts';
import { CollapseSidebarButton, SidebarButton, SidebarSearch } from '../frame/SidebarParts';
import * as cmd from '../ipc/commands';
import { apiSessionsQuery } from '../ipc/queries';
import { notifyFailedWith, notifySuccess } from '../notify/toast';
import { ui } from '../store';
import { ApiSessionEditor } from './ApiSessionEditor';
import { builtinCollectionFor } from './builtin';
import type { ApiRequest } from './collections';
import { ApiEndpointTree, useToggleSet } from './EndpointTree';
import { refreshApiSessions } from './refresh';
import { buildGroupTree, filterSessions, KIND_LABELS, type ApiGroupNode, type ApiSessionMeta } from './sessionForm';
import { UserCollectionsBlock } from './UserCollections';
import './api.css';


type Dialog = { kind: 'none' } | { kind: 'add' } | { kind: 'edit'; row: ApiSessionMeta } | { kind: 'delete'; row: ApiSessionMeta };

function ControllerRow({
  row,
  depth,
  expanded,
  onToggle,
  onDialog,
}: {
  row: ApiSessionMeta;
  depth: number;
  expanded: boolean;
  onToggle(): void;
  onDialog(d: Dialog): void;
}) {
  const [collapsedFolders, toggleFolder] = useToggleSet();
  const builtin = builtinCollectionFor(row.vendor, row.kind);
  const pick = (r: ApiRequest) => ui().launchApiRequest(row.id, row.name, r);
  return (
    <div className="api-controller" data-testid={`api-controller-${row.id}`}>
      <div className="api-controller-row" style={{ paddingLeft: 6 + 14 * depth }}>
        <button
          type="button"
          className="icon-button"
          aria-label={expanded ? `Collapse ${row.name} endpoints` : `Show ${row.name} endpoints`}
          aria-expanded={expanded}
          onClick={onToggle}
        >
          {expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        </button>
        <button type="button" className="api-controller-main" title={`Launch ${row.name}`} onClick={() => ui().openApiTab(row.id, row.name)}>
          <span className="api-controller-name">{row.name}</span>
          <span className="api-controller-sub text-muted text-xs">
            {row.vendor} · {KIND_LABELS[row.kind] ?? row.kind}
            {row.host ? ` · ${row.host}` : ''}
          </span>
        </button>
        <button type="button" className="icon-button api-hover-button" aria-label={`Edit ${row.name}`} title="Edit" onClick={() => onDialog({ kind: 'edit', row })}>
          <Pencil size={12} />
        </button>
        <button type="button" className="icon-button api-hover-button" aria-label={`Delete ${row.name}`} title="Delete" onClick={() => onDialog({ kind: 'delete', row })}>
          <Trash2 size={12} />
        </button>
      </div>
      {expanded && (
        <div className="api-endpoints">
          {builtin && (
            <ApiEndpointTree folder={builtin.root} depth={depth} collapsed={collapsedFolders} onToggle={toggleFolder} onPick={pick} />
          )}
          <UserCollectionsBlock controller={row.id} depth={depth} onPick={pick} />
        </div>
      )}
    </div>
  );
}

function GroupTree({
  node,
  depth,
  collapsedGroups,
  toggleGroup,
  row,
}: {
  node: ApiGroupNode;
  depth: number;
  collapsedGroups: ReadonlySet<string>;
  toggleGroup(path: string): void;
  row(r: ApiSessionMeta, depth: number): ReactNode;
}) {
  return (
    <>
      {node.sessions.map((s) => row(s, depth))}
      {node.children.map((child) => {
        const open = !collapsedGroups.has(child.path);
        return (
          <div key={child.path} data-testid={`api-group-${child.path}`}>
            <button
              type="button"
              className="api-group-row"
              style={{ paddingLeft: 8 + 14 * depth }}
              aria-expanded={open}
              onClick={() => toggleGroup(child.path)}
            >
              {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
              <Folder size={12} />
              <span>{child.name}</span>
            </button>
            {open && (
              <GroupTree node={child} depth={depth + 1} collapsedGroups={collapsedGroups} toggleGroup={toggleGroup} row={row} />
            )}
          </div>
        );
      })}
    </>
  );
}

export function ApiSidebar() {
  const sessions = useQuery(apiSessionsQuery);
  const [search, setSearch] = useState('');
  const [collapsedGroups, toggleGroup] = useToggleSet();
  const [expanded, toggleExpanded] = useToggleSet();
  const [dialog, setDialog] = useState<Dialog>({ kind: 'none' });
  const rows = (sessions.data ?? []) as ApiSessionMeta[];
  const shown = useMemo(() => filterSessions(rows, search), [rows, search]);
  const tree = useMemo(() => buildGroupTree(shown), [shown]);
  const openAdd = () => setDialog({ kind: 'add' });
  const close = () => setDialog({ kind: 'none' });
  const row = (r: ApiSessionMeta, depth: number) => (
    <ControllerRow key={r.id} row={r} depth={depth} expanded={expanded.has(r.id)} onToggle={() => toggleExpanded(r.id)} onDialog={setDialog} />
  );

  return (
    <div className="devices-sidebar api-sidebar">
      <div className="sidebar-header">
        <span className="sidebar-title">APIs</span>
        <div className="header-buttons">
          <SidebarButton label="Refresh controllers" tip="Refresh" onClick={() => void refreshApiSessions()}>
            <RefreshCw size={15} className={sessions.isFetching ? 'spin' : undefined} />
          </SidebarButton>
          <SidebarButton label="Add controller" tip="New API controller" onClick={openAdd}>
            <Plus size={15} />
          </SidebarButton>
          <CollapseSidebarButton />
        </div>
      </div>
      <SidebarSearch placeholder="Search controllers..." label="Search controllers" value={search} onChange={setSearch} />
      {sessions.isError && (
        <div className="strip strip--error" role="alert">
          {errorText(sessions.error)}
        </div>
      )}
      <div className="sidebar-body" data-testid="api-controller-list">
        {sessions.isPending ? (
          <p className="empty-text">Loading...</p>
        ) : shown.length === 0 ? (
          search !== '' ? (
            <p className="empty-text">No controllers match your search.</p>
          ) : (
            <div className="empty-text">
              <p>No API controllers yet.</p>
              <p>
                Click <strong>+ New API controller</strong> to connect a UniFi controller.
              </p>
              <button type="button" className="button" onClick={openAdd}>
                + New API controller
              </button>
            </div>
          )
        ) : search.trim() !== '' ? (
          shown.map((r) => row(r, 0))
        ) : (
          <GroupTree node={tree} depth={0} collapsedGroups={collapsedGroups} toggleGroup={toggleGroup} row={row} />
        )}
      </div>
      <SidebarFooter />
      <ApiSessionEditor
        open={dialog.kind === 'add' || dialog.kind === 'edit'}
        onOpenChange={(o) => !o && close()}
        row={dialog.kind === 'edit' ? dialog.row : null}
      />
      <ConfirmDeleteDialog
        open={dialog.kind === 'delete'}
        title={dialog.kind === 'delete' ? `Delete ${dialog.row.name}?` : ''}
        description="Removes the controller from inventory. The stored API key is left in its backend."
        onClose={close}
        onConfirm={async () => {
          if (dialog.kind !== 'delete') return;
          const id = dialog.row.id;
          try {
            await cmd.deleteApiSession(id);
          } catch (e) {
            notifyFailedWith('Failed to delete API session', e);
            throw e;
          }
          notifySuccess(`API session "${id}" deleted`);
          void refreshApiSessions();
        }}
      />
    </div>
  );
}
