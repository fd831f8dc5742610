// Two tabs of the settings dialog: the user's own provider keys ("BYOK") and local
// models (the Ollama server on this machine and custom endpoints). Keys and tokens
// go to the core once and are never read back; only whether one is stored.
import { useQuery } from '@tanstack/react-query';
import { Check, Eye, EyeOff, KeyRound, RefreshCw, Trash2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge/errors';
import { ConfirmDeleteDialog } from '../devices/DialogParts';
import * as cmd from '../ipc/commands';
import { fieldValue } from '../lib/fieldValue';
import { useWebLinks } from '../lib/links';
import {
  byokStatusQuery,
  localModelsEndpointsQuery,
  localModelsEndpointsStatusQuery,
  localModelsSettingsQuery,
  localModelsStatusQuery,
  queryKeys,
} from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { notifyFailure, notifySuccess } from '../notify/toast';
import {
  BYOK_PROVIDERS,
  contextWarning,
  EMPTY_ENDPOINT_FORM,
  ENDPOINT_KIND_LABELS,
  endpointRecord,
  HEAVY_NUM_CTX,
  keepAliveChoices,
  NUM_CTX_CHOICES,
  sizeText,
  withName,
  type EndpointFormValues,
} from './providerForms';
import './providers.css';

interface ByokStatus {
  anthropic: boolean;
  openai: boolean;
  use_byok: boolean;
}

interface LocalSettings {
  enabled: boolean;
  base_url: string;
  num_ctx: number;
  keep_alive: string;
  env_override: boolean;
  warning: string | null;
}

interface StatusModel {
  id: string;
  name: string;
  size_bytes?: number;
  tools_capable: boolean;
}

interface OllamaStatus {
  reachable: boolean;
  version?: string | null;
  version_supported?: boolean;
  error?: string | null;
  models?: StatusModel[];
  hidden_cloud_models?: string[];
}

interface Endpoint {
  id: string;
  name: string;
  kind: string;
  base_url: string;
  context_length: number;
  has_token: boolean;
}

interface EndpointStatus {
  id: string;
  reachable: boolean;
  error?: string | null;
  models?: StatusModel[];
  hidden_cloud_models?: string[];
}

const LOCAL_KEYS = [
  queryKeys.localModelsSettings,
  queryKeys.localModelsStatus,
  queryKeys.localModelsEndpoints,
  queryKeys.localModelsEndpointsStatus,
];
const refetchLocal = () => Promise.all(LOCAL_KEYS.map((queryKey) => queryClient.invalidateQueries({ queryKey })));
const refetchByok = () => queryClient.invalidateQueries({ queryKey: queryKeys.byokStatus });
const grouped = (n: number) => n.toLocaleString();

// ---- BYOK ----

export function ByokTab() {
  const status = useQuery({ ...byokStatusQuery, refetchOnMount: 'always' });
  const s = status.data as ByokStatus | undefined;
  const [switching, setSwitching] = useState(false);
  const setUse = async (value: boolean) => {
    setSwitching(true);
    try {
      await cmd.byokSetUse(value);
      await refetchByok();
      notifySuccess(value ? 'Using your provider key' : "Using Corvane AI's keys");
    } catch (e) {
      notifyFailure("Couldn't switch mode", e);
    } finally {
      setSwitching(false);
    }
  };
  const use = s?.use_byok === true;
  // Keys are sent through the cloud service; a build without one has no use for them.
  const cloud = useWebLinks() !== null;
  return (
    <div className="provider-page" data-testid="byok-tab">
      {cloud ? (
        <p className="text-sm text-muted">
          Bring Your Own Key. Your key is stored in the macOS / Windows / Linux keychain on this machine and is sent
          through Corvane Cloud per request — the proxy strips it before forwarding to the upstream provider and never
          logs or persists it server-side.
        </p>
      ) : (
        <p className="text-sm text-muted" data-testid="byok-no-cloud">
          This build of Corvane has no cloud service, so provider keys are not used. Chat with a model on your own
          hardware in Settings → Local models.
        </p>
      )}
      <div className="provider-box" data-testid="byok-use-toggle">
        <div className="font-medium">Provider keys</div>
        <p className="text-xs text-muted">
          Switch between Corvane AI's keys (metered against your monthly budget) and your own keys (billed to your
          provider account).
        </p>
        <div className="row-buttons">
          <button
            type="button"
            className="button"
            data-testid="byok-use-toggle-corvane"
            aria-pressed={!use}
            disabled={switching}
            onClick={() => use && void setUse(false)}
          >
            Use Corvane AI
          </button>
          <button
            type="button"
            className="button"
            data-testid="byok-use-toggle-byok"
            aria-pressed={use}
            disabled={switching}
            onClick={() => !use && void setUse(true)}
          >
            Use BYOK
          </button>
        </div>
        {use && s && !s.anthropic && !s.openai && (
          <p className="text-xs text-amber" data-testid="byok-use-toggle-warning">
            BYOK is selected, but no provider key is enrolled yet. Chat will fall back to Corvane AI's keys until you
            save one below.
          </p>
        )}
      </div>
      {BYOK_PROVIDERS.map((p) => (
        <ByokRow key={p.id} provider={p} stored={s ? s[p.id] : false} />
      ))}
    </div>
  );
}

