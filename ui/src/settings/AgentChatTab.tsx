// The Agent Chat tab: Enter-to-send (a preference) and the two folder-backed
// features of config.toml, chat history and saving code blocks.
import { useQuery } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import * as cmd from '../ipc/commands';
import { agentChatSettingsQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { AgentChatSettings } from '../ipc/types';
import { notifyFailure } from '../notify/toast';
import { ui, useInterface } from '../store';
import { LoadFailure, OnOffSwitch, SettingRow, chooseDirectory, useOneAtATime } from './SettingsParts';

interface Feature {
  title: string;
  help: ReactNode;
  on: 'persist_history' | 'save_to_file';
  dir: 'history_dir' | 'save_dir';
  switchVariable: string;
  dirVariable: string;
  prefix: string;
}

const FEATURES: Feature[] = [
  {
    title: 'Keep chat history',
    help: (
      <>
        <strong>Off by default.</strong> When on, each chat's transcript is saved to the folder below after every turn —
        turns you stop midway included — and your open chats come back after a restart. Restored chats always start
        with fresh approval state: command auto-approvals, device scopes, and API auto-approve never persist.
        Transcripts pass Corvane's redaction filter again at the write boundary. Closing a chat deletes its file;
        turning this off stops new writes and leaves existing files in place.
      </>
    ),
    on: 'persist_history',
    dir: 'history_dir',
    switchVariable: 'CORVANE_AGENT_CHAT_PERSIST_HISTORY',
    dirVariable: 'CORVANE_AGENT_CHAT_HISTORY_DIR',
    prefix: 'agent-chat-history',
  },
  {
    title: 'Save code blocks to file',
    help: (
      <>
        <strong>Off by default.</strong> When on, every code block the AI writes gets a Save button. Saving always
        opens the system save dialog — you pick the destination each time (it starts at the folder below), and the AI
        itself has no way to write files: the button click is the entire authority.
      </>
    ),
    on: 'save_to_file',
    dir: 'save_dir',
    switchVariable: 'CORVANE_AGENT_CHAT_SAVE_TO_FILE',
    dirVariable: 'CORVANE_AGENT_CHAT_SAVE_DIR',
    prefix: 'agent-chat-save',
  },
];

// What set_agent_chat_settings takes: both switches and the *configured* folders,
// so an effective default folder is never written into config.toml.
interface Change {
  persist_history?: boolean;
  history_dir?: string | null;
  save_to_file?: boolean;
  save_dir?: string | null;
}

export function AgentChatTab() {
  const sendOnEnter = useInterface((s) => s.preferences.chatSendOnEnter);
  const settings = useQuery({ ...agentChatSettingsQuery, refetchOnMount: 'always' });
  const { busy, run } = useOneAtATime();
  const s = settings.data;

  const save = (change: Change) =>
    run(async () => {
      if (!s) return;
      const next = {
        persist_history: s.persist_history,
        history_dir: s.history_dir_configured,
        save_to_file: s.save_to_file,
        save_dir: s.save_dir_configured,
        ...change,
      };
      try {
        await cmd.setAgentChatSettings(next.persist_history, next.history_dir, next.save_to_file, next.save_dir);
        await Promise.all([
          queryClient.invalidateQueries({ queryKey: queryKeys.agentChatSettings }),
          queryClient.invalidateQueries({ queryKey: queryKeys.chatsBackend }),
        ]);
      } catch (e) {
        notifyFailure("Couldn't update Agent Chat settings", e);
      }
    });

  return (
    <div className="settings-rows" data-testid="agent-chat-tab">
      <SettingRow
        title="Press Enter to send"
        help={
          <>
            When <em>on</em> (default), Enter sends your message and Shift+Enter inserts a new line. When <em>off</em>,
            Enter inserts a new line and only Ctrl+Enter sends — handy for long, hand-typed multi-line prompts.
            Ctrl+Enter always sends in either mode.
          </>
        }
      >
        <OnOffSwitch
          checked={sendOnEnter}
          label="Press Enter to send"
          testId="agent-chat-send-on-enter"
          onChange={(v) => ui().setChatSendOnEnter(v)}
        />
      </SettingRow>
      {settings.isError && !s ? (
        <LoadFailure error={settings.error} />
      ) : (
        FEATURES.map((f) => <FeatureFolderRow key={f.prefix} feature={f} settings={s} busy={busy} save={save} />)
      )}
    </div>
  );
}

function FeatureFolderRow({
  feature: f,
  settings: s,
  busy,
  save,
}: {
  feature: Feature;
  settings: AgentChatSettings | undefined;
  busy: boolean;
  save: (change: Change) => Promise<void>;
}) {
  const switchOverride = s?.[`${f.on}_env_override`] === true;
  const dirOverride = s?.[`${f.dir}_env_override`] === true;
  const configured = s?.[`${f.dir}_configured`] ?? null;
  const error = s?.[`${f.dir}_error`] ?? null;
  const choose = async () => {
    const dir = await chooseDirectory(f.title);
    if (dir) await save({ [f.dir]: dir });
  };
  return (
    <SettingRow
      testId={`${f.prefix}-row`}
      title={f.title}
      help={f.help}
      below={
        <>
          <div className="settings-folder">
            <span className="mono settings-path">{s ? s[f.dir] : '…'}</span>
            <button
              type="button"
              className="button"
              data-testid={`${f.prefix}-dir-choose`}
              disabled={busy || !s || dirOverride}
              onClick={() => void choose()}
            >
              Choose…
            </button>
            <button
              type="button"
              className="button button--ghost"
              data-testid={`${f.prefix}-dir-reset`}
              disabled={busy || !s || dirOverride || configured === null}
              onClick={() => void save({ [f.dir]: null })}
            >
              Reset
            </button>
          </div>
          {error && (
            <p className="text-xs text-amber" data-testid={`${f.prefix}-dir-error`}>
              This folder can't be used, so the feature is inactive until it's fixed: {error}
            </p>
          )}
          {switchOverride && (
            <p className="text-xs text-muted settings-env-note">Set by {f.switchVariable} — unset it to manage this here.</p>
          )}
          {dirOverride && (
            <p className="text-xs text-muted settings-env-note">
              Folder set by {f.dirVariable} — unset it to choose one here.
            </p>
          )}
        </>
      }
    >
      <OnOffSwitch
        checked={s?.[f.on] === true}
        label={f.title}
        testId={`${f.prefix}-toggle`}
        disabled={busy || !s || switchOverride}
        onChange={(v) => void save({ [f.on]: v })}
      />
    </SettingRow>
  );
}
