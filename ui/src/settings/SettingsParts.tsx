// Pieces shared by the settings tabs: a titled row, the On/Off switch, the note
// naming an overriding variable, and a one-at-a-time guard for changes.
import { useRef, useState, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { openFileDialog } from '../bridge/plugins';

export function SettingRow({
  title,
  help,
  testId,
  children,
  below,
}: {
  title: string;
  help?: ReactNode;
  testId?: string;
  children?: ReactNode;
  below?: ReactNode;
}) {
  return (
    <div className="settings-row" data-testid={testId}>
      <div className="settings-row-main">
        <div className="settings-row-text">
          <div className="font-medium">{title}</div>
          {help && <div className="text-xs text-muted">{help}</div>}
        </div>
        {children && <div className="settings-row-controls">{children}</div>}
      </div>
      {below}
    </div>
  );
}

export function OnOffSwitch({
  checked,
  label,
  disabled,
  testId,
  onChange,
}: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  testId?: string;
  onChange: (next: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className={`button settings-switch${checked ? ' is-on' : ''}`}
      data-testid={testId}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      {checked ? 'On' : 'Off'}
    </button>
  );
}

// A failed read of the tab's settings (a core without the command answers
// "Command … not found") shows its text in the tab's place.
export function LoadFailure({ error }: { error: unknown }) {
  return (
    <p className="dialog-error" role="alert">
      {errorText(error)}
    </p>
  );
}

// Runs one change at a time: later clicks while one runs are dropped.
export function useOneAtATime() {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, run };
}

export async function chooseDirectory(title: string): Promise<string | null> {
  const picked = await openFileDialog({ title, directory: true, multiple: false });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}