function ByokRow({ provider, stored }: { provider: (typeof BYOK_PROVIDERS)[number]; stored: boolean }) {
  const [value, setValue] = useState('');
  const [shown, setShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [savedAt, setSavedAt] = useState<number | null>(null);
  useEffect(() => {
    setValue('');
    setError(null);
  }, [stored]);

  const save = async () => {
    setSaving(true);
    try {
      await cmd.byokSetKey(provider.id, value);
      setValue('');
      setError(null);
      setSavedAt(Date.now());
      await refetchByok();
      notifySuccess(`${provider.label} key saved`, { description: 'Stored in the OS keychain; used per-request for chat.' });
    } catch (e) {
      setError(errorText(e));
      notifyFailure(`Failed to save ${provider.label} key`, e);
    } finally {
      setSaving(false);
    }
  };
  const clear = async () => {
    try {
      await cmd.byokClearKey(provider.id);
      await refetchByok();
      notifySuccess(`${provider.label} key cleared`);
    } catch (e) {
      setError(errorText(e));
      notifyFailure(`Failed to clear ${provider.label} key`, e);
    }
  };

  return (
    <div className="provider-box" data-testid={`byok-row-${provider.id}`}>
      <div className="provider-line">
        <KeyRound size={14} />
        <span className="font-medium">{provider.label}</span>
        <span className={`provider-right text-xs${stored ? ' text-green' : ' text-muted'}`}>
          {stored ? (
            <>
              <Check size={12} /> Configured
            </>
          ) : (
            'Not configured'
          )}
        </span>
      </div>
      <div className="provider-line">
        <input
          className="input mono"
          type={shown ? 'text' : 'password'}
          data-testid={`byok-input-${provider.id}`}
          aria-label={`${provider.label} key`}
          placeholder={provider.placeholder}
          autoComplete="off"
          spellCheck={false}
          value={value}
          onChange={(e) => setValue(e.target.value)}
        />
        <button
          type="button"
          className="icon-button"
          aria-label={shown ? 'Hide key' : 'Show key'}
          title={shown ? 'Hide key' : 'Show key'}
          onClick={() => setShown(!shown)}
        >
          {shown ? <EyeOff size={14} /> : <Eye size={14} />}
        </button>
        <button
          type="button"
          className="button"
          disabled={saving || value.trim() === ''}
          onClick={() => void save()}
        >
          {saving ? 'Saving…' : 'Save'}
        </button>
        {stored && (
          <button
            type="button"
            className="icon-button"
            aria-label={`Clear ${provider.label} key`}
            title={`Clear ${provider.label} key`}
            onClick={() => void clear()}
          >
            <X size={14} />
          </button>
        )}
      </div>
      {error !== null ? (
        <p className="field-error" role="alert">
          {error}
        </p>
      ) : (
        savedAt !== null && <p className="text-xs text-green">Saved.</p>
      )}
    </div>
  );
}

// ---- local models ----

export function LocalModelsTab() {
  const settingsQ = useQuery(localModelsSettingsQuery);
  const settings = settingsQ.data as LocalSettings | undefined;
  const enabled = settings?.enabled === true;
  const [switching, setSwitching] = useState(false);
  const toggle = async () => {
    if (!settings) return;
    setSwitching(true);
    try {
      await cmd.setLocalModelsSettings(!enabled, settings.base_url, settings.num_ctx, settings.keep_alive);
      await refetchLocal();
      notifySuccess(enabled ? 'Local models disabled' : 'Local models enabled', {
        description: 'Applies to your next chat message — no restart needed.',
      });
    } catch (e) {
      notifyFailure("Couldn't update local models", e);
    } finally {
      setSwitching(false);
    }
  };
  return (
    <div className="provider-page" data-testid="local-models-tab">
      <div className="provider-line">
        <div>
          <div className="font-medium">Bring Your Own Model</div>
          <p className="text-xs text-muted">
            Chat with models running on <em>your own hardware</em> — Ollama on this machine, or a self-hosted endpoint
            you configure below. Conversations with local models never touch Corvane's cloud, and proposed commands
            still go through the policy gate and your explicit approval.
          </p>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={enabled}
          aria-label="Local models"
          className="button provider-right"
          data-testid="local-models-toggle"
          disabled={switching || !settings}
          onClick={() => void toggle()}
        >
          {enabled ? 'On' : 'Off'}
        </button>
      </div>
      {settings?.warning && <div className="approval-warning">{settings.warning}</div>}
      {settings?.env_override && (
        <p className="text-xs text-muted">
          The server URL is set by the CORVANE_LOCAL_MODELS_URL environment variable — unset it to manage the URL here.
        </p>
      )}
      {enabled && settings && (
        <>
          <OllamaStatusCard />
          <OllamaSettings settings={settings} />
          <CustomEndpoints />
          <div className="provider-box">
            <div className="font-medium">Choosing a model</div>
            <p className="text-xs text-muted">
              The agent needs <em>tool calling</em>, so only tool-capable models appear in the chat picker. Small models
              propose weaker investigations — 8B parameters and up from a recent tool-tuned family (Qwen, Gemma,
              gpt-oss) is a practical floor. Pull one with e.g. <code>ollama pull qwen3:8b</code>. Local model quality
              varies; the approval gate is what keeps your network safe either way.
            </p>
          </div>
        </>
      )}
    </div>
  );
}

function OllamaStatusCard() {
  const q = useQuery(localModelsStatusQuery);
  const s = q.data as OllamaStatus | undefined;
  const models = s?.models ?? [];
  const hidden = s?.hidden_cloud_models ?? [];
  return (
    <div className="provider-box" data-testid="ollama-status-card">
      <div className="provider-line">
        <span className="font-medium">Ollama</span>
        {s?.reachable ? (
          <span className="text-xs text-green">running · v{s.version}</span>
        ) : (
          <span className="text-xs text-muted">not detected</span>
        )}
        <button
          type="button"
          className="icon-button provider-right"
          aria-label="Refresh Ollama status"
          disabled={q.isFetching}
          onClick={() => void q.refetch()}
        >
          <RefreshCw size={12} className={q.isFetching ? 'spin' : undefined} />
        </button>
      </div>
      {!s?.reachable && (
        <p className="text-xs text-muted">
          {s ? (s.error ?? '') : 'Checking…'} Install Ollama from ollama.com, run <code>ollama serve</code> (the Ollama
          desktop application does this by itself), then refresh.
        </p>
      )}
      {s?.reachable && s.version_supported === false && (
        <p className="text-xs text-amber">
          This Ollama version predates model-capability discovery — update to 0.6.4 or newer so Corvane can tell which
          models support tools.
        </p>
      )}
      {s?.reachable &&
        (models.length === 0 ? (
          <p className="text-xs text-muted">
            No models installed yet — try <code>ollama pull qwen3:8b</code>.
          </p>
        ) : (
          <ul className="provider-list">
            {models.map((m) => (
              <li key={m.id} className="provider-line text-xs">
                <span className="mono">{m.name}</span>
                <span className="text-muted">{sizeText(m.size_bytes)}</span>
                <span className={`badge provider-right${m.tools_capable ? ' text-green' : ''}`}>
                  {m.tools_capable ? 'tools' : 'no tools — hidden from picker'}
                </span>
              </li>
            ))}
            {hidden.length > 0 && (
              <li className="text-xs text-muted">
                {hidden.length} cloud-proxied {hidden.length === 1 ? 'model' : 'models'} hidden ({hidden.join(', ')}):
                they run on Ollama's hosted service, not on this machine.
              </li>
            )}
          </ul>
        ))}
    </div>
  );
}

function OllamaSettings({ settings }: { settings: LocalSettings }) {
  const [numCtx, setNumCtx] = useState(settings.num_ctx);
  const [keepAlive, setKeepAlive] = useState(settings.keep_alive);
  const [baseUrl, setBaseUrl] = useState(settings.base_url);
  const baseUrlInput = useRef<HTMLInputElement>(null);
  const [saving, setSaving] = useState(false);
  const changed =
    numCtx !== settings.num_ctx || keepAlive !== settings.keep_alive || baseUrl !== settings.base_url;
  const ctxChoices = NUM_CTX_CHOICES.includes(settings.num_ctx)
    ? NUM_CTX_CHOICES
    : [...NUM_CTX_CHOICES, settings.num_ctx].sort((a, b) => a - b);
  const save = async () => {
    setSaving(true);
    try {
      await cmd.setLocalModelsSettings(settings.enabled, fieldValue(baseUrlInput, baseUrl), numCtx, keepAlive);
      await refetchLocal();
      notifySuccess('Local model settings saved', { description: 'Applies to your next chat message.' });
    } catch (e) {
      notifyFailure("Couldn't save local model settings", e);
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="provider-box" data-testid="local-models-config">
      <div className="font-medium">Ollama settings</div>
      <label className="field-label" htmlFor="local-num-ctx">
        Context window (num_ctx)
      </label>
      <select
        id="local-num-ctx"
        className="input"
        data-testid="local-num-ctx"
        value={numCtx}
        onChange={(e) => setNumCtx(Number(e.target.value))}
      >
        {ctxChoices.map((n) => (
          <option key={n} value={n}>
            {grouped(n)} tokens{n > HEAVY_NUM_CTX ? ' — heavy RAM/VRAM use' : ''}
          </option>
        ))}
      </select>
      <label className="field-label" htmlFor="local-keep-alive">
        Keep model loaded
      </label>
      <select
        id="local-keep-alive"
        className="input"
        data-testid="local-keep-alive"
        value={keepAlive}
        onChange={(e) => setKeepAlive(e.target.value)}
      >
        {keepAliveChoices(settings.keep_alive).map((k) => (
          <option key={k} value={k}>
            {k}
          </option>
        ))}
      </select>
      <label className="field-label" htmlFor="local-base-url">
        Server URL (loopback only)
      </label>
      <input
        id="local-base-url"
        className="input mono"
        data-testid="local-base-url"
        disabled={settings.env_override}
        ref={baseUrlInput}
        value={baseUrl}
        onChange={(e) => setBaseUrl(e.target.value)}
        onBlur={(e) => setBaseUrl(e.currentTarget.value)}
      />
      <p className="text-xs text-muted">
        Larger context windows survive longer investigations but use more memory — lower this if responses are very
        slow. Corvane refuses a conversation that would overflow the window instead of letting the model silently forget
        its instructions.
      </p>
      {changed && (
        <button type="button" className="button button--primary" disabled={saving} onClick={() => void save()}>
          {saving ? 'Saving…' : 'Save'}
        </button>
      )}
    </div>
  );
}

function CustomEndpoints() {
  const list = useQuery(localModelsEndpointsQuery);
  const status = useQuery(localModelsEndpointsStatusQuery);
  const endpoints = (Array.isArray(list.data) ? list.data : []) as Endpoint[];
  const statuses = (Array.isArray(status.data) ? status.data : []) as EndpointStatus[];
  const [form, setForm] = useState<EndpointFormValues | null>(null);
  const [saving, setSaving] = useState(false);
  const formBox = useRef<HTMLDivElement>(null);
  // The form as its fields hold it now (see fieldValue).
  const current = (f: EndpointFormValues): EndpointFormValues => {
    const read = (testId: string, rendered: string) =>
      formBox.current?.querySelector<HTMLInputElement>(`[data-testid="${testId}"]`)?.value ?? rendered;
    const named = withName({ ...f, id: read('endpoint-id', f.id) }, read('endpoint-name', f.name));
    return { ...named, context_length: read('endpoint-context', f.context_length), base_url: read('endpoint-url', f.base_url) };
  };
  const save = async () => {
    if (!form) return;
    const now = current(form);
    setForm(now);
    setSaving(true);
    try {
      await cmd.localEndpointUpsert(endpointRecord(now));
      await refetchLocal();
      setForm(null);
      notifySuccess('Endpoint saved');
    } catch (e) {
      notifyFailure("Couldn't save endpoint", e);
    } finally {
      setSaving(false);
    }
  };
  const compat = form?.kind === 'openai_compat';
  return (
    <div className="provider-box" data-testid="local-endpoints">
      <div className="provider-line">
        <span className="font-medium">Custom endpoints</span>
        {!form && (
          <button
            type="button"
            className="button provider-right"
            data-testid="local-endpoint-add"
            onClick={() => setForm(EMPTY_ENDPOINT_FORM)}
          >
            Add
          </button>
        )}
      </div>
      <p className="text-xs text-muted">
        Remote Ollama or OpenAI-compatible servers (vLLM, LM Studio, llama.cpp, LiteLLM) on your own infrastructure. Off
        this machine, HTTPS is required — your OS trust store (including enterprise CAs) is honored. Conversation content
        goes to servers you list here, nowhere else.
      </p>
      {endpoints.map((e) => (
        <EndpointRow key={e.id} endpoint={e} status={statuses.find((s) => s.id === e.id)} />
      ))}
      {endpoints.length === 0 && !form && <p className="text-xs text-muted">No custom endpoints configured.</p>}
      {form && (
        <div className="provider-form" data-testid="endpoint-form" ref={formBox}>
          <label className="field-label">
            Name
            <input
              className="input"
              data-testid="endpoint-name"
              // The button that opened the form is gone; the keyboard goes on here.
              autoFocus
              placeholder="Lab vLLM"
              value={form.name}
              onChange={(e) => setForm(withName(form, e.target.value))}
            />
          </label>
          <label className="field-label">
            Id (a-z, 0-9, -)
            <input
              className="input mono"
              data-testid="endpoint-id"
              placeholder="lab-vllm"
              value={form.id}
              onChange={(e) => setForm({ ...form, id: e.target.value })}
            />
          </label>
          <label className="field-label">
            Kind
            <select
              className="input"
              data-testid="endpoint-kind"
              value={form.kind}
              onChange={(e) => setForm({ ...form, kind: e.target.value as EndpointFormValues['kind'] })}
            >
              {Object.entries(ENDPOINT_KIND_LABELS).map(([k, label]) => (
                <option key={k} value={k}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <label className="field-label">
            Context window (tokens)
            <input
              className="input"
              inputMode="numeric"
              data-testid="endpoint-context"
              value={form.context_length}
              onChange={(e) => setForm({ ...form, context_length: e.target.value })}
            />
          </label>
          {contextWarning(form.context_length) !== null && (
            <p className="field-error" role="alert" data-testid="endpoint-context-warning">
              {contextWarning(form.context_length)}
            </p>
          )}
          <label className="field-label">
            Base URL{compat ? ' (include /v1)' : ''}
            <input
              className="input mono"
              data-testid="endpoint-url"
              placeholder={compat ? 'https://gpu-box.lan:8000/v1' : 'https://gpu-box.lan:11434'}
              value={form.base_url}
              onChange={(e) => setForm({ ...form, base_url: e.target.value })}
            />
          </label>
          <div className="row-buttons">
            <button
              type="button"
              className="button button--primary"
              data-testid="endpoint-save"
              disabled={saving}
              onClick={() => void save()}
            >
              Save endpoint
            </button>
            <button type="button" className="button" onClick={() => setForm(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function EndpointRow({ endpoint: e, status }: { endpoint: Endpoint; status: EndpointStatus | undefined }) {
  const [tokenOpen, setTokenOpen] = useState(false);
  const [token, setToken] = useState('');
  const [confirming, setConfirming] = useState(false);
  const n = status?.models?.length ?? 0;
  const hidden = status?.hidden_cloud_models ?? [];
  const saveToken = async () => {
    try {
      await cmd.localEndpointSetToken(e.id, token);
      setToken('');
      setTokenOpen(false);
      await refetchLocal();
      notifySuccess('Token stored in the OS keychain', {
        description: 'Sent only to this endpoint, as an Authorization header.',
      });
    } catch (err) {
      notifyFailure("Couldn't store the token", err);
    }
  };
  const clearToken = async () => {
    try {
      await cmd.localEndpointClearToken(e.id);
      await refetchLocal();
      notifySuccess('Token removed');
    } catch (err) {
      notifyFailure("Couldn't remove the token", err);
    }
  };
  return (
    <div className="provider-endpoint" data-testid={`endpoint-row-${e.id}`}>
      <div className="provider-line">
        <span className="font-medium">{e.name}</span>
        <span className="badge">{ENDPOINT_KIND_LABELS[e.kind] ?? e.kind}</span>
        {status &&
          (status.reachable ? (
            <span className="text-xs text-green">
              reachable · {n} {n === 1 ? 'model' : 'models'}
            </span>
          ) : (
            <span className="text-xs text-amber" title={status.error ?? undefined}>
              unreachable
            </span>
          ))}
        <button type="button" className="button provider-right" onClick={() => setTokenOpen(!tokenOpen)}>
          {e.has_token ? 'Token set' : 'Token'}
        </button>
        <button type="button" className="icon-button" aria-label={`Delete ${e.name}`} onClick={() => setConfirming(true)}>
          <Trash2 size={14} />
        </button>
      </div>
      <div className="text-xs text-muted mono">
        {e.base_url} · {grouped(e.context_length)} tokens
      </div>
      {hidden.length > 0 && (
        <div className="text-xs text-muted">
          {hidden.length} cloud-proxied {hidden.length === 1 ? 'model' : 'models'} hidden: they run on Ollama's hosted
          service.
        </div>
      )}
      {tokenOpen && (
        <div className="provider-line">
          <input
            className="input mono"
            type="password"
            aria-label={`Bearer token for ${e.name}`}
            placeholder="Bearer token (write-only)"
            autoComplete="off"
            data-testid={`endpoint-token-${e.id}`}
            value={token}
            onChange={(ev) => setToken(ev.target.value)}
          />
          <button type="button" className="button" onClick={() => void saveToken()}>
            Save
          </button>
          {e.has_token && (
            <button type="button" className="button" onClick={() => void clearToken()}>
              Clear
            </button>
          )}
        </div>
      )}
      <ConfirmDeleteDialog
        open={confirming}
        title={`Delete ${e.name}?`}
        description={`The endpoint ${e.id} and its stored token are removed.`}
        onClose={() => setConfirming(false)}
        onConfirm={async () => {
          try {
            await cmd.localEndpointDelete(e.id);
          } catch (err) {
            notifyFailure("Couldn't remove endpoint", err);
            throw err;
          }
          await refetchLocal();
          notifySuccess('Endpoint removed');
        }}
      />
    </div>
  );
}
