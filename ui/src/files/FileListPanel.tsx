// One side of the file transfer pane: path bar, sortable virtual list, selection,
// keys, context menu, drags, and the folder dialogs.
import * as ContextMenu from '@radix-ui/react-context-menu';
import * as Popover from '@radix-ui/react-popover';
import { useVirtualizer } from '@tanstack/react-virtual';
import { ArrowDownToLine, ArrowUp, ArrowUpFromLine, File, Folder, FolderPlus, HardDrive, Home, Link, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { errorText } from '../bridge/errors';
import { fieldValue } from '../lib/fieldValue';
import { movedTo, typedChar, TypeAhead } from '../lib/listKeys';
import { MiddleText } from '../lib/MiddleText';
import { writeClipboardText } from '../bridge/plugins';
import { DeleteDialog, NameDialog, type NameDialogMode } from './FileDialogs';
import { formatMtime, formatSize, joinPath, parentOf, rangeSelection, shownEntries } from './format';
import { rowDrag } from './dragState';
import { DRAG_TYPE, type Side, type Sort, type SortKey } from './types';
import type { FileEntry, Listing, LocalRoot } from '../ipc/types';

export const ROW_PX = 24;

export interface FileListPanelProps {
  side: Side;
  title: string;
  sessionId: string;
  // The folder asked for and the listing's answer (undefined while none).
  folder: string;
  listing: Listing | undefined;
  loading: boolean;
  error: unknown;
  sort: Sort;
  showHidden: boolean;
  // No browsing or actions (the remote side of an ended session).
  disabled: boolean;
  // No transfers from or to this side.
  transfersDisabled: boolean;
  roots?: LocalRoot[];
  onOpen(path: string | null): void;
  onHome(): void;
  onRefresh(): void;
  onSort(key: SortKey): void;
  onToggleHidden(): void;
  onTransfer(paths: string[], via: 'button' | 'key'): void;
  // A row drag from the other list released here.
  onRowsDropped(): void;
  onRowDragEnd(): void;
  mkdir(path: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  remove(path: string, recursive: boolean): Promise<void>;
}

const kindIcon = (e: FileEntry) =>
  e.kind === 'dir' ? <Folder size={14} aria-hidden /> : e.kind === 'symlink' ? <Link size={14} aria-hidden /> : <File size={14} aria-hidden />;

export function FileListPanel(p: FileListPanelProps) {
  const remote = p.side === 'remote';
  const path = p.listing?.path ?? p.folder;
  const parent = p.listing ? (p.listing.parent ?? parentOf(p.listing.path)) : parentOf(p.folder);
  const entries = p.listing?.entries;
  // Memoised per listing, sort and toggle: a 20 000-entry folder sorts once.
  const shown = useMemo(() => (entries ? shownEntries(entries, p.sort, p.showHidden) : []), [entries, p.sort, p.showHidden]);
  const shownNames = useMemo(() => shown.map((e) => e.name), [shown]);

  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  // The row the keyboard is on: moved by the arrows, shown while the list has the focus.
  const [cursor, setCursor] = useState<string | null>(null);
  const typeAhead = useRef(new TypeAhead());
  const pathField = useRef<HTMLInputElement>(null);
  const [pathText, setPathText] = useState(path);
  const [dialog, setDialog] = useState<NameDialogMode | null>(null);
  const [deleting, setDeleting] = useState<FileEntry[] | null>(null);
  const [dropping, setDropping] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setSelected(new Set());
    setAnchor(null);
    setCursor(null);
    setPathText(path);
  }, [path]);

  const rowId = (name: string) => `files-${p.sessionId}-${p.side}-${encodeURIComponent(name)}`;
  const selection = useMemo(() => shown.filter((e) => selected.has(e.name)), [shown, selected]);
  const fullPath = (e: FileEntry) => joinPath(path, e.name);

  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_PX,
    overscan: 12,
  });

  const selectOnly = (name: string) => {
    setSelected(new Set([name]));
    setAnchor(name);
    setCursor(name);
  };

  // Moves the keyboard's row: alone it selects that row, with Shift it extends
  // the selection from the anchor.
  const moveTo = (index: number, extend: boolean) => {
    const name = shown[index].name;
    if (extend && anchor !== null) {
      setSelected(new Set(rangeSelection(shownNames, anchor, name)));
      setCursor(name);
    } else selectOnly(name);
    virtualizer.scrollToIndex(index, { align: 'auto' });
  };

  const click = (e: MouseEvent, entry: FileEntry) => {
    if (e.shiftKey) {
      setSelected(new Set(rangeSelection(shownNames, anchor, entry.name)));
      return;
    }
    if (e.ctrlKey || e.metaKey) {
      const next = new Set(selected);
      if (next.has(entry.name)) next.delete(entry.name);
      else next.add(entry.name);
      setSelected(next);
      setAnchor(entry.name);
      setCursor(entry.name);
      return;
    }
    selectOnly(entry.name);
  };

  const activate = (entry: FileEntry, via: 'key') => {
    if (entry.kind === 'dir') p.onOpen(fullPath(entry));
    else p.onTransfer([fullPath(entry)], via);
  };

  const startDelete = () => {
    if (selection.length > 0) setDeleting(selection);
  };

  const keyDown = (e: KeyboardEvent) => {
    if (p.disabled || e.target !== e.currentTarget) return;
    const at = cursor === null ? -1 : shownNames.indexOf(cursor);
    const page = Math.floor((scroller.current?.clientHeight ?? ROW_PX) / ROW_PX);
    const to = movedTo(e, at, shown.length, page);
    if (to !== null) {
      e.preventDefault();
      moveTo(to, e.shiftKey);
      return;
    }
    const ch = typedChar(e);
    if (ch !== null && shown.length > 0) {
      e.preventDefault();
      const found = typeAhead.current.find(ch, shownNames, at);
      if (found !== null) moveTo(found, false);
      return;
    }
    if (e.key === 'Enter' && selection.length === 1) {
      e.preventDefault();
      activate(selection[0], 'key');
    } else if (e.key === 'Backspace' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      startDelete();
    } else if (e.key === 'Backspace') {
      e.preventDefault();
      if (parent) p.onOpen(parent);
    } else if (e.key === 'Delete') {
      e.preventDefault();
      startDelete();
    } else if (e.key === 'F2' && selection.length === 1) {
      e.preventDefault();
      setDialog({ kind: 'rename', entry: selection[0] });
    }
  };

  const accepts = (e: React.DragEvent) => {
    const d = rowDrag.get();
    return !p.transfersDisabled && e.dataTransfer.types.includes(DRAG_TYPE) && d !== null && d.sessionId === p.sessionId && d.side !== p.side;
  };

  const copyPaths = () => {
    const text = selection.length > 0 ? selection.map(fullPath).join('\n') : path;
    void writeClipboardText(text).catch(() => {});
  };

  const hiddenOnly = entries !== undefined && entries.length > 0 && shown.length === 0;
  const body = p.error ? (
    <div className="strip strip--error files-list-message" role="alert">
      {errorText(p.error)}
    </div>
  ) : p.loading && !p.listing ? (
    <p className="empty-text">Loading…</p>
  ) : p.disabled && !p.listing ? (
    <p className="empty-text">Disconnected — reconnect to browse this device.</p>
  ) : shown.length === 0 ? (
    <p className="empty-text">{hiddenOnly ? 'Only hidden entries here — toggle .hidden to show them.' : 'This folder is empty.'}</p>
  ) : (
    <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
      {virtualizer.getVirtualItems().map((v) => {
        const entry = shown[v.index];
        const isSel = selected.has(entry.name);
        return (
          <div
            key={entry.name}
            id={rowId(entry.name)}
            className={`files-row${isSel ? ' files-row--selected' : ''}${cursor === entry.name ? ' files-row--cursor' : ''}`}
            role="row"
            aria-selected={isSel}
            data-testid="files-row"
            data-name={entry.name}
            style={{ position: 'absolute', top: 0, left: 0, right: 0, height: ROW_PX, transform: `translateY(${v.start}px)` }}
            draggable={!p.disabled && !p.transfersDisabled}
            onClick={(e) => click(e, entry)}
            onDoubleClick={() => !p.disabled && activate(entry, 'key')}
            onContextMenu={() => {
              if (!isSel) selectOnly(entry.name);
            }}
            onDragStart={(e) => {
              const names = isSel ? selection.map((s) => s.name) : [entry.name];
              if (!isSel) selectOnly(entry.name);
              const payload = { side: p.side, sessionId: p.sessionId, paths: names.map((n) => joinPath(path, n)) };
              rowDrag.start(payload);
              e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(payload));
              e.dataTransfer.effectAllowed = 'copy';
            }}
            onDragEnd={() => p.onRowDragEnd()}
          >
            <span className="files-cell-name">
              {kindIcon(entry)}
              <MiddleText className="mono files-name" text={entry.name} />
            </span>
            <span className="files-cell-size">{entry.kind === 'dir' ? '—' : formatSize(entry.size)}</span>
            <span className="files-cell-mtime" title={formatMtime(entry.mtime)}>
              {formatMtime(entry.mtime)}
            </span>
            {remote && (
              <span className="files-cell-perms mono" title={entry.perms ?? undefined}>
                {entry.perms ?? '—'}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );

  const sortHeader = (key: SortKey, label: string) => (
    <button type="button" className="files-sort" onClick={() => p.onSort(key)} disabled={p.disabled}>
      {label}
      {p.sort.key === key ? (p.sort.asc ? ' ▲' : ' ▼') : ''}
    </button>
  );

  const single = selection.length === 1 ? selection[0] : null;
  const verb = remote ? 'Download' : 'Upload';
  return (
    <section className={`files-panel${dropping ? ' files-panel--drop' : ''}`} aria-label={p.title} data-testid={`files-panel-${p.side}`} data-disabled={p.disabled || undefined}>
      <div className="files-pathbar">
        <span className="font-bold files-panel-title">{p.title}</span>
        <form
          className="flex-1"
          onSubmit={(e) => {
            e.preventDefault();
            const t = fieldValue(pathField, pathText).trim();
            if (t) p.onOpen(t);
          }}
        >
          <input
            className="input mono files-path"
            aria-label={`${p.title} path`}
            ref={pathField}
            value={pathText}
            disabled={p.disabled}
            onChange={(e) => setPathText(e.target.value)}
          />
        </form>
        <button type="button" className="icon-button" aria-label="Up one directory" title="Up one directory" disabled={p.disabled || !parent} onClick={() => parent && p.onOpen(parent)}>
          <ArrowUp size={14} />
        </button>
        <button type="button" className="icon-button" aria-label="Home directory" title="Home directory" disabled={p.disabled} onClick={p.onHome}>
          <Home size={14} />
        </button>
        {!remote && p.roots && p.roots.length > 0 && (
          <Popover.Root>
            <Popover.Trigger asChild>
              <button type="button" className="icon-button" aria-label="Filesystem roots" title="Filesystem roots">
                <HardDrive size={14} />
              </button>
            </Popover.Trigger>
            <Popover.Portal>
              <Popover.Content className="menu">
                {p.roots.map((r) => (
                  <Popover.Close asChild key={r.path}>
                    <button type="button" className="menu-item" onClick={() => p.onOpen(r.path)}>
                      {r.label} <span className="mono text-muted">{r.path}</span>
                    </button>
                  </Popover.Close>
                ))}
              </Popover.Content>
            </Popover.Portal>
          </Popover.Root>
        )}
        <button type="button" className="icon-button" aria-label="Refresh listing" title="Refresh listing" disabled={p.disabled} onClick={p.onRefresh}>
          <RefreshCw size={14} />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={`${verb} selected`}
          title={`${verb} selected`}
          disabled={p.disabled || p.transfersDisabled || selection.length === 0}
          onClick={() => p.onTransfer(selection.map(fullPath), 'button')}
        >
          {remote ? <ArrowDownToLine size={14} /> : <ArrowUpFromLine size={14} />}
        </button>
        <button type="button" className="icon-button" aria-label="New folder" title="New folder" disabled={p.disabled} onClick={() => setDialog({ kind: 'mkdir' })}>
          <FolderPlus size={14} />
        </button>
        <button
          type="button"
          className={`button files-hidden-toggle${p.showHidden ? ' button--active' : ''}`}
          title="Show hidden files"
          aria-pressed={p.showHidden}
          disabled={p.disabled}
          onClick={p.onToggleHidden}
        >
          .hidden
        </button>
      </div>
      {p.listing?.truncated && <div className="strip files-truncated">Listing truncated — this folder holds more entries than Corvane shows.</div>}
      <div className={`files-header${remote ? ' files-header--remote' : ''}`} role="row">
        {sortHeader('name', 'Name')}
        {sortHeader('size', 'Size')}
        {sortHeader('mtime', 'Modified')}
        {remote && <span>Perms</span>}
      </div>
      <ContextMenu.Root>
        <ContextMenu.Trigger asChild disabled={p.disabled}>
          <div
            ref={scroller}
            className={`files-list${remote ? ' files-list--remote' : ''}`}
            tabIndex={0}
            role="grid"
            aria-label={`${p.title} files`}
            aria-activedescendant={cursor !== null && shownNames.includes(cursor) ? rowId(cursor) : undefined}
            aria-disabled={p.disabled || undefined}
            onKeyDown={keyDown}
            onDragOver={(e) => {
              if (!accepts(e)) return;
              e.preventDefault();
              e.dataTransfer.dropEffect = 'copy';
              setDropping(true);
            }}
            onDragLeave={() => setDropping(false)}
            onDrop={(e) => {
              setDropping(false);
              if (!accepts(e)) return;
              e.preventDefault();
              p.onRowsDropped();
            }}
          >
            {body}
          </div>
        </ContextMenu.Trigger>
        <ContextMenu.Portal>
          <ContextMenu.Content className="menu">
            <ContextMenu.Item className="menu-item" disabled={p.transfersDisabled || selection.length === 0} onSelect={() => p.onTransfer(selection.map(fullPath), 'button')}>
              {verb}
            </ContextMenu.Item>
            {single?.kind === 'dir' && (
              <ContextMenu.Item className="menu-item" onSelect={() => p.onOpen(fullPath(single))}>
                Open
              </ContextMenu.Item>
            )}
            <ContextMenu.Item className="menu-item" onSelect={() => setDialog({ kind: 'mkdir' })}>
              New folder...
            </ContextMenu.Item>
            {single && (
              <ContextMenu.Item className="menu-item" onSelect={() => setDialog({ kind: 'rename', entry: single })}>
                Rename...
              </ContextMenu.Item>
            )}
            {selection.length > 0 && (
              <ContextMenu.Item className="menu-item" onSelect={startDelete}>
                Delete...
              </ContextMenu.Item>
            )}
            <ContextMenu.Separator className="menu-separator" />
            <ContextMenu.Item className="menu-item" onSelect={p.onRefresh}>
              Refresh
            </ContextMenu.Item>
            <ContextMenu.Item className="menu-item" onSelect={copyPaths}>
              Copy path
            </ContextMenu.Item>
          </ContextMenu.Content>
        </ContextMenu.Portal>
      </ContextMenu.Root>
      {dialog && (
        <NameDialog
          mode={dialog}
          onClose={() => setDialog(null)}
          onSubmit={(name) =>
            dialog.kind === 'mkdir' ? p.mkdir(joinPath(path, name)) : p.rename(joinPath(path, dialog.entry.name), joinPath(path, name))
          }
        />
      )}
      {deleting && (
        <DeleteDialog entries={deleting} remote={remote} onClose={() => setDeleting(null)} onDelete={(e) => p.remove(fullPath(e), e.kind === 'dir')} />
      )}
    </section>
  );
}
