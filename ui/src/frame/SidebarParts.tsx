// Pieces every view's sidebar header uses alike.
import { PanelLeftClose, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { ui } from '../store';
import { tip } from './Tooltips';

export function SidebarButton(props: {
  label: string;
  tip: string;
  disabled?: boolean;
  testId?: string;
  onClick(): void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className="icon-button"
      aria-label={props.label}
      data-testid={props.testId}
      disabled={props.disabled}
      onClick={props.onClick}
      {...tip(props.tip, 'bottom')}
    >
      {props.children}
    </button>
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

// A run over many devices, one at a time, that the user may stop between two.
export interface ManyProgress {
  done: number;
  total: number;
  stopping: boolean;
}

export function SidebarErrorStrip(props: { text: string; dismissLabel: string; onDismiss(): void }) {
  return (
    <div className="strip strip--error">
      <span>{props.text}</span>
      <button type="button" className="icon-button" aria-label={props.dismissLabel} onClick={props.onDismiss}>
        <X size={12} />
      </button>
    </div>
  );
}

// "Connecting… 2 of 5" with Stop; once stopping, the current one is let finish.
export function SidebarProgressStrip(props: { progress: ManyProgress; verb: string; testId: string; onStop(): void }) {
  const { progress } = props;
  return (
    <div className="strip" data-testid={props.testId}>
      <span>
        {progress.stopping
          ? 'Stopping — finishing the current connect…'
          : `${props.verb}… ${Math.min(progress.done + 1, progress.total)} of ${progress.total}`}
      </span>
      <button type="button" className="button" disabled={progress.stopping} onClick={props.onStop}>
        Stop
      </button>
    </div>
  );
}
