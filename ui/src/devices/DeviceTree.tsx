// The device tree: group and device rows, pointer selection, drag to regroup,
// the context menus, and the dialogs they open. The file-transfer sidebar reuses
// it with its own connect action.
import {
  DndContext,
  DragOverlay,
  MeasuringStrategy,
  PointerSensor,
  pointerWithin,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import * as ContextMenu from '@radix-ui/react-context-menu';
import { useQuery } from '@tanstack/react-query';
import { defaultRangeExtractor, useVirtualizer } from '@tanstack/react-virtual';
import { ChevronRight, Folder, FolderOpen, Link2 } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import * as cmd from '../ipc/commands';
import { authProfilesQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { DeviceMeta } from '../ipc/types';
import { colorCss } from '../lib/colors';
import { LazyView, lazyNamed } from '../lib/lazy';
import { notifyFailedWith, notifySuccess } from '../notify/toast';
import { ui, useInterface } from '../store';
import { ConfirmDeleteDialog } from './DialogParts';
import { exportRunning, exportSessions } from './exportSessions';
import { moveDevice } from './moves';
import * as T from './tree';

export type DeviceDialogState =
  | { kind: 'none' }
  | { kind: 'add'; group?: string | null }
  | { kind: 'addGroup'; parent?: string | null }
  | { kind: 'edit'; device: DeviceMeta }
  | { kind: 'bulkEdit'; devices: DeviceMeta[] }
  | { kind: 'delete'; device: DeviceMeta }
  | { kind: 'rename'; path: string }
  | { kind: 'deleteGroup'; path: string };

export const NO_DIALOG: DeviceDialogState = { kind: 'none' };

// The editors and their form checks load with the first one opened.
const loadEditors = () => import('./DeviceEditors');
const NewDeviceDialog = lazyNamed(loadEditors, 'NewDeviceDialog');
const EditDeviceDialog = lazyNamed(loadEditors, 'EditDeviceDialog');
const BulkEditDialog = lazyNamed(loadEditors, 'BulkEditDialog');
const NewGroupDialog = lazyNamed(loadEditors, 'NewGroupDialog');
const RenameGroupDialog = lazyNamed(loadEditors, 'RenameGroupDialog');
const EDITOR_KINDS = new Set<DeviceDialogState['kind']>(['add', 'edit', 'bulkEdit', 'addGroup', 'rename']);

function MenuItem({ children, onSelect, destructive, disabled }: { children: ReactNode; onSelect(): void; destructive?: boolean; disabled?: boolean }) {
  return (
    <ContextMenu.Item className={`menu-item${destructive ? ' menu-item--destructive' : ''}`} onSelect={onSelect} disabled={disabled}>
      {children}
    </ContextMenu.Item>
  );
}
const Separator = () => <ContextMenu.Separator className="menu-separator" />;

function ExportItem() {
  return (
    <MenuItem disabled={exportRunning()} onSelect={() => void exportSessions()}>
      Export sessions...
    </MenuItem>
  );
}

function Menu({ children }: { children: ReactNode }) {
  return (
    <ContextMenu.Portal>
      <ContextMenu.Content className="menu">{children}</ContextMenu.Content>
    </ContextMenu.Portal>
  );
}

// Where a keyboard-opened menu appears: under the start of the element, as if it
// had been right-clicked there.
export function openMenuFrom(row: HTMLElement) {
  const r = row.getBoundingClientRect();
  row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 24, clientY: r.bottom - 2 }));
}

export const isMenuKey = (e: KeyboardEvent) => e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey);

interface RowFocus {
  rowKey: string;
  tabStop: boolean;
  onFocus(): void;
}

interface RowProps extends RowFocus {
  device: DeviceMeta;
  depth: number;
  sessions: number;
  active: boolean;
  selected: boolean;
  onClick(e: React.MouseEvent): void;
  onConnect(): void;
  onContext(): void;
  menu: ReactNode;
}

