// The content of an API tab: a small HTTP console for one controller. The core
// sends with the controller's stored authentication and keeps the exchange in
// the session history the agent reads.
import * as ContextMenu from '@radix-ui/react-context-menu';
import { useQuery } from '@tanstack/react-query';
import { Eye, EyeOff } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import * as cmd from '../ipc/commands';
import { apiSessionsQuery } from '../ipc/queries';
import { fieldValue } from '../lib/fieldValue';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { notifyInfo } from '../notify/toast';
import { ui, useInterface } from '../store';
import { builtinCollectionFor } from './builtin';
import { collectionVariableNames, compareCodes, endpointList, headerTemplateFor, type ApiRequest, type KeyValue } from './collections';
import { COLOUR_LIMIT, highlightJson, prettyBody } from './jsonView';
import { endpointBaseDisplay, type ApiSessionMeta } from './sessionForm';
import { apiVariables, useApiVariables, useUserCollections } from './store';
import { fingerprintDisplay, isCertFailure, UntrustedCertificateDialog } from './UntrustedCertificateDialog';
import { SaveRequestPopover } from './UserCollections';
import './api.css';
import {
  applyCaptureRules,
  doublePlaceholders,
  isSecretVariableName,
  isSessionOnlyVariable,
  mergeVariables,
  methodColour,
  needsConfirmation,
  sendBlockedMessage,
  singlePlaceholders,
  substituteVariables,
  type CaptureRule,
  type Values,
} from './variables';

export const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
const FALLBACK_FONTS = 'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace';

// What the session adds to every request, in words; a controller's own scheme,
// never one header for all.
export function injectedAuth(auth: ApiSessionMeta['auth'] | undefined): ReactNode {
  if (!auth || auth.scheme === 'none') return 'No credential is sent.';
  const header = (name: string, value: string) => (
    <>
      <span className="mono">
        {name}: {value}…
      </span>{' '}
      is added to every request.
    </>
  );
  switch (auth.scheme) {
    case 'api_key':
      return header(auth.header, auth.value_prefix ?? '');
    case 'bearer':
      return header('Authorization', 'Bearer ');
    case 'basic':
      return header('Authorization', 'Basic ');
    case 'login_credentials':
      return 'The session from the login flow is added to every request.';
  }
}

// Where a UniFi path's ids come from; other controllers name their own.
export const VARIABLE_HINTS: Record<string, string> = {
  consoleId: 'Site Manager → List hosts (id)',
  id: 'the id of the resource in this path',
  siteId: 'Network → List sites (id)',
  deviceId: 'Network → List devices (id)',
  clientId: 'Network → List clients (id)',
  networkId: 'Network → List networks (id)',
  cameraId: 'Protect → List cameras (id)',
  voucherId: 'List vouchers (id)',
  sdwanConfigId: 'Site Manager → List SD-WAN configs (id)',
  portIdx: 'switch port index (0-based)',
};

const noBody = (method: string) => method === 'GET' || method === 'HEAD';

interface Response {
  status: number;
  headers: Array<[string, string]>;
  body: string;
  truncated: boolean;
  ms: number;
}

interface Reply {
  status: number;
  headers: Array<[string, string]>;
  body: string;
  truncated: boolean;
}

export { fingerprintDisplay };

function statusClass(status: number): string {
  if (status >= 200 && status < 300) return 'status-ok';
  if (status >= 300 && status < 400) return 'status-redirect';
  if (status >= 400 && status < 500) return 'status-client';
  return 'status-error';
}

function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (text: string) => {
    void navigator.clipboard
      ?.writeText(text)
      .then(() => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => undefined);
  };
  return [copied, copy];
}

