// The two approval dialogs of the active chat. Neither can be dismissed: only an
// answer, or the core withdrawing the request, closes them.
import * as Dialog from '@radix-ui/react-dialog';
import { Globe, ShieldCheck, TriangleAlert } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { errorText } from '../bridge/errors';
import * as cmd from '../ipc/commands';
import { labelOfSession, ui, useInterface } from '../store';
import { Modal } from '../lib/Modal';

export interface CommandRequest {
  request_id: string;
  chat_id: string;
  session_id: string;
  command: string;
  gate_decision: string;
  unrestricted: boolean;
  warning?: string | null;
  allow_auto_approve: boolean;
}

export interface ApiCallRequest {
  request_id: string;
  chat_id: string;
  session_id: string;
  path: string;
  gate_decision: string;
}

export type Verdict = { kind: 'approve' } | { kind: 'deny' } | { kind: 'always_allow_regex'; regex: string };

export const settledElsewhere = (message: string) =>
  message.includes('responder consumed') || message.includes('no pending approval');

// Sends a verdict; resolves to the error text to show, or null when the request is
// settled (answered, or already gone in the core) and cleared from the store.
export async function settle(
  req: { request_id: string; chat_id: string },
  verdict: Verdict,
  clear: (chatId: string) => void,
): Promise<string | null> {
  try {
    await cmd.respondProposeCommand({ request_id: req.request_id, verdict });
  } catch (e) {
    const message = errorText(e);
    if (!settledElsewhere(message)) return message;
  }
  clear(req.chat_id);
  return null;
}

// The regular expression must at least compile here; the core checks it again.
export function patternError(pattern: string): string | null {
  try {
    new RegExp(pattern);
    return null;
  } catch (e) {
    return errorText(e);
  }
}

