import { useQuery } from '@tanstack/react-query';
import { filesEnabledQuery, pcapEnabledQuery, terminalEnabledQuery } from '../ipc/queries';
import { ui, useInterface } from '../store';
import { tip } from './Tooltips';
import { visibleViews } from './views';

export function useFeatureSwitches() {
  // Each counts as on until the core answers.
  const terminal = useQuery(terminalEnabledQuery).data !== false;
  const files = useQuery(filesEnabledQuery).data !== false;
  const pcap = useQuery(pcapEnabledQuery).data !== false;
  return { terminal, files, pcap };
}

export function ViewSwitcher() {
  const current = useInterface((s) => s.sidebarView);
  const views = visibleViews(useFeatureSwitches());
  return (
    <div role="tablist" aria-label="Sidebar view" aria-orientation="vertical" className="view-switcher">
      {views.map((v) => (
        <button
          key={v.id}
          type="button"
          role="tab"
          aria-selected={v.id === current}
          data-testid={`view-${v.id}`}
          className={`view-switcher-tab${v.id === current ? ' is-active' : ''}`}
          onClick={() => ui().setSidebarView(v.id)}
          {...tip(v.tooltip, 'right')}
        >
          <span className="vertical-label">{v.label}</span>
        </button>
      ))}
    </div>
  );
}
