// The chat panel's header and body: which models are on offer, the chats the core
// restored, the tab strip and one live view per chat. Loaded lazily by the frame.
import * as Popover from '@radix-ui/react-popover';
import { useQuery } from '@tanstack/react-query';
import { Cpu, ChevronLeft, ChevronRight, MessageSquare, Plus, RefreshCw, WifiOff, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { classifyAccountError } from '../account/account';
import { useNetworkState } from '../ipc/useNetworkState';
import * as cmd from '../ipc/commands';
import {
  accountDataQuery,
  chatsBackendQuery,
  localModelsEndpointsStatusQuery,
  localModelsSettingsQuery,
  localModelsStatusQuery,
  queryKeys,
} from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { ChatSummary } from '../ipc/types';
import { startNewChat } from '../menu/startNewChat';
import { notifyFailure, notifyInfo } from '../notify/toast';
import { chatDisplayName, MAX_CHATS, ui, useInterface, type ChatRecord } from '../store';
import './chat.css';
import { ChatView } from './ChatView';
import { defaultModel, localModelEntries, modelGroups, modelLabel, replacementModel, type LocalModelEntry } from './models';
import { connectedDevices, listedDevices, scopeSummary, toggleScope } from './scope';

export function useChatModels() {
  const network = useNetworkState();
  const account = useQuery(accountDataQuery);
  const settings = useQuery(localModelsSettingsQuery);
  const localEnabled = (settings.data as { enabled?: unknown } | undefined)?.enabled === true;
  const ollama = useQuery({ ...localModelsStatusQuery, enabled: localEnabled });
  const endpoints = useQuery({ ...localModelsEndpointsStatusQuery, enabled: localEnabled });
  const offline = network === 'disconnected';
  const failure = account.isError ? classifyAccountError(account.error) : null;
  // A build that names no cloud service has nothing to reach: only local models chat.
  const cloudConfigured = failure !== 'not-configured';
  const signInNeeded = failure === 'signed-out';
  const accountError = failure !== null && !signInNeeded && cloudConfigured;
  const accountPresent = account.data !== undefined && account.data !== null && !account.isError;
  const cloudAvailable = !offline && !signInNeeded && !account.isLoading && accountPresent;
  const local: LocalModelEntry[] = useMemo(
    () => (localEnabled ? localModelEntries(ollama.data, endpoints.data) : []),
    [localEnabled, ollama.data, endpoints.data],
  );
  return {
    offline: offline && cloudConfigured,
    cloudConfigured,
    signInNeeded,
    accountError,
    loading: account.isLoading,
    cloudAvailable,
    local,
    localEnabled,
    statusesLoaded: ollama.isSuccess && endpoints.isSuccess,
    noModels: !cloudAvailable && local.length === 0,
    defaultModel: defaultModel(accountPresent, local),
  };
}

export default function ChatPanel() {
  const m = useChatModels();
  const chats = useInterface((s) => s.chats);
  const activeChatId = useInterface((s) => s.activeChatId);
  const active = chats.find((c) => c.chatId === activeChatId) ?? null;

  useEffect(() => {
    if (ui().defaultChatModel !== m.defaultModel) ui().setDefaultChatModel(m.defaultModel);
  }, [m.defaultModel]);

  useRestoredChats(m.noModels, m.defaultModel);

  // A chat whose local model went away moves to the default model.
  useEffect(() => {
    if (!active) return;
    const next = replacementModel({
      model: active.model,
      localEnabled: m.localEnabled,
      statusesLoaded: m.statusesLoaded,
      local: m.local,
      defaultModel: m.defaultModel,
    });
    if (next === null) return;
    pickModel(active.chatId, next);
    notifyInfo("That local model isn't available right now. Switched models.");
  }, [active, m.localEnabled, m.statusesLoaded, m.local, m.defaultModel]);

  let body;
  if (m.noModels && !m.cloudConfigured) body = <NoModelView localEnabled={m.localEnabled} />;
  else if (m.noModels && (m.offline || m.accountError)) body = <OfflineView />;
  else if (m.signInNeeded)
    body = (
      <div className="chat-center">
        <p>Sign in to Corvane Cloud to chat with the agent.</p>
        <button type="button" className="button button--primary" onClick={() => ui().openSigninDialog()}>
          Sign in
        </button>
      </div>
    );
  else if (m.noModels && m.loading) body = <div className="chat-center text-muted">Loading account…</div>;
  else
    body = (
      <>
        {(m.offline || m.accountError) && (
          <div className="chat-banner" role="status">
            Cloud unreachable — chatting with local models only.
          </div>
        )}
        <ChatTabStrip chats={chats} activeChatId={activeChatId} />
        {chats.map((c) => (
          <ChatView key={c.chatId} chatId={c.chatId} active={c.chatId === activeChatId} />
        ))}
      </>
    );

  return (
    <>
      <div className="panel-header chat-header">
        <MessageSquare size={14} />
        <span className="font-medium">Chat</span>
        {!m.noModels && active && (
          <>
            <ModelPicker chat={active} groups={modelGroups(m.cloudAvailable, m.local)} local={m.local} />
            <DeviceScopePicker chat={active} />
            {active.autoApproveGets && <AutoGetChip chatId={active.chatId} />}
          </>
        )}
        <button
          type="button"
          className="icon-button chat-header-close"
          aria-label="Close chat panel"
          title="Close (Ctrl+J)"
          onClick={() => ui().toggleChatPanel()}
        >
          <X size={14} />
        </button>
      </div>
      {body}
    </>
  );
}

function pickModel(chatId: string, model: string) {
  ui().setChatModel(chatId, model);
  cmd.chatSetModel(chatId, model).catch(() => {});
}

function useRestoredChats(noModels: boolean, fallback: string | null) {
  const listed = useQuery({ ...chatsBackendQuery, retry: false, refetchOnWindowFocus: false });
  const creating = useRef(false);
  const settled = listed.isSuccess || listed.isError;
  const list: ChatSummary[] = useMemo(() => (Array.isArray(listed.data) ? listed.data : []), [listed.data]);
  // Also when the last chat is closed: a panel with models always holds one.
  const count = useInterface((s) => s.chats.length);
  useEffect(() => {
    if (!settled) return;
    for (const c of list) {
      if (!ui().chats.some((o) => o.chatId === c.chat_id)) ui().addChat(c.chat_id, c.model);
    }
    const ids = [...new Set([...list.map((c) => c.chat_id), ...ui().chats.map((c) => c.chatId)])];
    ui().applyRestoredChatLabels(ui().preferences.chatLabelsById, ids);
    if (!noModels && fallback !== null && !creating.current && ui().chats.length === 0) {
      creating.current = true;
      void startNewChat().finally(() => {
        creating.current = false;
      });
    }
  }, [settled, list, noModels, fallback, count]);
}

function NoModelView({ localEnabled }: { localEnabled: boolean }) {
  return (
    <div className="chat-center" data-testid="chat-no-model">
      <Cpu size={20} />
      <p className="font-medium">No model set up</p>
      <p className="text-muted">
        {localEnabled
          ? 'Local models are on, but no model that can use tools answers right now. Check that your Ollama server or endpoint is running and offers such a model.'
          : 'This build has no cloud service, so the agent needs a model of your own: a local Ollama server, or an OpenAI-compatible endpoint with its API key.'}
      </p>
      <button type="button" className="button" onClick={() => ui().openSettingsDialog('local-models')}>
        Open Settings → Local models
      </button>
    </div>
  );
}

function OfflineView() {
  const [checking, setChecking] = useState(false);
  return (
    <div className="chat-center" data-testid="chat-offline">
      <WifiOff size={20} />
      <p className="font-medium">Offline</p>
      <p className="text-muted">Corvane Cloud is unreachable. Chat is unavailable, but your SSH sessions still work.</p>
      <button
        type="button"
        className="button"
        disabled={checking}
        onClick={() => {
          setChecking(true);
          cmd
            .networkState()
            .catch(() => {})
            .finally(() => setChecking(false));
        }}
      >
        <RefreshCw size={12} className={checking ? 'spin' : undefined} /> {checking ? 'Checking...' : 'Retry connection'}
      </button>
    </div>
  );
}

function ModelPicker({
  chat,
  groups,
  local,
}: {
  chat: ChatRecord;
  groups: ReturnType<typeof modelGroups>;
  local: LocalModelEntry[];
}) {
  const known = groups.some((g) => g.options.some((o) => o.id === chat.model));
  return (
    <select
      className="chat-model-picker"
      aria-label="Model"
      value={chat.model}
      onChange={(e) => pickModel(chat.chatId, e.target.value)}
    >
      {!chat.model && (
        <option value="" disabled>
          Model
        </option>
      )}
      {chat.model && !known && <option value={chat.model}>{modelLabel(chat.model, local)}</option>}
      {groups.map((g) => (
        <optgroup key={g.heading} label={g.heading}>
          {g.options.map((o) => (
            <option key={o.id} value={o.id}>
              {o.label}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

function DeviceScopePicker({ chat }: { chat: ChatRecord }) {
  const connected = useInterface(useShallow((s) => connectedDevices(s.sessions)));
  const scope = chat.scopedDeviceIds;
  const listed = listedDevices(connected, scope);
  const apply = async (next: string[] | null) => {
    const before = chat.scopedDeviceIds;
    ui().setChatScope(chat.chatId, next);
    try {
      await cmd.chatSetScope(chat.chatId, next);
    } catch (e) {
      ui().setChatScope(chat.chatId, before);
      notifyFailure("Couldn't update the chat's device scope", e);
    }
  };
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="button chat-scope-trigger" title="Devices this chat's AI can see and act on">
          {scopeSummary(scope, listed.length)}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="menu chat-scope" align="end" sideOffset={4}>
          <div className="font-medium">Devices in this chat</div>
          {listed.length === 0 ? (
            <p className="text-muted text-xs">No connected devices — open a session first.</p>
          ) : (
            listed.map((d) => (
              <label key={d.id} className="chat-scope-row">
                <input
                  type="checkbox"
                  checked={scope === null || scope.includes(d.id)}
                  onChange={() => void apply(toggleScope(scope, listed, d.id))}
                />
                <span className="mono">{d.id}</span>
                {d.disconnected && <span className="badge">disconnected</span>}
              </label>
            ))
          )}
          {scope !== null && scope.length === 0 && (
            <p className="text-amber text-xs" role="alert">
              The AI can't see any sessions in this chat.
            </p>
          )}
          <div className="row-buttons">
            <button type="button" className="button" onClick={() => void apply(null)}>
              All devices
            </button>
            <button type="button" className="button" onClick={() => void apply([])}>
              None
            </button>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function AutoGetChip({ chatId }: { chatId: string }) {
  return (
    <button
      type="button"
      className="chat-autoget"
      title="Auto-approving the agent's read-only GETs — click to require per-call approval again"
      onClick={() =>
        cmd.chatSetAutoApproveGets(chatId, false).then(
          () => ui().setChatAutoApproveGets(chatId, false),
          () => {},
        )
      }
    >
      Auto-GET
    </button>
  );
}

function closeChat(chatId: string) {
  ui().removeChat(chatId);
  queryClient.setQueryData<ChatSummary[]>(queryKeys.chatsBackend, (list) =>
    list ? list.filter((c) => c.chat_id !== chatId) : list,
  );
  cmd.chatDestroy(chatId).catch(() => {});
}

function ChatTabStrip({ chats, activeChatId }: { chats: ChatRecord[]; activeChatId: string | null }) {
  const pendingApproval = useInterface((s) => s.pendingApprovalByChat);
  const completed = useInterface((s) => s.completedUnfocusedByChat);
  const [editing, setEditing] = useState<string | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  const [ends, setEnds] = useState({ overflow: false, atStart: true, atEnd: true });
  const full = chats.length >= MAX_CHATS;

  const measure = () => {
    const el = strip.current;
    if (!el) return;
    const overflow = el.scrollWidth > el.clientWidth + 1;
    setEnds({ overflow, atStart: el.scrollLeft <= 0, atEnd: el.scrollLeft + el.clientWidth >= el.scrollWidth - 1 });
  };
  useEffect(() => {
    measure();
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [chats.length]);
  useEffect(() => {
    strip.current
      ?.querySelector<HTMLElement>(`[data-chat-tab="${CSS.escape(activeChatId ?? '')}"]`)
      ?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [activeChatId]);
  const scrollBy = (dir: 1 | -1) => {
    const el = strip.current;
    if (el) el.scrollBy({ left: dir * Math.max(120, el.clientWidth * 0.6), behavior: 'smooth' });
  };

  return (
    <div className="chat-tabs-row">
      {ends.overflow && (
        <button
          type="button"
          className="icon-button"
          aria-label="Scroll tabs left"
          disabled={ends.atStart}
          onClick={() => scrollBy(-1)}
        >
          <ChevronLeft size={14} />
        </button>
      )}
      <div ref={strip} className="chat-tabs" role="tablist" aria-label="Chats" onScroll={measure}>
        {chats.map((c) => {
          const label = chatDisplayName(c);
          const isActive = c.chatId === activeChatId;
          const dot = isActive
            ? null
            : c.chatId in pendingApproval
              ? { cls: 'chat-dot--amber', title: 'Needs command approval' }
              : completed[c.chatId]
                ? { cls: 'chat-dot--green', title: 'Task complete' }
                : null;
          return (
            <div
              key={c.chatId}
              role="tab"
              tabIndex={0}
              aria-selected={isActive}
              className={`chat-tab${isActive ? ' chat-tab--active' : ''}`}
              data-chat-tab={c.chatId}
              onClick={() => ui().setActiveChat(c.chatId)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && e.target === e.currentTarget) ui().setActiveChat(c.chatId);
              }}
              onDoubleClick={() => setEditing(c.chatId)}
            >
              {editing === c.chatId ? (
                <TabNameBox chat={c} shown={label} onDone={() => setEditing(null)} />
              ) : (
                <span className="chat-tab-label">{label}</span>
              )}
              {dot && <span className={`chat-dot ${dot.cls}`} title={dot.title} />}
              <button
                type="button"
                className="tab-close"
                aria-label={`Close ${label}`}
                onClick={(e) => {
                  e.stopPropagation();
                  closeChat(c.chatId);
                }}
              >
                <X size={12} />
              </button>
            </div>
          );
        })}
      </div>
      {ends.overflow && (
        <button
          type="button"
          className="icon-button"
          aria-label="Scroll tabs right"
          disabled={ends.atEnd}
          onClick={() => scrollBy(1)}
        >
          <ChevronRight size={14} />
        </button>
      )}
      <button
        type="button"
        className="icon-button"
        aria-label="New chat"
        title={full ? 'Chat limit reached (8)' : 'New chat (Ctrl+T)'}
        disabled={full}
        onClick={() => void startNewChat()}
      >
        <Plus size={14} />
      </button>
    </div>
  );
}

function TabNameBox({ chat, shown, onDone }: { chat: ChatRecord; shown: string; onDone(): void }) {
  const [value, setValue] = useState(chat.customLabel?.trim() ? chat.customLabel : shown);
  const done = useRef(false);
  const finish = (save: boolean) => {
    if (done.current) return;
    done.current = true;
    if (save) ui().setChatLabel(chat.chatId, value.trim() === '' ? null : value);
    onDone();
  };
  return (
    <input
      className="tab-rename"
      aria-label="Chat name"
      autoFocus
      value={value}
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setValue(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') finish(true);
        else if (e.key === 'Escape') finish(false);
      }}
      onBlur={() => finish(true)}
    />
  );
}