function DeviceRow({ device: d, depth, sessions, active, selected, onClick, onConnect, onContext, menu, rowKey, tabStop, onFocus }: RowProps) {
  const { attributes, listeners, setNodeRef, isDragging } = useDraggable({ id: `device:${d.id}`, data: { device: d } });
  const color = colorCss(d.color);
  const status = sessions > 1 ? `connected · ${sessions} sessions` : sessions === 1 ? 'connected' : 'not connected';
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <div
          ref={setNodeRef}
          {...attributes}
          {...listeners}
          role="treeitem"
          aria-level={depth + 1}
          aria-selected={selected}
          tabIndex={tabStop ? 0 : -1}
          data-tree-key={rowKey}
          onFocus={onFocus}
          data-testid={`device-row-${d.id}`}
          data-selected={selected ? 'true' : undefined}
          className={`device-row${active ? ' is-active' : ''}${selected ? ' is-selected' : ''}${isDragging ? ' is-dragged' : ''}`}
          style={{ paddingLeft: 8 + depth * 12, boxShadow: color ? `inset 3px 0 0 ${color}` : undefined }}
          onClick={onClick}
          onDoubleClick={onConnect}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) onConnect();
          }}
          onContextMenu={(e) => {
            e.stopPropagation();
            onContext();
          }}
        >
          <span className={`dot ${sessions > 0 ? 'dot--green' : 'dot--grey'}`} aria-hidden />
          <span className="sr-only">{status}</span>
          <span className="mono device-id" title={d.tags.length ? `${d.id} · ${d.tags.join(', ')}` : d.id}>
            {d.id}
          </span>
          {d.jump_via && (
            <span aria-label={`connects via ${d.jump_via}`} title={`via ${d.jump_via}`} role="img">
              <Link2 size={12} aria-hidden />
            </span>
          )}
          {sessions > 1 && <span className="text-xs">×{sessions}</span>}
          <span className="device-host text-xs text-muted">{T.hostLabel(d)}</span>
        </div>
      </ContextMenu.Trigger>
      <Menu>{menu}</Menu>
    </ContextMenu.Root>
  );
}

function GroupRow({ node, depth, open, menu, rowKey, tabStop, onFocus }: { node: T.GroupNode; depth: number; open: boolean; menu: ReactNode } & RowFocus) {
  const { setNodeRef, isOver } = useDroppable({ id: `group:${node.path}`, data: { path: node.path } });
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <button
          ref={setNodeRef}
          type="button"
          className={`group-row${isOver ? ' is-over' : ''}`}
          style={{ paddingLeft: 4 + depth * 12 }}
          role="treeitem"
          aria-level={depth + 1}
          aria-expanded={open}
          tabIndex={tabStop ? 0 : -1}
          data-tree-key={rowKey}
          onFocus={onFocus}
          data-testid={`group-row-${node.path}`}
          onClick={() => ui().toggleGroupCollapsed(node.path)}
          onContextMenu={(e) => e.stopPropagation()}
        >
          <ChevronRight size={14} aria-hidden className={open ? 'chevron is-open' : 'chevron'} />
          {open ? <FolderOpen size={14} aria-hidden /> : <Folder size={14} aria-hidden />}
          <span className="group-name">{node.name}</span>
          {node.children.length === 0 && <span className="text-xs text-muted">empty</span>}
        </button>
      </ContextMenu.Trigger>
      <Menu>{menu}</Menu>
    </ContextMenu.Root>
  );
}

function UngroupZone() {
  const { setNodeRef, isOver } = useDroppable({ id: 'group:', data: { path: '' } });
  return (
    <div ref={setNodeRef} className={`ungroup-zone${isOver ? ' is-over' : ''}`} data-testid="ungroup-zone">
      Drop here to ungroup
    </div>
  );
}

// Rows are virtual: a large inventory draws only the rows in view and a few
// around them, not tens of thousands of elements on every change.
const ROW_PX = 26;
const OVERSCAN = 12;

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === 'auto' || overflowY === 'scroll') return p;
  }
  return null;
}

export interface DeviceTreeProps {
  devices: DeviceMeta[];
  groups: string[];
  sessionCounts: Record<string, number>;
  onConnect(device: DeviceMeta): void;
  onLaunch(devices: DeviceMeta[]): void;
  connectLabel?: string;
  onDialog(dialog: DeviceDialogState): void;
}

