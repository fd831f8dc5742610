import * as ContextMenu from '@radix-ui/react-context-menu';
import { useQuery } from '@tanstack/react-query';
import { ChevronLeft, ChevronRight, FolderSync, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { requestFocus } from '../lib/focusHome';
import { useShallow } from 'zustand/react/shallow';
import { devicesQuery, queryKeys, sessionLogsQuery } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { useEvent } from '../ipc/useEvent';
import type { DeviceMeta } from '../ipc/types';
import { colorCss, tintCss } from '../lib/colors';
import { closeAllDialog, closeDecision, type CloseDialog as CloseDialogText, type TransferView } from '../session/closing';
import {
  clearTerminal,
  closeAllNow,
  closeCaptureTab,
  disconnectAndRemoveTab,
  panesOfTab,
  startLogging,
  stopLogging,
} from '../session/ops';
import { transferStore } from '../session/transfers';
import { ui, useInterface } from '../store';
import { isTerminal, tabLabels, topLevel, type TabRecord } from '../store/tabs';
import { CloseDialog } from './CloseDialog';
import { DRAG_THRESHOLD_PX, dragStore, dropResult, useDrag } from './dragState';
import { TabContent } from './TabContent';
import { openExportDialog } from '../terminal/ExportScrollbackDialog';

function transferView(): TransferView {
  const t = transferStore.getState();
  return { ready: t.ready, inProgress: (id) => t.inProgressBySession[id] ?? 0 };
}

type PendingClose = { kind: 'tab'; tab: TabRecord; dialog: CloseDialogText } | { kind: 'all'; dialog: CloseDialogText };

// ---- closing ----

function useClosing() {
  const [pending, setPending] = useState<PendingClose | null>(null);

  const requestClose = useCallback((tab: TabRecord) => {
    const decision = closeDecision(tab, panesOfTab(tab.sessionId), ui().preferences.warnOnSessionClose, transferView());
    switch (decision.action) {
      case 'remove':
        ui().removeSession(tab.sessionId);
        return;
      case 'close-capture':
        void closeCaptureTab(tab);
        return;
      case 'disconnect':
        void disconnectAndRemoveTab(tab);
        return;
      case 'confirm':
        setPending({ kind: 'tab', tab, dialog: decision.dialog });
    }
  }, []);

  const requestCloseAll = useCallback(() => {
    const dialog = closeAllDialog(ui().sessions, transferView());
    if (!dialog) void closeAllNow();
    else setPending({ kind: 'all', dialog });
  }, []);

  const confirm = async () => {
    if (!pending) return;
    if (pending.kind === 'tab') await disconnectAndRemoveTab(pending.tab);
    else await closeAllNow();
    setPending(null);
  };

  return { pending, requestClose, requestCloseAll, confirm, cancel: () => setPending(null) };
}

// ---- dragging tabs ----

function useTabDrag() {
  const suppressClick = useRef(false);
  const onPointerDown = (e: React.PointerEvent, tabId: string) => {
    if (e.button !== 0) return;
    const startX = e.clientX;
    const startY = e.clientY;
    const wasActive = ui().activeTabId;
    let dragging = false;
    const hit = (x: number, y: number) => {
      const el = document.elementFromPoint(x, y);
      const zone = el?.closest<HTMLElement>('[data-drop-id]')?.dataset.dropId ?? null;
      const tab = zone ? null : (el?.closest<HTMLElement>('[data-tab-id]')?.dataset.tabId ?? null);
      dragStore.setState({ x, y, overZone: zone, overTabId: tab });
    };
    const move = (ev: PointerEvent) => {
      if (!dragging) {
        if (Math.hypot(ev.clientX - startX, ev.clientY - startY) < DRAG_THRESHOLD_PX) return;
        dragging = true;
        // Dragging never switches tabs.
        if (wasActive !== null && ui().activeTabId !== wasActive) ui().setActiveTab(wasActive);
        dragStore.setState({ draggingId: tabId });
      }
      hit(ev.clientX, ev.clientY);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (!dragging) return;
      suppressClick.current = true;
      const { overTabId, overZone } = dragStore.getState();
      dragStore.setState({ draggingId: null, overTabId: null, overZone: null });
      const drop = dropResult(tabId, overTabId, overZone);
      if (drop.type === 'reorder') ui().moveSession(tabId, drop.targetId);
      else if (drop.type === 'split') ui().movePaneInto(tabId, drop.paneId, drop.dir, drop.before);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const takeSuppressedClick = () => {
    const s = suppressClick.current;
    suppressClick.current = false;
    return s;
  };
  return { onPointerDown, takeSuppressedClick };
}

function DragLabel({ labels }: { labels: Map<string, string> }) {
  const { draggingId, x, y } = useDrag(useShallow((s) => ({ draggingId: s.draggingId, x: s.x, y: s.y })));
  if (!draggingId) return null;
  return (
    <div className="drag-label mono" style={{ left: x + 12, top: y + 8 }}>
      {labels.get(draggingId)}
    </div>
  );
}

// ---- overflow scrolling ----

function useOverflow(activeTabId: string | null, count: number) {
  const ref = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ left: false, right: false, overflow: false });
  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const overflow = el.scrollWidth > el.clientWidth + 1;
    setEdges({
      overflow,
      left: el.scrollLeft > 1,
      right: el.scrollWidth - el.clientWidth - el.scrollLeft > 1,
    });
  }, []);
  useLayoutEffect(() => {
    measure();
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure, count]);
  useEffect(() => {
    if (!activeTabId || !ref.current) return;
    const tab = ref.current.querySelector<HTMLElement>(`[data-tab-id="${CSS.escape(activeTabId)}"]`);
    tab?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    measure();
  }, [activeTabId, count, measure]);
  const scrollBy = (sign: 1 | -1) => {
    const el = ref.current;
    if (!el) return;
    el.scrollBy({ left: sign * Math.max(120, el.clientWidth * 0.6), behavior: 'smooth' });
  };
  return { ref, edges, measure, scrollBy };
}

