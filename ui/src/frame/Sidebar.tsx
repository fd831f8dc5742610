import { useQuery } from '@tanstack/react-query';
import { PanelLeftClose, PanelLeftOpen } from 'lucide-react';
import { devicesQuery } from '../ipc/queries';
import { colorCss } from '../lib/colors';
import { ui, useInterface } from '../store';
import type { SidebarView } from '../store/interfaceStore';
import { PanelResizeHandle } from './PanelResizeHandle';
import { SIDEBAR } from './resize';
import { viewInfo } from './views';

// The devices list until the devices sidebar proper arrives: selection only.
function DevicesList() {
  const devices = useQuery(devicesQuery);
  const active = useInterface((s) => s.activeDeviceId);
  if (!devices.data) return null;
  return (
    <ul className="device-list" aria-label="Devices">
      {devices.data.map((d) => {
        const color = colorCss(d.color);
        return (
          <li key={d.id}>
            <button
              type="button"
              className={`device-row${d.id === active ? ' is-active' : ''}`}
              onClick={() => ui().setActiveDeviceId(d.id)}
            >
              <span className="device-chip" style={color ? { background: color } : undefined} aria-hidden />
              <span className="mono">{d.id}</span>
              <span className="text-xs text-muted">{d.group ?? ''}</span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function SidebarBody({ view }: { view: SidebarView }) {
  if (view === 'ssh') return <DevicesList />;
  return null;
}

export function Sidebar() {
  const view = useInterface((s) => s.sidebarView);
  const collapsed = useInterface((s) => s.sidebarCollapsed);
  const stored = useInterface((s) => s.preferences.sidebarWidth);
  const info = viewInfo(view);
  if (collapsed) {
    return (
      <aside className="sidebar sidebar--collapsed" aria-label={`${info.collapsedName} (collapsed)`} data-testid="sidebar">
        <button type="button" className="icon-button" aria-label="Expand sidebar" onClick={() => ui().toggleSidebar()}>
          <PanelLeftOpen size={16} />
        </button>
      </aside>
    );
  }
  const width = stored ?? SIDEBAR.defaultPx;
  return (
    <aside className="sidebar" aria-label={info.collapsedName} style={{ width }} data-testid="sidebar">
      <div className="sidebar-header">
        <span className="sidebar-title">{info.collapsedName}</span>
        <button type="button" className="icon-button" aria-label="Collapse sidebar" onClick={() => ui().toggleSidebar()}>
          <PanelLeftClose size={16} />
        </button>
      </div>
      <div className="sidebar-body">
        <SidebarBody view={view} />
      </div>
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
