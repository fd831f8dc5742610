import { PanelLeftClose, PanelLeftOpen } from 'lucide-react';
import { SidebarFooter } from '../account/AccountChip';
import { DevicesSidebar } from '../devices/DevicesSidebar';
import { FilesSidebar } from '../files/FilesSidebar';
import { LazyView, lazyNamed } from '../lib/lazy';
import { LocalShellsSidebar } from '../local-shell/LocalShellsSidebar';
import { CapturesSidebar, CollapsedCaptureStop } from '../pcap/CapturesSidebar';
import { ui, useInterface } from '../store';
import { PanelResizeHandle } from './PanelResizeHandle';
import { SIDEBAR } from './resize';
import { viewInfo, type ViewInfo } from './views';

const ApiSidebar = lazyNamed(() => import('../api/ApiSidebar'), 'ApiSidebar');

// The frame of the views whose sidebars have not arrived yet: title and collapse.
function PlainSidebar({ info }: { info: ViewInfo }) {
  return (
    <>
      <div className="sidebar-header">
        <span className="sidebar-title">{info.collapsedName}</span>
        <button type="button" className="icon-button" aria-label="Collapse sidebar" onClick={() => ui().toggleSidebar()}>
          <PanelLeftClose size={16} />
        </button>
      </div>
      <div className="sidebar-body" />
      <SidebarFooter />
    </>
  );
}

export function Sidebar() {
  const view = useInterface((s) => s.sidebarView);
  const collapsed = useInterface((s) => s.sidebarCollapsed);
  const stored = useInterface((s) => s.preferences.sidebarWidth);
  const info = viewInfo(view);
  if (collapsed) {
    return (
      <aside
        className="sidebar sidebar--collapsed"
        aria-label={`${info.collapsedName} (collapsed)`}
        data-testid={view === 'apis' ? 'api-sidebar-collapsed' : 'sidebar-collapsed'}
      >
        <button
          type="button"
          className="icon-button"
          aria-label="Expand sidebar"
          title="Expand sidebar (Ctrl+B)"
          onClick={() => ui().toggleSidebar()}
        >
          <PanelLeftOpen size={16} />
        </button>
        {view === 'pcaps' && <CollapsedCaptureStop />}
      </aside>
    );
  }
  const width = stored ?? SIDEBAR.defaultPx;
  return (
    <aside className="sidebar" aria-label={info.collapsedName} style={{ width }} data-testid="sidebar">
      {view === 'ssh' ? (
        <DevicesSidebar />
      ) : view === 'terminal' ? (
        <LocalShellsSidebar />
      ) : view === 'files' ? (
        <FilesSidebar />
      ) : view === 'apis' ? (
        <LazyView what="API sidebar">
          <ApiSidebar />
        </LazyView>
      ) : view === 'pcaps' ? (
        <CapturesSidebar />
      ) : (
        <PlainSidebar info={info} />
      )}
      <PanelResizeHandle
        label="Resize sidebar"
        edge="left"
        limits={SIDEBAR}
        width={width}
        onWidth={(px) => ui().setSidebarWidth(px)}
      />
    </aside>
  );
}