// ---- one tab ----

interface TabProps {
  tab: TabRecord;
  label: string;
  active: boolean;
  logging: boolean;
  device: DeviceMeta | undefined;
  onPointerDown(e: React.PointerEvent): void;
  onClick(): void;
  onClose(): void;
  onCloseAll(): void;
}

// The tab strip from the keyboard: the arrows, Home and End move between tabs,
// Enter or Space shows the focused one (its terminal then takes the keys).
function onTabKey(e: ReactKeyboardEvent<HTMLElement>) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const tabs = [...(e.currentTarget.parentElement?.querySelectorAll<HTMLElement>(':scope > [role="tab"]') ?? [])];
  const at = tabs.indexOf(e.currentTarget);
  const to =
    e.key === 'ArrowRight' ? (at + 1) % tabs.length
    : e.key === 'ArrowLeft' ? (at + tabs.length - 1) % tabs.length
    : e.key === 'Home' ? 0
    : e.key === 'End' ? tabs.length - 1
    : -1;
  if (to >= 0) {
    e.preventDefault();
    tabs[to]?.focus();
  } else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    const id = e.currentTarget.dataset.tabId;
    if (id) ui().setActiveTab(id);
    requestFocus('content', 500);
  }
}

function Tab({ tab, label, active, logging, device, onPointerDown, onClick, onClose, onCloseAll }: TabProps) {
  const [editing, setEditing] = useState(false);
  // Set once Enter, Escape or leaving the field has ended this edit, so the blur
  // that follows unmounting the input does not commit again.
  const settled = useRef(false);
  const startEditing = () => {
    settled.current = false;
    setEditing(true);
  };
  const dragged = useDrag((s) => s.draggingId === tab.sessionId);
  const over = useDrag((s) => s.draggingId !== null && s.overTabId === tab.sessionId && s.draggingId !== tab.sessionId);
  const terminal = isTerminal(tab);
  const hasCustom = typeof tab.customLabel === 'string' && tab.customLabel !== '';
  const colorTag = device?.color ?? null;
  const stripe = colorCss(colorTag);
  const tint = device?.bold_color ? tintCss(colorTag) : null;

  const finish = (value: string | null) => {
    if (settled.current) return;
    settled.current = true;
    setEditing(false);
    if (value !== null) ui().setSessionLabel(tab.sessionId, value.trim() || null);
  };

  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <div
          role="tab"
          aria-selected={active}
          data-tab-id={tab.sessionId}
          data-testid={`tab-${tab.sessionId}`}
          className={`tab${active ? ' is-active' : ''}${dragged ? ' is-dragged' : ''}${over ? ' is-over' : ''}`}
          style={{
            ...(stripe ? { boxShadow: `inset 2px 0 0 ${stripe}` } : {}),
            ...(tint ? { background: tint } : {}),
          }}
          tabIndex={active ? 0 : -1}
          onPointerDown={onPointerDown}
          onClick={onClick}
          onDoubleClick={startEditing}
          onKeyDown={(e) => {
            if (e.target === e.currentTarget) onTabKey(e);
          }}
        >
          {tab.kind === 'files' && <FolderSync size={14} aria-hidden className="text-muted" />}
          {editing ? (
            <input
              className="tab-rename mono"
              aria-label="Tab name"
              defaultValue={hasCustom ? tab.customLabel! : label}
              autoFocus
              onFocus={(e) => e.currentTarget.select()}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={(e) => e.stopPropagation()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') finish(e.currentTarget.value);
                else if (e.key === 'Escape') finish(null);
              }}
              onBlur={(e) => finish(e.currentTarget.value)}
            />
          ) : (
            <span className="tab-label mono">{label}</span>
          )}
          {tab.ended && (
            <span className="badge" title="Remote disconnected">
              ended
            </span>
          )}
          {logging && <span className="log-dot" title="Logging this session to a file" aria-label="Logging" />}
          <button
            type="button"
            className="tab-close"
            aria-label={`Close ${label}`}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              onClose();
            }}
          >
            <X size={12} />
          </button>
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="menu" data-testid="tab-menu">
          <ContextMenu.Item className="menu-item" onSelect={() => setTimeout(startEditing, 0)}>
            Rename...
          </ContextMenu.Item>
          {hasCustom && (
            <ContextMenu.Item className="menu-item" onSelect={() => ui().setSessionLabel(tab.sessionId, null)}>
              Reset to default name
            </ContextMenu.Item>
          )}
          {terminal && (
            <>
              <ContextMenu.Separator className="menu-separator" />
              <ContextMenu.Item className="menu-item" onSelect={() => openExportDialog(tab)}>
                Export scrollback...
              </ContextMenu.Item>
              <ContextMenu.Item
                className="menu-item"
                onSelect={() => (logging ? void stopLogging(tab) : void startLogging(tab))}
              >
                {logging ? 'Stop logging' : 'Log session to file...'}
              </ContextMenu.Item>
              <ContextMenu.Item className="menu-item" onSelect={() => ui().openCaptures(tab.sessionId)}>
                Compare captures / diff output...
              </ContextMenu.Item>
              <ContextMenu.Item className="menu-item" onSelect={() => clearTerminal(tab.sessionId)}>
                Clear terminal
              </ContextMenu.Item>
            </>
          )}
          <ContextMenu.Separator className="menu-separator" />
          <ContextMenu.Item className="menu-item" onSelect={() => ui().sortSessionsByLabel()}>
            Sort tabs alphabetically
          </ContextMenu.Item>
          <ContextMenu.Separator className="menu-separator" />
          <ContextMenu.Item className="menu-item" onSelect={onClose}>
            Close tab
          </ContextMenu.Item>
          <ContextMenu.Item className="menu-item" onSelect={onCloseAll}>
            Close all tabs
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

