import type { SidebarView } from '../store/interfaceStore';

export interface ViewInfo {
  id: SidebarView;
  label: string;
  tooltip: string;
  collapsedName: string;
  // The feature switch that hides it, if any.
  feature?: 'terminal' | 'files' | 'pcap';
}

export const VIEWS: ViewInfo[] = [
  { id: 'ssh', label: 'SSH', tooltip: 'SSH sessions', collapsedName: 'Devices' },
  { id: 'apis', label: 'APIs', tooltip: 'API sessions', collapsedName: 'API controllers' },
  { id: 'terminal', label: 'Terminal', tooltip: 'Local terminal', collapsedName: 'Local terminal', feature: 'terminal' },
  { id: 'files', label: 'Files', tooltip: 'File transfer', collapsedName: 'File transfer', feature: 'files' },
  { id: 'pcaps', label: 'pcaps', tooltip: 'Packet captures', collapsedName: 'Packet captures', feature: 'pcap' },
];

export function visibleViews(enabled: { terminal: boolean; files: boolean; pcap: boolean }): ViewInfo[] {
  return VIEWS.filter((v) => !v.feature || enabled[v.feature]);
}

export function viewInfo(id: SidebarView): ViewInfo {
  return VIEWS.find((v) => v.id === id) ?? VIEWS[0];
}