export function ApiRequestWorkspace({ controllerId, tabId, active }: { controllerId: string; tabId: string; active: boolean }) {
  const sessions = useQuery(apiSessionsQuery);
  const row = (sessions.data as ApiSessionMeta[] | undefined)?.find((r) => r.id === controllerId);
  const userCollections = useUserCollections(controllerId);
  const builtin = builtinCollectionFor(row?.vendor, row?.kind);
  const collections = useMemo(() => (builtin ? [builtin, ...userCollections] : userCollections), [builtin, userCollections]);
  const endpoints = useMemo(() => endpointList(collections), [collections]);
  const endpointsKey = JSON.stringify(endpoints);
  const base = endpointBaseDisplay(row);
  const stored = useApiVariables((s) => s.variables[controllerId]);
  const captured = useApiVariables((s) => s.captured[controllerId]);
  const merged = useMemo(() => mergeVariables(stored, captured), [stored, captured]);
  const loginUser = row?.auth?.scheme === 'login_credentials' ? row.auth.username : null;
  const unifi = row?.vendor === 'unifi';
  const hintFor = (name: string) => (unifi || name === 'id' ? VARIABLE_HINTS[name] : undefined);
  const pathVars = useMemo(() => {
    const out: Values = {};
    for (const [k, val] of Object.entries(merged)) if (!isSecretVariableName(k)) out[k] = val;
    if (loginUser !== null) out.username = loginUser;
    return out;
  }, [merged, loginUser]);
  const loginFilled = useMemo(() => (loginUser !== null ? ['username', 'password'] : []), [loginUser]);

  const [method, setMethod] = useState('GET');
  const [path, setPath] = useState('');
  const [headers, setHeaders] = useState<KeyValue[]>([]);
  const [body, setBody] = useState('');
  const [response, setResponse] = useState<Response | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [pendingCert, setPendingCert] = useState<string | null>(null);
  const [trusting, setTrusting] = useState(false);
  const [capture, setCapture] = useState<CaptureRule[]>([]);
  const [revealed, setRevealed] = useState<Set<string>>(() => new Set());
  const [confirming, setConfirming] = useState(false);
  const [history, setHistory] = useState<string | null>(null);
  const [view, setView] = useState<'body' | 'headers'>('body');
  const [selection, setSelection] = useState('');
  const [copied, copy] = useCopied();
  const [historyCopied, copyHistory] = useCopied();
  const pathInput = useRef<HTMLInputElement>(null);
  const cancelWrite = useRef<HTMLButtonElement>(null);
  const sendingRef = useRef(false);
  const fontSize = useInterface((s) => s.preferences.terminalFontSize) ?? 13;
  const fontFamily = useInterface((s) => s.preferences.terminalFontFamily) ?? FALLBACK_FONTS;
  const pending = useInterface((s) => s.pendingApiLoad[tabId]) as ApiRequest | undefined;

  useEffect(() => {
    if (active) pathInput.current?.focus();
  }, [active]);

  useEffect(() => {
    cmd.registerApiSession(controllerId, JSON.parse(endpointsKey)).catch(() => undefined);
  }, [controllerId, endpointsKey]);

  useEffect(() => () => void cmd.closeApiSession(controllerId).catch(() => undefined), [controllerId]);

  useEffect(() => {
    if (!pending) return;
    setMethod(pending.method);
    setPath(pending.path);
    setHeaders((pending.headers ?? []).map((h) => ({ key: h.key, value: h.value })));
    setBody(pending.body ?? '');
    setCapture(pending.capture ?? []);
    setError(null);
    setResponse(null);
    ui().consumeApiLoad(tabId);
    requestAnimationFrame(() => pathInput.current?.focus());
  }, [pending, tabId]);

  const usedDoubles = doublePlaceholders([path, body, ...headers.map((h) => h.value)].join('\n'));
  const pathSingles = singlePlaceholders(path);

  // The path as its field holds it now (see fieldValue).
  const send = async (pathNow = fieldValue(pathInput, path)) => {
    if (sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    setError(null);
    const started = performance.now();
    try {
      const sentHeaders: Array<[string, string]> = headers
        .filter((h) => h.key.trim() !== '')
        .map((h) => [h.key.trim(), substituteVariables(h.value, merged)]);
      const sentPath = substituteVariables(pathNow, pathVars);
      const sentBody = noBody(method) || body.trim() === '' ? null : substituteVariables(body, merged);
      let reply: Reply;
      try {
        reply = (await cmd.apiSendRequest(controllerId, method, sentPath, sentHeaders, sentBody)) as Reply;
      } catch (e) {
        const message = errorText(e);
        if (isCertFailure(message)) {
          let fp: unknown = null;
          try {
            fp = await cmd.apiPendingCert(controllerId);
          } catch {
            fp = null;
          }
          if (typeof fp === 'string' && fp !== '') {
            setPendingCert(fp);
            setResponse(null);
            return;
          }
        }
        setError(message);
        setResponse(null);
        return;
      }
      setResponse({ ...reply, headers: reply.headers ?? [], ms: Math.round(performance.now() - started) });
      const extracted = applyCaptureRules(capture, { body: reply.body ?? '', headers: reply.headers ?? [] });
      if (extracted.length > 0) {
        for (const x of extracted) apiVariables.getState().setCapturedVariable(controllerId, x.into, x.value);
        notifyInfo(`Captured ${extracted.map((x) => `{{${x.into}}}`).join(', ')}`);
        const now = mergeVariables(apiVariables.getState().variables[controllerId], apiVariables.getState().captured[controllerId]);
        for (const x of extracted) {
          const t = headerTemplateFor(collections, x.into);
          if (!t) continue;
          cmd.apiSetSessionAuth(controllerId, t.header, substituteVariables(t.template, now)).catch(() => undefined);
          break;
        }
      }
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const startSend = () => {
    if (sendingRef.current) return;
    const pathNow = fieldValue(pathInput, path);
    if (pathNow !== path) setPath(pathNow);
    const text = [pathNow, noBody(method) ? '' : body, ...headers.map((h) => h.value)].join('\n');
    const blocked = sendBlockedMessage(text, merged, loginFilled);
    if (blocked) {
      setError(blocked);
      return;
    }
    setError(null);
    if (needsConfirmation(method)) setConfirming(true);
    else void send(pathNow);
  };

  const trust = async () => {
    if (!pendingCert) return;
    setTrusting(true);
    try {
      await cmd.apiTrustCert(controllerId, pendingCert);
    } catch (e) {
      setPendingCert(null);
      setError(errorText(e));
      return;
    } finally {
      setTrusting(false);
    }
    setPendingCert(null);
    void send();
  };

  const openHistory = async () => {
    try {
      setHistory(await cmd.apiSessionHistory(controllerId));
    } catch {
      setHistory("(couldn't load session history)");
    }
  };

  const candidates = useMemo(() => {
    const names = new Set<string>([...collectionVariableNames(collections), ...usedDoubles, ...Object.keys(merged).filter((k) => merged[k] !== '')]);
    return [...names]
      .filter((n) => !isSecretVariableName(n) && !loginFilled.includes(n) && !headerTemplateFor(collections, n))
      .sort(compareCodes);
  }, [collections, usedDoubles.join('\n'), merged, loginFilled]);

  const setVar = (name: string, value: string) => {
    if (isSessionOnlyVariable(name, captured)) apiVariables.getState().setCapturedVariable(controllerId, name, value);
    else apiVariables.getState().setVariable(controllerId, name, value);
  };

  const shown = useMemo(() => (response ? prettyBody(response.body) : null), [response]);
  const coloured = useMemo(
    () => (shown && shown.json && shown.text.length <= COLOUR_LIMIT ? highlightJson(shown.text) : null),
    [shown],
  );
  const mono = { fontSize, fontFamily };
  const byteSize = response ? new TextEncoder().encode(response.body).length : 0;

  return (
    <div className="api-workspace" data-testid={`api-workspace-${controllerId}`}>
      <div className="api-request-bar">
        <select
          className="input api-method-select"
          aria-label="HTTP method"
          style={{ color: methodColour(method) }}
          value={method}
          onChange={(e) => setMethod(e.target.value)}
        >
          {METHODS.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
        <div className="api-url-box">
          {base && (
            <span className="api-base mono" title={`Requests go to ${base}/ + your path (host is fixed to the controller)`}>
              {base}
            </span>
          )}
          <input
            ref={pathInput}
            className="input api-path-input"
            aria-label="Request path"
            placeholder={row?.kind === 'site_manager' ? '/v1/sites' : 'sites  (relative to the base above)'}
            spellCheck={false}
            value={path}
            onChange={(e) => setPath(e.target.value)}
            onBlur={(e) => setPath(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                startSend();
              }
            }}
          />
        </div>
        <SaveRequestPopover
          controller={controllerId}
          method={method}
          path={path}
          headers={headers}
          body={noBody(method) || body.trim() === '' ? null : body}
        />
        <button type="button" className="button button--primary" disabled={sending} onClick={startSend}>
          {sending ? 'Sending...' : 'Send'}
        </button>
      </div>

      {(usedDoubles.length > 0 || pathSingles.length > 0) && (
        <div className="api-variables" data-testid="api-variables">
          {usedDoubles.map((name) => {
            const secret = isSecretVariableName(name);
            const sessionOnly = isSessionOnlyVariable(name, captured);
            const hint = hintFor(name);
            return (
              <div key={name} className="api-variable">
                <span className="mono api-variable-name">{`{{${name}}}`}</span>
                {loginFilled.includes(name) ? (
                  <>
                    <span className="api-login-filled mono">{name === 'username' && loginUser !== null ? loginUser : '••••••••'}</span>
                    <span className="badge" title="Filled from this controller's stored credential when the request is sent — the value never leaves the backend">
                      from stored credential
                    </span>
                  </>
                ) : (
                  <>
                    <input
                      className="input input--small"
                      aria-label={`Variable ${name}`}
                      placeholder={hint ?? 'value'}
                      type={secret && !revealed.has(name) ? 'password' : 'text'}
                      autoComplete="off"
                      spellCheck={false}
                      value={merged[name] ?? ''}
                      onChange={(e) => setVar(name, e.target.value)}
                    />
                    {secret && (
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={revealed.has(name) ? `Hide ${name}` : `Show ${name}`}
                        title={revealed.has(name) ? 'Hide' : 'Show'}
                        onClick={() =>
                          setRevealed((s) => {
                            const n = new Set(s);
                            if (n.has(name)) n.delete(name);
                            else n.add(name);
                            return n;
                          })
                        }
                      >
                        {revealed.has(name) ? <EyeOff size={12} /> : <Eye size={12} />}
                      </button>
                    )}
                    {sessionOnly && (
                      <span
                        className="badge"
                        title={
                          secret
                            ? 'A credential — held in memory for this session only, never saved to disk'
                            : 'Captured this session from a response — held in memory, not saved to disk'
                        }
                      >
                        session
                      </span>
                    )}
                    {hint && <span className="text-muted text-xs api-hint">from {hint}</span>}
                  </>
                )}
              </div>
            );
          })}
          {pathSingles.length > 0 && (
            <p className="text-xs">
              Fill inline in the path: {pathSingles.map((n) => `{${n}} — ${hintFor(n) ?? 'an id'}`).join('  ·  ')}
            </p>
          )}
          {usedDoubles.length > 0 && (
            <p className="text-xs text-muted">
              Tip: send a listing{unifi ? ' (e.g. List hosts)' : ''}, then highlight an id in the response and right-click → <em>Set selection as variable</em>.
            </p>
          )}
        </div>
      )}

      <div className="api-request-pane">
        <div className="api-section-head">
          <span>Headers</span>
          <button type="button" className="button button--ghost button--small" onClick={() => setHeaders((h) => [...h, { key: '', value: '' }])}>
            + Add
          </button>
        </div>
        {headers.length === 0 ? (
          <p className="text-xs text-muted">
            No custom headers. {injectedAuth(row?.auth)}
          </p>
        ) : (
          headers.map((h, i) => (
            <div key={i} className="api-header-row">
              <input
                className="input input--small"
                placeholder="Header"
                value={h.key}
                onChange={(e) => setHeaders((all) => all.map((x, j) => (j === i ? { ...x, key: e.target.value } : x)))}
              />
              <input
                className="input input--small"
                placeholder="Value"
                value={h.value}
                onChange={(e) => setHeaders((all) => all.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))}
              />
              <button type="button" className="icon-button" aria-label="Remove header" onClick={() => setHeaders((all) => all.filter((_, j) => j !== i))}>
                ×
              </button>
            </div>
          ))
        )}
        {!noBody(method) && (
          <>
            <div className="api-section-head">
              <span>Body</span>
            </div>
            <textarea
              className="input api-body-input mono"
              aria-label="Body"
              placeholder='{ "key": "value" }'
              spellCheck={false}
              value={body}
              onChange={(e) => setBody(e.target.value)}
            />
          </>
        )}
      </div>

      <div className="api-response">
        <div className="api-response-strip">
          <button
            type="button"
            className="button button--ghost button--small"
            onClick={() => (history === null ? void openHistory() : setHistory(null))}
          >
            {history === null ? 'Session history' : '← Back to response'}
          </button>
          {history !== null && (
            <>
              <span className="text-xs text-muted">the full request/response log the agent reads</span>
              <button type="button" className="button button--small" title="Copy session history" aria-label="Copy session history" onClick={() => copyHistory(history)}>
                {historyCopied ? 'Copied' : 'Copy'}
              </button>
            </>
          )}
          {history === null && response && (
            <>
              <span className="text-xs">
                Status: <span className={statusClass(response.status)}>{response.status}</span>
              </span>
              <span className="text-xs">Time: {response.ms} ms</span>
              <span className="text-xs">Size: {byteSize} B</span>
              {response.truncated && <span className="text-xs status-client">truncated (8 MiB cap)</span>}
              <div className="api-view-switch" role="group">
                <button type="button" className={`button button--small${view === 'body' ? ' is-active' : ''}`} aria-pressed={view === 'body'} onClick={() => setView('body')}>
                  Body
                </button>
                <button type="button" className={`button button--small${view === 'headers' ? ' is-active' : ''}`} aria-pressed={view === 'headers'} onClick={() => setView('headers')}>
                  Headers{response.headers.length > 0 ? ` (${response.headers.length})` : ''}
                </button>
              </div>
              <button
                type="button"
                className="button button--small"
                title={view === 'headers' ? 'Copy response headers' : 'Copy response body'}
                aria-label={view === 'headers' ? 'Copy response headers' : 'Copy response body'}
                onClick={() => copy(view === 'headers' ? response.headers.map(([n, v]) => `${n}: ${v}`).join('\n') : (shown?.text ?? ''))}
              >
                {copied ? 'Copied' : 'Copy'}
              </button>
            </>
          )}
        </div>
        <div className="api-response-content">
          {history !== null ? (
            <pre className="api-pre" style={mono} data-testid="api-history">
              {history || '(no history yet — send a request, or ask the agent to investigate)'}
            </pre>
          ) : error ? (
            <pre className="error-box error-box--failure" role="alert">
              {error}
            </pre>
          ) : response && view === 'headers' ? (
            <div className="api-header-list" style={mono}>
              {response.headers.length === 0
                ? '(no response headers)'
                : response.headers.map(([n, v], i) => (
                    <div key={i}>
                      <span className="json-key">{n}</span>: {v}
                    </div>
                  ))}
            </div>
          ) : response && shown ? (
            <ContextMenu.Root onOpenChange={(o) => o && setSelection((window.getSelection()?.toString() ?? '').trim())}>
              <ContextMenu.Trigger asChild>
                <pre className="api-pre" style={mono} data-testid="api-response-body">
                  {coloured ?? shown.text}
                </pre>
              </ContextMenu.Trigger>
              <ContextMenu.Portal>
                <ContextMenu.Content className="menu">
                  {selection ? (
                    <>
                      <ContextMenu.Item className="menu-item" onSelect={() => void navigator.clipboard?.writeText(selection).catch(() => undefined)}>
                        Copy selection
                      </ContextMenu.Item>
                      <ContextMenu.Separator className="menu-separator" />
                      <ContextMenu.Sub>
                        <ContextMenu.SubTrigger className="menu-item">Set selection as variable</ContextMenu.SubTrigger>
                        <ContextMenu.Portal>
                          <ContextMenu.SubContent className="menu api-candidates">
                            {candidates.map((n) => (
                              <ContextMenu.Item
                                key={n}
                                className="menu-item mono"
                                onSelect={() => {
                                  setVar(n, selection);
                                  const cut = selection.length > 40 ? `${selection.slice(0, 40)}…` : selection;
                                  notifyInfo(`Set {{${n}}} = ${cut}`);
                                }}
                              >
                                {`{{${n}}}`}
                              </ContextMenu.Item>
                            ))}
                          </ContextMenu.SubContent>
                        </ContextMenu.Portal>
                      </ContextMenu.Sub>
                    </>
                  ) : (
                    <ContextMenu.Item className="menu-item" disabled>
                      Highlight a value first, then right-click
                    </ContextMenu.Item>
                  )}
                </ContextMenu.Content>
              </ContextMenu.Portal>
            </ContextMenu.Root>
          ) : (
            <div className="empty-panel">
              <p>Pick an endpoint under this controller in the sidebar, or enter a path.</p>
              <p className="text-muted">The AI agent can investigate this controller read-only from the chat panel.</p>
            </div>
          )}
        </div>
      </div>

      <Modal
        open={confirming}
        role="alertdialog"
        testId="api-write-confirmation"
        onDismiss={() => setConfirming(false)}
        initialFocus={() => cancelWrite.current}
        returnFocus={() => pathInput.current}
      >
        <ModalTitle className="dialog-title">
          Send a <span style={{ color: methodColour(method) }}>{method}</span> to your live controller?
        </ModalTitle>
        <ModalDescription className="dialog-text">
          This is a write to <span className="mono">{base || 'the controller'}</span>. It changes real state (the AI agent can never do this — investigate-only). Continue?
        </ModalDescription>
        <div className="dialog-buttons">
          <button ref={cancelWrite} type="button" className="button" onClick={() => setConfirming(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="button button--destructive"
            onClick={() => {
              setConfirming(false);
              void send();
            }}
          >
            Send {method}
          </button>
        </div>
      </Modal>

      <UntrustedCertificateDialog
        fingerprint={pendingCert}
        subject={base}
        trusting={trusting}
        onCancel={() => setPendingCert(null)}
        onTrust={() => void trust()}
        returnFocus={() => pathInput.current}
      />
    </div>
  );
}
