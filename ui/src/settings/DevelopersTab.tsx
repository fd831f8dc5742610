// The Developers tab: the diagnostic log file, read at the next launch.
import { useQuery } from '@tanstack/react-query';
import * as cmd from '../ipc/commands';
import { developerSettingsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { DeveloperSettings } from '../ipc/types';
import { notifyFailure, notifySuccess } from '../notify/toast';
import { LoadFailure, OnOffSwitch, SettingRow, chooseDirectory, useOneAtATime } from './SettingsParts';

const VERBOSE_LEVELS = ['info', 'debug', 'trace'];

export function DevelopersTab() {
  const settings = useQuery(developerSettingsQuery);
  const s = settings.data;
  const { busy, run } = useOneAtATime();
  const levels = s?.verbose_available ? VERBOSE_LEVELS : ['info'];
  // Release builds record at info whatever is stored.
  const current = s && levels.includes(s.log_level) ? s.log_level : 'info';

  const save = (change: Partial<Pick<DeveloperSettings, 'log_to_file' | 'log_dir' | 'log_level'>>) =>
    run(async () => {
      if (!s) return;
      const next = { log_to_file: s.log_to_file, log_dir: s.log_dir, log_level: s.log_level, ...change };
      try {
        await cmd.setDeveloperSettings(next.log_to_file, next.log_dir, next.log_level);
        await queryClient.invalidateQueries({ queryKey: queryKeys.developerSettings });
        notifySuccess('Diagnostics saved', { description: 'Restart Corvane for the change to take effect.' });
      } catch (e) {
        notifyFailure("Couldn't save diagnostics settings", e);
      }
    });
  const choose = async () => {
    const dir = await chooseDirectory('Choose the log folder');
    if (dir) await save({ log_dir: dir });
  };

  return (
    <div className="settings-rows" data-testid="developers-tab">
      <p className="text-sm text-muted">
        Writes a diagnostic log to a file so a problem on a machine we cannot reach can still be diagnosed. Off unless you
        turn it on, and it applies from the next launch.
      </p>
      {settings.isError && !s && <LoadFailure error={settings.error} />}
      <SettingRow title="Log to a file" help="Keeps 7 days of daily files, so leaving it on cannot fill a disk.">
        <OnOffSwitch
          checked={s?.log_to_file === true}
          label="Log to a file"
          testId="developers-log-toggle"
          disabled={busy || !s}
          onChange={(v) => void save({ log_to_file: v })}
        />
      </SettingRow>
      <SettingRow
        title="Log folder"
        help={<span className="mono settings-path">{s ? s.log_dir : '…'}</span>}
      >
        <button type="button" className="button" disabled={busy || !s} onClick={() => void choose()}>
          Choose…
        </button>
        <button type="button" className="button button--ghost" onClick={() => void cmd.openLogDir().catch(() => {})}>
          Open
        </button>
      </SettingRow>
      <SettingRow
        title="Detail"
        help={
          s && !s.verbose_available
            ? 'Release builds record what Corvane did and what the operating system said back. The deeper levels describe how Corvane is built rather than what went wrong, so they are limited to development builds.'
            : undefined
        }
      >
        <div className="segmented" role="group" aria-label="Detail">
          {levels.map((l) => (
            <button
              key={l}
              type="button"
              className={`segment${l === current ? ' is-active' : ''}`}
              aria-pressed={l === current}
              disabled={busy || !s}
              onClick={() => l !== current && void save({ log_level: l })}
            >
              {l}
            </button>
          ))}
        </div>
      </SettingRow>
      <div className="settings-box">
        <div className="font-medium">What is never written</div>
        <ul className="settings-list text-xs">
          <li>Passwords, keys, passphrases, and API tokens of any kind</li>
          <li>SSH host keys and the contents of your known-hosts file</li>
          <li>Terminal output, command text, and packet contents</li>
          <li>Anything you send to or receive from an AI model</li>
        </ul>
        <div className="text-xs text-muted">
          The log records that an operation happened, when, and whether it failed — not the data it carried.
        </div>
      </div>
    </div>
  );
}
