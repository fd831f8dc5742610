// The General tab: theme, close warning, font sizes and family, capture folder,
// and the settings bundle. Preferences apply at once; the folder goes to the core.
import { useQuery } from '@tanstack/react-query';
import { Minus, Plus } from 'lucide-react';
import { useEffect, useState, type KeyboardEvent } from 'react';
import * as cmd from '../ipc/commands';
import {
  monospaceFontsQuery,
  pcapCapturesDirQuery,
  pcapConfiguredDirQuery,
  pcapEnabledQuery,
  queryKeys,
} from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyFailure, notifySuccess } from '../notify/toast';
import { CHAT_FONT, TERMINAL_FONT } from '../store/preferences';
import { ui, useInterface } from '../store';
import { THEMES, themeFor } from '../theme/themes';
import { OnOffSwitch, SettingRow, chooseDirectory, useOneAtATime } from './SettingsParts';
import { exportSettingsBundle, importSettingsBundle } from './settingsBundle';

export function GeneralTab() {
  return (
    <div className="settings-rows" data-testid="general-tab">
      <ThemeRow />
      <CloseWarningRow />
      <FontSizeRow
        testId="general-font-size-row"
        title="Terminal font size"
        help="Applies to every terminal pane. Shortcut: Ctrl+= / Ctrl+− / Ctrl+0 inside a pane."
        what="terminal font size"
        range={TERMINAL_FONT}
        value={useInterface((s) => s.preferences.terminalFontSize)}
        set={(n) => ui().setTerminalFontSize(n)}
      />
      <FontSizeRow
        testId="general-chat-font-size-row"
        title="Chat font size"
        help="Applies to the agent chat panel's messages. Independent of the terminal font size."
        what="chat font size"
        range={CHAT_FONT}
        value={useInterface((s) => s.preferences.chatFontSize)}
        set={(n) => ui().setChatFontSize(n)}
      />
      <FontFamilyRow />
      <CaptureFolderRow />
      <BundleRow />
      <SettingRow
        testId="general-placeholder-scrollback size"
        title="Scrollback size"
        help="Per-session terminal scrollback cap. Today's defaults (4 MiB / 32K lines) are hardcoded; the picker arrives when we wire the backend to honor a per-device override."
      />
    </div>
  );
}

function ThemeRow() {
  const current = themeFor(useInterface((s) => s.preferences.themeId));
  const choose = (id: string) => {
    ui().setThemeId(id);
    notifySuccess(`Theme: ${themeFor(id).name}`);
  };
  return (
    <SettingRow
      testId="general-theme-row"
      title="Theme"
      help="Applies to chrome (sidebar, dialogs) and the terminal foreground / background / cursor. Per-device override coming in a follow-up."
    >
      <select
        className="input settings-select"
        data-testid="general-theme-select"
        aria-label="Theme"
        value={current.id}
        onChange={(e) => choose(e.target.value)}
      >
        {THEMES.map((t) => (
          <option key={t.id} value={t.id}>
            {t.name} · {t.mode.toUpperCase()}
          </option>
        ))}
      </select>
    </SettingRow>
  );
}

function CloseWarningRow() {
  const on = useInterface((s) => s.preferences.warnOnSessionClose);
  return (
    <SettingRow
      testId="general-close-warning-row"
      title="Confirm before closing a connected session"
      help={
        <>
          On by default, so a misclick on a tab's ✕ can't drop a live session. Turn it off to close on the click. Two
          prompts are deliberately kept either way: <em>Close all tabs</em> and quitting the app, because those close
          your whole workspace at once — and a Files tab with transfers still in flight, because that one warns about
          losing work rather than about disconnecting.
        </>
      }
    >
      <OnOffSwitch
        checked={on}
        label="Confirm before closing a connected session"
        testId="general-close-warning-toggle"
        onChange={(v) => ui().setWarnOnSessionClose(v)}
      />
    </SettingRow>
  );
}

function FontSizeRow(props: {
  testId: string;
  title: string;
  help: string;
  what: string;
  range: { min: number; max: number; fallback: number };
  value: number | null;
  set: (n: number | null) => void;
}) {
  const { range } = props;
  const size = props.value ?? range.fallback;
  return (
    <SettingRow testId={props.testId} title={props.title} help={props.help}>
      <button
        type="button"
        className="icon-button"
        aria-label={`Decrease ${props.what}`}
        disabled={size <= range.min}
        onClick={() => props.set(size - 1)}
      >
        <Minus size={14} aria-hidden />
      </button>
      <span className="settings-size mono">{size} px</span>
      <button
        type="button"
        className="icon-button"
        aria-label={`Increase ${props.what}`}
        disabled={size >= range.max}
        onClick={() => props.set(size + 1)}
      >
        <Plus size={14} aria-hidden />
      </button>
      <button type="button" className="button button--ghost" disabled={size === range.fallback} onClick={() => props.set(null)}>
        Reset
      </button>
    </SettingRow>
  );
}