// ---- the tab area ----

export function TabArea() {
  const sessions = useInterface((s) => s.sessions);
  const activeTabId = useInterface((s) => s.activeTabId);
  const tops = useMemo(() => topLevel(sessions), [sessions]);
  const labels = useMemo(() => tabLabels(tops), [tops]);
  const devices = useQuery(devicesQuery).data;
  const deviceById = useMemo(() => new Map((devices ?? []).map((d) => [d.id, d])), [devices]);
  const logs = useQuery(sessionLogsQuery).data;
  const logging = useMemo(() => new Set((logs ?? []).map((l) => l.session_id)), [logs]);
  const closing = useClosing();
  const drag = useTabDrag();
  const overflow = useOverflow(activeTabId, tops.length);

  useEvent('session-log:changed', () => void queryClient.invalidateQueries({ queryKey: queryKeys.sessionLogs }));
  useEvent<string>('console:reconnected', (id) => {
    if (typeof id === 'string') ui().markSessionReconnected(id);
  });

  return (
    <div className="tab-area">
      <div className="tab-strip-row">
        {overflow.edges.overflow && (
          <button
            type="button"
            className="icon-button strip-arrow"
            aria-label="Scroll tabs left"
            disabled={!overflow.edges.left}
            onClick={() => overflow.scrollBy(-1)}
          >
            <ChevronLeft size={14} />
          </button>
        )}
        <div className="tab-strip" role="tablist" aria-label="Sessions" ref={overflow.ref} onScroll={overflow.measure}>
          {tops.map((tab) => (
            <Tab
              key={tab.sessionId}
              tab={tab}
              label={labels.get(tab.sessionId)!}
              active={tab.sessionId === activeTabId}
              logging={logging.has(tab.sessionId)}
              device={tab.kind === undefined || tab.kind === 'files' ? deviceById.get(tab.deviceId) : undefined}
              onPointerDown={(e) => drag.onPointerDown(e, tab.sessionId)}
              onClick={() => {
                if (drag.takeSuppressedClick()) return;
                ui().setActiveTab(tab.sessionId);
              }}
              onClose={() => closing.requestClose(tab)}
              onCloseAll={closing.requestCloseAll}
            />
          ))}
        </div>
        {overflow.edges.overflow && (
          <button
            type="button"
            className="icon-button strip-arrow"
            aria-label="Scroll tabs right"
            disabled={!overflow.edges.right}
            onClick={() => overflow.scrollBy(1)}
          >
            <ChevronRight size={14} />
          </button>
        )}
      </div>
      <div className="tab-contents">
        {tops.map((tab) => (
          <TabContent key={tab.sessionId} tab={tab} visible={tab.sessionId === activeTabId} />
        ))}
      </div>
      <DragLabel labels={labels} />
      <CloseDialog dialog={closing.pending?.dialog ?? null} onConfirm={closing.confirm} onCancel={closing.cancel} />
    </div>
  );
}
