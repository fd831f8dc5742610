import * as Popover from '@radix-ui/react-popover';
import { RadioTower, X } from 'lucide-react';
import { useMemo, useRef, useState } from 'react';
import * as cmd from '../ipc/commands';
import { ui, useInterface } from '../store';
import { isTerminal, tabLabels, type TabRecord } from '../store/tabs';
import { bytesToB64, textToB64 } from './bytes';
import './terminal.css';

// Live SSH and serial sessions, split panes included; never a local shell.
export function broadcastCandidates(records: TabRecord[]): Array<{ sessionId: string; label: string }> {
  const labels = tabLabels(records);
  return records
    .filter((r) => !r.ended && isTerminal(r) && r.kind !== 'local')
    .map((r) => ({ sessionId: r.sessionId, label: labels.get(r.sessionId) ?? r.deviceId }));
}

const ignore = () => {};

export function BroadcastBar() {
  const show = useInterface((s) => s.preferences.showBroadcastBar);
  const sessions = useInterface((s) => s.sessions);
  // Kept for the window's life, also while the bar is hidden.
  const [unticked, setUnticked] = useState<Set<string>>(() => new Set());
  const [line, setLine] = useState('');
  const field = useRef<HTMLInputElement>(null);
  const candidates = useMemo(() => broadcastCandidates(sessions), [sessions]);
  const targets = candidates.filter((c) => !unticked.has(c.sessionId));
  if (!show) return null;

  const sendAll = (b64: string) => {
    for (const t of targets) cmd.sendInput(t.sessionId, b64).catch(ignore);
  };
  const n = targets.length;
  return (
    <div className="bottom-bar broadcast-bar" data-testid="broadcast-bar">
      <RadioTower size={14} aria-hidden />
      <span className="font-medium">Broadcast</span>
      <input
        ref={field}
        className="input mono"
        aria-label="Broadcast line"
        disabled={n === 0}
        placeholder={n === 0 ? 'No live sessions to broadcast to' : `Send to ${n} session${n === 1 ? '' : 's'}…`}
        value={line}
        onChange={(e) => setLine(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.nativeEvent.isComposing || n === 0) return;
          e.preventDefault();
          sendAll(textToB64(`${line}\r`));
          setLine('');
        }}
      />
      <Popover.Root>
        <Popover.Trigger className="button button--ghost">
          Sending to {n} of {candidates.length} ▾
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content className="bar-menu" aria-label="Broadcast targets" side="top" align="end">
            <div className="font-medium">Broadcast targets</div>
            {candidates.length === 0 && <div className="text-muted">No live sessions.</div>}
            {candidates.map((c) => (
              <label key={c.sessionId}>
                <input
                  type="checkbox"
                  checked={!unticked.has(c.sessionId)}
                  onChange={(e) =>
                    setUnticked((u) => {
                      const next = new Set(u);
                      if (e.target.checked) next.delete(c.sessionId);
                      else next.add(c.sessionId);
                      return next;
                    })
                  }
                />
                <span className="mono">{c.label}</span>
              </label>
            ))}
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
      <button
        type="button"
        className="button button--ghost"
        title="Send Ctrl-C to every targeted session"
        disabled={n === 0}
        onClick={() => {
          sendAll(bytesToB64(Uint8Array.of(3)));
          field.current?.focus();
        }}
      >
        ^C{'\u00a0'}Interrupt all
      </button>
      <button
        type="button"
        className="button button--ghost"
        aria-label="Close broadcast bar"
        title="Close broadcast bar"
        onClick={() => ui().setShowBroadcastBar(false)}
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}