const SYSTEM_DEFAULT = '';
const CUSTOM = '\u0000custom';

function FontFamilyRow() {
  const stored = useInterface((s) => s.preferences.terminalFontFamily);
  const fonts = useQuery(monospaceFontsQuery);
  const list = fonts.data ?? (stored ? [stored] : []);
  const [customOpen, setCustomOpen] = useState(false);
  const [text, setText] = useState(stored ?? '');
  useEffect(() => setText(stored ?? ''), [stored]);

  const showCustom = customOpen || (stored !== null && !list.includes(stored));
  const shown = showCustom ? CUSTOM : (stored ?? SYSTEM_DEFAULT);
  const choose = (v: string) => {
    if (v === CUSTOM) {
      setText(stored ?? '');
      setCustomOpen(true);
      return;
    }
    setCustomOpen(false);
    ui().setTerminalFontFamily(v === SYSTEM_DEFAULT ? null : v);
  };
  const commit = () => {
    const t = text.trim();
    ui().setTerminalFontFamily(t === '' ? null : t);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      commit();
    }
  };

  return (
    <SettingRow
      testId="general-font-family-row"
      title="Terminal font"
      help="Monospace fonts installed on this machine — only ones the terminal renderer can actually use are listed. Applies to every pane. Custom… accepts a hand-written family or fallback stack."
      below={
        showCustom && (
          <input
            className="input settings-wide-input"
            data-testid="general-font-family-input"
            aria-label="Custom terminal font family"
            placeholder="e.g. JetBrains Mono, Menlo"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={commit}
            onKeyDown={onKey}
          />
        )
      }
    >
      <select
        className="input settings-select"
        data-testid="general-font-family-select"
        aria-label="Terminal font family"
        value={shown}
        onChange={(e) => choose(e.target.value)}
      >
        <option value={SYSTEM_DEFAULT}>System default</option>
        {list.map((f) => (
          <option key={f} value={f} style={{ fontFamily: `"${f.replace(/"/g, '')}", monospace` }}>
            {f}
          </option>
        ))}
        <option value={CUSTOM}>Custom…</option>
      </select>
    </SettingRow>
  );
}

function CaptureFolderRow() {
  const enabled = useQuery(pcapEnabledQuery).data !== false;
  const effective = useQuery({ ...pcapCapturesDirQuery, enabled });
  const configured = useQuery({ ...pcapConfiguredDirQuery, enabled });
  const { busy, run } = useOneAtATime();
  if (!enabled) return null;

  const change = (pick: () => Promise<string | null | undefined>) =>
    run(async () => {
      try {
        const dir = await pick();
        if (dir === undefined) return;
        await cmd.setPcapDir(dir);
        await Promise.all([
          queryClient.invalidateQueries({ queryKey: queryKeys.pcapCapturesDir }),
          queryClient.invalidateQueries({ queryKey: queryKeys.pcapConfiguredDir }),
        ]);
        notifySuccess(dir === null ? 'Capture folder reset' : 'Capture folder saved', {
          description: 'New captures are written here. Existing files are left where they are.',
        });
      } catch (e) {
        notifyFailure("Couldn't set the capture folder", e);
      }
    });
  const choose = () =>
    change(async () => (await chooseDirectory('Choose the capture folder')) ?? undefined);
  const reset = () => change(async () => null);

  return (
    <SettingRow
      testId="general-capture-folder-row"
      title="Capture folder"
      help={
        <>
          <span className="mono settings-path">{typeof effective.data === 'string' ? effective.data : '…'}</span>
          <br />
          Where packet captures are written. Captures rotate up to a 2 GB ceiling each, so a volume with room is worth
          choosing.
        </>
      }
    >
      <button type="button" className="button" disabled={busy} onClick={() => void choose()}>
        Choose…
      </button>
      <button
        type="button"
        className="button button--ghost"
        disabled={busy || typeof configured.data !== 'string'}
        onClick={() => void reset()}
      >
        Reset
      </button>
    </SettingRow>
  );
}

function BundleRow() {
  const { busy, run } = useOneAtATime();
  const go = (flow: () => Promise<{ title: string; description: string } | null>, failed: string) =>
    run(async () => {
      try {
        const done = await flow();
        if (done) notifySuccess(done.title, { description: done.description });
      } catch (e) {
        notifyFailure(failed, e);
      }
    });
  return (
    <SettingRow
      testId="settings-bundle-row"
      title="Export / import settings"
      help="Move your preferences and saved connections to another machine. Passwords are never included — they stay in your OS keychain — and neither are host-key fingerprints, so the new machine verifies each device itself the first time it connects."
    >
      <button type="button" className="button" disabled={busy} onClick={() => void go(exportSettingsBundle, 'Export failed')}>
        Export…
      </button>
      <button type="button" className="button" disabled={busy} onClick={() => void go(importSettingsBundle, 'Import failed')}>
        Import…
      </button>
    </SettingRow>
  );
}