export function DeviceTree({ devices, groups, sessionCounts, onConnect, onLaunch, connectLabel, onDialog: setDialog }: DeviceTreeProps) {
  const profiles = useQuery(authProfilesQuery);
  const collapsed = useInterface((s) => s.preferences.collapsedGroups);
  const activeId = useInterface((s) => s.activeDeviceId);
  const [selection, setSelection] = useState<T.DeviceSelection>(T.emptySelection);
  const [dragging, setDragging] = useState<DeviceMeta | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 5 } }));

  const tree = useMemo(() => T.buildTree(devices, groups), [devices, groups]);
  const visible = useMemo(() => T.visibleOrder(tree, collapsed), [tree, collapsed]);
  const rows = useMemo(() => T.treeRows(tree, collapsed), [tree, collapsed]);
  const indexOf = useMemo(() => new Map(rows.map((r, i) => [r.key, i])), [rows]);
  const treeRef = useRef<HTMLDivElement>(null);
  // The tree is one Tab stop: the row last focused, else the active device, else the first row.
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const tabKey =
    (focusKey && indexOf.has(focusKey) && focusKey) ||
    (activeId && indexOf.has(`d:${activeId}`) ? `d:${activeId}` : (rows[0]?.key ?? null));
  const tabIndex = tabKey === null ? -1 : (indexOf.get(tabKey) ?? -1);
  // Where the tree starts inside the list that scrolls it.
  const [margin, setMargin] = useState(0);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollParent(treeRef.current),
    estimateSize: () => ROW_PX,
    overscan: OVERSCAN,
    scrollMargin: margin,
    getItemKey: (i) => rows[i].key,
    // The Tab stop is always drawn, so Tab reaches the tree wherever it is scrolled.
    rangeExtractor: (range) => {
      const drawn = defaultRangeExtractor(range);
      if (tabIndex < 0 || drawn.includes(tabIndex)) return drawn;
      return [...drawn, tabIndex].sort((a, b) => a - b);
    },
  });
  useLayoutEffect(() => {
    const tree = treeRef.current;
    const scroller = scrollParent(tree);
    if (!tree || !scroller) return;
    const top = tree.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    if (Math.abs(top - margin) >= 1) setMargin(top);
  });
  // A row reached from the keyboard that was not drawn yet gets the focus once it is.
  const pendingFocus = useRef<string | null>(null);
  useEffect(() => {
    const key = pendingFocus.current;
    const el = key ? rowElement(key) : null;
    if (el) {
      pendingFocus.current = null;
      el.focus();
    }
  });
  const byId = useMemo(() => new Map(devices.map((d) => [d.id, d])), [devices]);
  const effective = T.effectiveSelection(selection, visible);
  const effectiveIds = new Set(effective);
  const launchable = (list: DeviceMeta[]) => T.splitLaunchable(list, profiles.data).launchable.length;
  const editList = (list: DeviceMeta[]) =>
    setDialog(list.length === 1 ? { kind: 'edit', device: list[0] } : { kind: 'bulkEdit', devices: list });

  const deviceMenu = (d: DeviceMeta) => {
    if (selection.ids.has(d.id) && effective.length > 1) {
      const list = effective.map((id) => byId.get(id)!).filter(Boolean);
      const n = launchable(list);
      return (
        <>
          <MenuItem onSelect={() => onLaunch(list)}>
            Launch all ({n} {T.devicesWord(n)})
          </MenuItem>
          <MenuItem onSelect={() => editList(list)}>
            Edit {list.length} {T.devicesWord(list.length)}...
          </MenuItem>
          <MenuItem onSelect={() => setSelection(T.emptySelection())}>Clear selection</MenuItem>
          <Separator />
          <ExportItem />
        </>
      );
    }
    const label = connectLabel ?? ((sessionCounts[d.id] ?? 0) > 0 ? 'Connect (new tab)' : 'Connect');
    return (
      <>
        <MenuItem onSelect={() => onConnect(d)}>{label}</MenuItem>
        <Separator />
        <MenuItem onSelect={() => setDialog({ kind: 'edit', device: d })}>Edit device...</MenuItem>
        <MenuItem destructive onSelect={() => setDialog({ kind: 'delete', device: d })}>
          Delete device...
        </MenuItem>
        <Separator />
        <ExportItem />
      </>
    );
  };

  const groupMenu = (g: T.GroupNode) => {
    const below = T.devicesBelow(g);
    const n = launchable(below);
    return (
      <>
        {n > 0 && (
          <MenuItem onSelect={() => onLaunch(below)}>
            Launch all in group ({n} {T.devicesWord(n)})
          </MenuItem>
        )}
        {below.length > 0 && (
          <>
            <MenuItem onSelect={() => editList(below)}>
              Edit all in group ({below.length} {T.devicesWord(below.length)})...
            </MenuItem>
            <Separator />
          </>
        )}
        <MenuItem onSelect={() => setDialog({ kind: 'add', group: g.path })}>New device in this group...</MenuItem>
        <MenuItem onSelect={() => setDialog({ kind: 'addGroup', parent: g.path })}>New subgroup...</MenuItem>
        <Separator />
        <MenuItem onSelect={() => setDialog({ kind: 'rename', path: g.path })}>Rename group...</MenuItem>
        <MenuItem destructive onSelect={() => setDialog({ kind: 'deleteGroup', path: g.path })}>
          Delete group...
        </MenuItem>
        <Separator />
        <ExportItem />
      </>
    );
  };

  const click = (d: DeviceMeta, e: React.MouseEvent) => {
    ui().setActiveDeviceId(d.id);
    setSelection((s) => T.clickSelect(s, d.id, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }, visible));
  };
  const context = (d: DeviceMeta) => {
    if (effective.includes(d.id)) return;
    setSelection({ ids: new Set([d.id]), anchor: d.id });
    ui().setActiveDeviceId(d.id);
  };

  const rowElement = (key: string) =>
    treeRef.current?.querySelector<HTMLElement>(`[data-tree-key="${CSS.escape(key)}"]`) ?? null;
  const focusRow = (key: string | null | undefined) => {
    if (!key) return;
    const el = rowElement(key);
    if (el) return el.focus();
    const index = indexOf.get(key);
    if (index === undefined) return;
    pendingFocus.current = key;
    setFocusKey(key);
    virtualizer.scrollToIndex(index, { align: 'auto' });
  };

  const onTreeKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>('[data-tree-key]');
    const key = el?.dataset.treeKey;
    if (!el || !key) return;
    const at = indexOf.get(key) ?? -1;
    if (at < 0) return;
    const row = rows[at];
    const group = key.startsWith('g:') ? key.slice(2) : null;
    const device = group === null ? byId.get(key.slice(2)) : undefined;
    let handled = true;
    if (isMenuKey(e)) {
      openMenuFrom(el);
    } else if (e.key === 'ArrowDown') {
      focusRow(rows[at + 1]?.key);
    } else if (e.key === 'ArrowUp') {
      focusRow(rows[at - 1]?.key);
    } else if (e.key === 'Home') {
      focusRow(rows[0]?.key);
    } else if (e.key === 'End') {
      focusRow(rows[rows.length - 1]?.key);
    } else if (e.key === 'ArrowRight' && group !== null) {
      if (collapsed[group]) ui().toggleGroupCollapsed(group);
      else if (rows[at + 1]?.parent === key) focusRow(rows[at + 1].key);
    } else if (e.key === 'ArrowLeft') {
      if (group !== null && !collapsed[group]) ui().toggleGroupCollapsed(group);
      else focusRow(row.parent);
    } else if (e.key === ' ' && device) {
      // Space selects as a click does, with the same modifiers.
      ui().setActiveDeviceId(device.id);
      setSelection((s) => T.clickSelect(s, device.id, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }, visible));
    } else {
      handled = false;
    }
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const rowFocus = (key: string): RowFocus => ({ rowKey: key, tabStop: key === tabKey, onFocus: () => setFocusKey(key) });

  const renderRow = (row: T.TreeRow): ReactNode => {
    const n = row.node;
    if (n.kind === 'group') {
      return <GroupRow node={n} depth={row.depth} open={!collapsed[n.path]} menu={groupMenu(n)} {...rowFocus(row.key)} />;
    }
    const d = n.device;
    return (
      <DeviceRow
        device={d}
        depth={row.depth}
        sessions={sessionCounts[d.id] ?? 0}
        active={activeId === d.id}
        selected={effectiveIds.has(d.id)}
        onClick={(e) => click(d, e)}
        onConnect={() => onConnect(d)}
        onContext={() => context(d)}
        menu={deviceMenu(d)}
        {...rowFocus(row.key)}
      />
    );
  };

  const drop = (e: DragEndEvent) => {
    const device = e.active.data.current?.device as DeviceMeta | undefined;
    const path = e.over?.data.current?.path as string | undefined;
    setDragging(null);
    if (device && path !== undefined) void moveDevice(device, path);
  };

  return (
    <>
      <DndContext
        sensors={sensors}
        // Targets are measured again while dragging: the list may scroll.
        measuring={{ droppable: { strategy: MeasuringStrategy.Always } }}
        collisionDetection={pointerWithin}
        onDragStart={(e) => setDragging((e.active.data.current?.device as DeviceMeta) ?? null)}
        onDragEnd={drop}
        onDragCancel={() => setDragging(null)}
      >
        <div
          className="device-tree"
          role="tree"
          aria-label="Device tree"
          aria-multiselectable
          data-rows={rows.length}
          ref={treeRef}
          onKeyDown={onTreeKey}
        >
          <div className="device-tree-rows" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((v) => (
              <div
                key={v.key}
                className="device-tree-slot"
                data-index={v.index}
                ref={virtualizer.measureElement}
                style={{ transform: `translateY(${v.start - margin}px)` }}
              >
                {renderRow(rows[v.index])}
              </div>
            ))}
          </div>
          {dragging && <UngroupZone />}
        </div>
        <DragOverlay dropAnimation={null}>{dragging ? <div className="drag-overlay mono">{dragging.id}</div> : null}</DragOverlay>
      </DndContext>
    </>
  );
}

