import * as Tooltip from '@radix-ui/react-tooltip';
import { useQuery } from '@tanstack/react-query';
import { filesEnabledQuery, pcapEnabledQuery, terminalEnabledQuery } from '../ipc/queries';
import { ui, useInterface } from '../store';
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
        <Tooltip.Root key={v.id}>
          <Tooltip.Trigger asChild>
            <button
              type="button"
              role="tab"
              aria-selected={v.id === current}
              data-testid={`view-${v.id}`}
              className={`view-switcher-tab${v.id === current ? ' is-active' : ''}`}
              onClick={() => ui().setSidebarView(v.id)}
            >
              <span className="vertical-label">{v.label}</span>
            </button>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content side="right" className="tooltip">
              {v.tooltip}
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      ))}
    </div>
  );
}
