// Pieces every view's sidebar header uses alike.
import * as Tooltip from '@radix-ui/react-tooltip';
import { PanelLeftClose } from 'lucide-react';
import type { ReactNode } from 'react';
import { ui } from '../store';

export function SidebarButton(props: {
  label: string;
  tip: string;
  disabled?: boolean;
  testId?: string;
  onClick(): void;
  children: ReactNode;
}) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          className="icon-button"
          aria-label={props.label}
          data-testid={props.testId}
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

export function CollapseSidebarButton() {
  return (
    <SidebarButton label="Collapse sidebar" tip="Collapse sidebar (Ctrl+B)" onClick={() => ui().toggleSidebar()}>
      <PanelLeftClose size={15} />
    </SidebarButton>
  );
}

export function SidebarSearch(props: { placeholder: string; label: string; value: string; onChange(value: string): void }) {
  return (
    <div className="sidebar-search">
      <input
        className="input"
        type="search"
        placeholder={props.placeholder}
        aria-label={props.label}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </div>
  );
}
