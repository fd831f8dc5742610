import type { TabRecord } from '../store/tabs';

// Stands in for the terminal view until the terminal emulator arrives: it marks
// itself as a terminal screen (so Ctrl shortcuts go to it) and reports focus.
export function TerminalPlaceholder({ record, onFocus }: { record: TabRecord; onFocus(): void }) {
  return (
    <div
      className="terminal-screen"
      data-terminal-screen
      data-testid={`terminal-${record.sessionId}`}
      tabIndex={0}
      onFocus={onFocus}
      onPointerDown={onFocus}
    >
      <div className="mono text-muted terminal-placeholder-text">
        {record.deviceId}
        {record.ended ? ' — session ended' : ''}
      </div>
    </div>
  );
}