export function DeviceDialogHost({ dialog, onClose }: { dialog: DeviceDialogState; onClose(): void }) {
  const parent = dialog.kind === 'deleteGroup' ? T.parentPath(dialog.path) : null;
  // Once opened, the editors stay mounted as they always were, closed.
  const editing = EDITOR_KINDS.has(dialog.kind);
  const [used, setUsed] = useState(false);
  if (editing && !used) setUsed(true);
  return (
    <>
      {used && (
        <LazyView
          what="device editor"
          dialog
          onFailed={() => {
            setUsed(false);
            onClose();
          }}
        >
          <NewDeviceDialog open={dialog.kind === 'add'} group={dialog.kind === 'add' ? dialog.group : null} onClose={onClose} />
          <EditDeviceDialog device={dialog.kind === 'edit' ? dialog.device : null} onClose={onClose} />
          <BulkEditDialog devices={dialog.kind === 'bulkEdit' ? dialog.devices : null} onClose={onClose} />
          <NewGroupDialog open={dialog.kind === 'addGroup'} parent={dialog.kind === 'addGroup' ? dialog.parent : null} onClose={onClose} />
          <RenameGroupDialog path={dialog.kind === 'rename' ? dialog.path : null} onClose={onClose} />
        </LazyView>
      )}
      <ConfirmDeleteDialog
        open={dialog.kind === 'delete'}
        title={dialog.kind === 'delete' ? `Delete ${dialog.device.id}?` : ''}
        description="Removes the device from inventory. The auth profile is unaffected."
        onClose={onClose}
        onConfirm={async () => {
          if (dialog.kind !== 'delete') return;
          const id = dialog.device.id;
          try {
            await cmd.deleteDevice(id);
          } catch (e) {
            notifyFailedWith('Failed to delete device', e);
            throw e;
          }
          notifySuccess(`Device "${id}" deleted`);
          void queryClient.invalidateQueries({ queryKey: queryKeys.devices });
        }}
      />
      <ConfirmDeleteDialog
        open={dialog.kind === 'deleteGroup'}
        title={dialog.kind === 'deleteGroup' ? `Delete group "${dialog.path}"?` : ''}
        description={
          parent !== null
            ? `Its connections and subgroups move up to "${parent}". No devices are deleted.`
            : 'Its connections and subgroups become ungrouped (move to the top level). No devices are deleted.'
        }
        onClose={onClose}
        onConfirm={async () => {
          if (dialog.kind !== 'deleteGroup') return;
          const path = dialog.path;
          try {
            await cmd.deleteGroup(path);
          } catch (e) {
            notifyFailedWith('Failed to delete group', e);
            throw e;
          }
          notifySuccess(`Group "${path}" deleted`);
          void queryClient.invalidateQueries({ queryKey: queryKeys.groups });
          void queryClient.invalidateQueries({ queryKey: queryKeys.devices });
        }}
      />
    </>
  );
}