// The rule that admits this command and nothing else: anchored at both ends,
// every character a pattern would read specially escaped.
export function exactRule(command: string): string {
  return `^${command.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
}

// Characters a reader cannot see or would take for a line break or a plain
// space, shown by their code instead (the gate refuses such commands; this is
// the second line of defence).
const hidden = /[\u0000-\u001f\u007f-\u00a0\u00ad\u061c\u115f\u1160\u1680\u180e\u2000-\u200f\u2028-\u202f\u205f-\u206f\u3000\u3164\ufe00-\ufe0f\ufeff]/g;
export function visibleCommand(command: string): string {
  return command.replace(hidden, (c) => `⟨U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

// What a remembered rule would let through, in words.
export function describeRule(pattern: string, command: string): string {
  if (pattern === exactRule(command)) return 'This rule admits exactly this command and nothing else.';
  let matches = false;
  try {
    matches = new RegExp(pattern).test(command);
  } catch {
    return '';
  }
  const anchored = pattern.startsWith('^') && pattern.endsWith('$') && !pattern.endsWith('\\$');
  const reach = anchored
    ? 'This rule admits every command of this session that it matches from start to end'
    : 'This rule admits every command of this session that contains a match anywhere — longer commands included';
  return `${reach}, without asking you, as long as the policy gate allows it.${
    matches ? '' : ' It does not match the command above.'
  }`;
}

// Both dialogs of a chat can be open at once, so neither hides the other from
// assistive technology; the shared overlay below blocks the page instead, and
// Escape or clicks outside do nothing. Each opens on Deny.
function ApprovalModal({
  testId,
  second,
  deny,
  children,
}: {
  testId: string;
  second?: boolean;
  deny: RefObject<HTMLButtonElement | null>;
  children: ReactNode;
}) {
  return (
    <Modal
      open
      shared
      testId={testId}
      className={`dialog${second ? ' dialog--second' : ''}`}
      initialFocus={() => deny.current}
    >
      {children}
    </Modal>
  );
}

function SessionLabel({ sessionId }: { sessionId: string }) {
  const sessions = useInterface((s) => s.sessions);
  const { label, resolved } = labelOfSession(sessions, sessionId);
  return (
    <span className={resolved ? undefined : 'mono'} title={sessionId}>
      {label}
    </span>
  );
}

const clearCommand = (chatId: string) => ui().setChatPendingApproval(chatId, null);
const clearApiCall = (chatId: string) => ui().setChatPendingApiCall(chatId, null);

export function CommandApprovalDialog() {
  const req = useInterface((s) =>
    s.activeChatId ? ((s.pendingApprovalByChat[s.activeChatId] as CommandRequest | undefined) ?? null) : null,
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pattern, setPattern] = useState(req ? exactRule(req.command) : '');
  const [patternErr, setPatternErr] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const denyRef = useRef<HTMLButtonElement>(null);
  const id = req?.request_id;
  const command = req?.command ?? '';
  useEffect(() => {
    setBusy(false);
    setError(null);
    setPattern(exactRule(command));
    setPatternErr(null);
    setExpanded(false);
  }, [id, command]);
  if (!req) return null;

  const answer = async (verdict: Verdict) => {
    setBusy(true);
    setError(null);
    const failure = await settle(req, verdict, clearCommand);
    setBusy(false);
    if (failure !== null) setError(failure);
  };
  const autoApprove = async () => {
    const local = patternError(pattern);
    if (local !== null) {
      setPatternErr(local);
      return;
    }
    setError(null);
    setPatternErr(null);
    setBusy(true);
    const failure = await settle(req, { kind: 'always_allow_regex', regex: pattern }, clearCommand);
    setBusy(false);
    if (failure !== null) setPatternErr(failure);
  };

  return (
    <ApprovalModal testId="command-approval" deny={denyRef}>
      <Dialog.Title className="dialog-title approval-title">
        {req.unrestricted ? (
          <TriangleAlert size={16} className="text-amber" />
        ) : (
          <ShieldCheck size={16} className="text-green" />
        )}
        Approve command?
      </Dialog.Title>
      <Dialog.Description className="dialog-text">
        {req.unrestricted
          ? 'The agent wants to run a command in an open session. This device has no policy gate — verify the command yourself before approving.'
          : 'The agent wants to run a command in an open session. The per-vendor policy gate already said yes; this is the second-of-two checks. Read the command before approving.'}
      </Dialog.Description>
      {req.unrestricted && req.warning && (
        <div className="approval-warning" role="alert">
          {req.warning}
        </div>
      )}
      <div className="approval-details">
        <div>
          Session: <SessionLabel sessionId={req.session_id} />
        </div>
        <div>
          Gate: <span className="mono">{req.gate_decision}</span>
        </div>
        <pre className="approval-command mono" data-testid="approval-command">
          {visibleCommand(req.command)}
        </pre>
      </div>
      {req.allow_auto_approve && (
        <div className="approval-auto">
          <button type="button" className="link-button" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
            Auto-approve matching commands? Expand here
          </button>
          {expanded && (
            <div className="field">
              <label className="field-label" htmlFor="propose-command-regex-input">
                Auto-approve commands matching
              </label>
              <input
                id="propose-command-regex-input"
                className="input mono"
                placeholder={exactRule(req.command)}
                autoComplete="off"
                spellCheck={false}
                value={pattern}
                onChange={(e) => {
                  setPattern(e.target.value);
                  setPatternErr(null);
                }}
              />
              <p className="field-help" data-testid="approval-rule-scope">
                {describeRule(pattern, req.command)}
              </p>
              <p className="field-help">
                For the rest of this chat — the policy gate still runs every time and refuses chained commands whatever
                a rule says. The allowlist clears when this chat closes.
              </p>
              {patternErr !== null && (
                <p className="field-error" role="alert">
                  {patternErr}
                </p>
              )}
              <button
                type="button"
                className="button"
                disabled={busy || pattern.trim() === ''}
                onClick={() => void autoApprove()}
              >
                Auto-approve matching
              </button>
            </div>
          )}
        </div>
      )}
      {error !== null && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
      <div className="dialog-buttons">
        <button
          ref={denyRef}
          type="button"
          className="button"
          disabled={busy}
          onClick={() => void answer({ kind: 'deny' })}
        >
          Deny
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={busy}
          onClick={() => void answer({ kind: 'approve' })}
        >
          Approve
        </button>
      </div>
    </ApprovalModal>
  );
}

export function ApiCallApprovalDialog({ second }: { second?: boolean }) {
  const req = useInterface((s) =>
    s.activeChatId ? ((s.pendingApiCallByChat[s.activeChatId] as ApiCallRequest | undefined) ?? null) : null,
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [autoGets, setAutoGets] = useState(false);
  const denyRef = useRef<HTMLButtonElement>(null);
  const id = req?.request_id;
  useEffect(() => {
    setBusy(false);
    setError(null);
    setAutoGets(false);
  }, [id]);
  if (!req) return null;

  const approve = async () => {
    setBusy(true);
    setError(null);
    if (autoGets) {
      try {
        await cmd.chatSetAutoApproveGets(req.chat_id, true);
        ui().setChatAutoApproveGets(req.chat_id, true);
      } catch (e) {
        setBusy(false);
        setError(errorText(e));
        return;
      }
    }
    const failure = await settle(req, { kind: 'approve' }, clearApiCall);
    setBusy(false);
    if (failure !== null) setError(failure);
  };
  const deny = async () => {
    setBusy(true);
    setError(null);
    const failure = await settle(req, { kind: 'deny' }, clearApiCall);
    setBusy(false);
    if (failure !== null) setError(failure);
  };

  return (
    <ApprovalModal testId="api-call-approval" second={second} deny={denyRef}>
      <Dialog.Title className="dialog-title approval-title">
        <Globe size={16} className="text-green" />
        Approve API request?
      </Dialog.Title>
      <Dialog.Description className="dialog-text">
        The agent wants to send a read-only <span className="mono">GET</span> to a controller. It cannot change anything
        — GET-only, host-pinned, path-confined — and this is the second-of-two checks. Read the path before approving.
      </Dialog.Description>
      <div className="approval-details">
        <div>
          Controller: <SessionLabel sessionId={req.session_id} />
        </div>
        <div>
          Method: <span className="mono text-green">GET</span>
        </div>
        <pre className="approval-command mono">{req.path}</pre>
      </div>
      <label className="approval-check">
        <input type="checkbox" checked={autoGets} onChange={(e) => setAutoGets(e.target.checked)} />
        Auto-approve read-only GETs for the rest of this chat — the agent won't ask again for GET requests. It still
        can't write or reach any other host, and the gate runs on every call.
      </label>
      {error !== null && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
      <div className="dialog-buttons">
        <button ref={denyRef} type="button" className="button" disabled={busy} onClick={() => void deny()}>
          Deny
        </button>
        <button type="button" className="button button--primary" disabled={busy} onClick={() => void approve()}>
          Approve
        </button>
      </div>
    </ApprovalModal>
  );
}

export default function ApprovalDialogs() {
  const both = useInterface(
    (s) =>
      s.activeChatId !== null && s.activeChatId in s.pendingApprovalByChat && s.activeChatId in s.pendingApiCallByChat,
  );
  return (
    <>
      <div className="dialog-overlay" data-testid="approval-overlay" />
      <CommandApprovalDialog />
      <ApiCallApprovalDialog second={both} />
    </>
  );
}
