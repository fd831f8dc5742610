import { KeyRound, TriangleAlert } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import * as cmd from '../ipc/commands';
import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { useEvent } from '../ipc/useEvent';
import { notifyFailure, notifyInfo } from '../notify/toast';
import { ui } from '../store';
import { transferStore } from '../session/transfers';
import { ExportScrollbackDialog } from './ExportScrollbackDialog';
import { activeWork, quitText } from './quit';
import './terminal.css';

const ignore = () => {};

interface HostKeyRequest {
  host: string;
  port: number;
  fingerprint: string;
  algorithm: string;
  previous_fingerprint?: string | null;
}

// Requests of one kind that arrive while one is shown wait their turn, so every
// question gets exactly one answer and no connection is left waiting.
function useQueue<T>(event: string) {
  const [queue, setQueue] = useState<T[]>([]);
  useEvent<T>(event, (p) => {
    if (p && typeof p === 'object') setQueue((q) => [...q, p]);
  });
  return { head: queue[0] ?? null, drop: () => setQueue((q) => q.slice(1)) };
}

export function HostKeyDialog() {
  const { head, drop } = useQueue<HostKeyRequest>('host-key:confirm');
  const [verified, setVerified] = useState(false);
  const [busy, setBusy] = useState(false);
  const safe = useRef<HTMLButtonElement>(null);
  useEffect(() => setVerified(false), [head]);
  if (!head) return null;
  const changed = head.previous_fingerprint != null;
  const answer = async (trust: boolean) => {
    setBusy(true);
    // The fingerprint shown goes back with the answer: the core refuses an
    // answer whose key differs from the one it asked about.
    await cmd.verifyHostKey({ host: head.host, port: head.port, trust, fingerprint: head.fingerprint }).catch(ignore);
    setBusy(false);
    setVerified(false);
    drop();
  };
  return (
    <Modal open role="alertdialog" testId="host-key-dialog" initialFocus={() => safe.current}>
      <ModalTitle className="dialog-title">
        <KeyRound size={18} color={changed ? '#dc2626' : '#d97706'} aria-hidden />{' '}
        {changed ? 'Warning: host key changed!' : 'Verify host key'}
      </ModalTitle>
      <ModalDescription className="dialog-text">
        {changed
          ? 'This device presented a different SSH host key than the one Corvane pinned when you first connected. Review carefully! A key changes legitimately when a device is re-imaged, replaced, or re-keys during an upgrade — but it can also mean the connection is being intercepted. Verify the new fingerprint with whoever manages the device before replacing the pin.'
          : "Corvane hasn't connected to this host before. Confirm the SSH host-key fingerprint with someone who manages the device, then click Trust to record it. Corvane will warn loudly if this host's key ever changes."}
      </ModalDescription>
      <div className="prompt-box">
        <div>
          Host: {head.host}:{head.port}
        </div>
        <div>Algorithm: {head.algorithm}</div>
        {changed ? (
          <>
            <div className="dim">Pinned fingerprint: {head.previous_fingerprint}</div>
            <div data-testid="host-key-fingerprint">New fingerprint: {head.fingerprint}</div>
          </>
        ) : (
          <div data-testid="host-key-fingerprint">Fingerprint: {head.fingerprint}</div>
        )}
      </div>
      {changed && (
        <label className="checkbox-row">
          <input type="checkbox" checked={verified} disabled={busy} onChange={(e) => setVerified(e.target.checked)} />
          I&apos;ve verified this key change is legitimate — I checked the new fingerprint on the device itself or with
          whoever re-keyed it.
        </label>
      )}
      <div className="dialog-buttons">
        <button ref={safe} type="button" className="button" disabled={busy} onClick={() => void answer(false)}>
          {changed ? 'Don’t connect' : 'Cancel'}
        </button>
        <button
          type="button"
          className={changed ? 'button button--destructive' : 'button button--primary'}
          disabled={busy || (changed && !verified)}
          onClick={() => void answer(true)}
        >
          {changed ? 'Replace & connect' : 'Trust'}
        </button>
      </div>
    </Modal>
  );
}

interface KbiRequest {
  host: string;
  port: number;
  username: string;
  name: string;
  instruction: string;
  prompts: Array<{ text: string; echo: boolean }>;
}

export function KeyboardInteractiveDialog() {
  const { head, drop } = useQueue<KbiRequest>('auth:kbi:request');
  const [answers, setAnswers] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setAnswers((head?.prompts ?? []).map(() => ''));
    setBusy(false);
  }, [head]);
  if (!head) return null;
  const prompts = Array.isArray(head.prompts) ? head.prompts : [];
  const submit = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await cmd.submitKbiAnswers({ host: head.host, port: head.port, answers: prompts.map((_, i) => answers[i] ?? '') });
    } catch (e) {
      notifyFailure('Authentication failed', e);
    }
    setAnswers([]);
    drop();
  };
  const cancel = () => {
    drop();
    cmd.cancelKbi({ host: head.host, port: head.port }).catch(ignore);
  };
  return (
    <Modal
      open
      testId="kbi-dialog"
      onDismiss={() => !busy && cancel()}
      escapeOnly
      initialFocus={() => first.current}
    >
      <ModalTitle className="dialog-title">
        <KeyRound size={18} aria-hidden /> Sign in to {head.host}
      </ModalTitle>
      <ModalDescription className="dialog-text">
        <span className="mono">
          {head.username}@{head.host}:{head.port}
        </span>{' '}
        is asking for credentials. Corvane does not store what you type here — it is used once for this connection.
      </ModalDescription>
      {(head.name || head.instruction) && (
        <div className="prompt-box">
          <div className="text-muted">Message from the server</div>
          {head.name && <div style={{ whiteSpace: 'pre-wrap', fontWeight: 600 }}>{head.name}</div>}
          {head.instruction && (
            <div className="text-muted" style={{ whiteSpace: 'pre-wrap' }}>
              {head.instruction}
            </div>
          )}
        </div>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {prompts.map((p, i) => (
          <label key={i} className="prompt-field">
            <span>“{p.text}”</span>
            <input
              ref={i === 0 ? first : undefined}
              className="input"
              type={p.echo ? 'text' : 'password'}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              disabled={busy}
              value={answers[i] ?? ''}
              onChange={(e) => setAnswers((a) => Object.assign([...a], { [i]: e.target.value }))}
            />
          </label>
        ))}
        <div className="dialog-buttons">
          <button type="button" className="button" disabled={busy} onClick={cancel}>
            Cancel
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>
            {busy ? 'Signing in…' : 'Sign in'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

interface WeakCryptoRequest {
  host: string;
  port: number;
  device_id: string;
  kind: string;
  offered: string[];
}

export function WeakCryptoDialog() {
  const { head, drop } = useQueue<WeakCryptoRequest>('weak-crypto:confirm');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const safe = useRef<HTMLButtonElement>(null);
  useEffect(() => setRemember(false), [head]);
  if (!head) return null;
  const offered = Array.isArray(head.offered) ? head.offered : [];
  const answer = async (accept: boolean) => {
    setBusy(true);
    const rem = accept && remember;
    try {
      await cmd.weakCryptoDecision({ host: head.host, port: head.port, accept, remember: rem });
      if (rem) {
        notifyInfo('Weak crypto remembered for this device', {
          description: `${head.host}:${head.port} will skip the prompt on future connects.`,
        });
      }
    } catch {
      // The dialog closes either way; the connect reports its own failure.
    }
    setBusy(false);
    setRemember(false);
    drop();
  };
  return (
    <Modal open role="alertdialog" testId="weak-crypto-dialog" initialFocus={() => safe.current}>
      <ModalTitle className="dialog-title">
        <TriangleAlert size={18} color="#d97706" aria-hidden /> Weak crypto required
      </ModalTitle>
      <ModalDescription className="dialog-text">
        The server below requires SSH algorithms Corvane considers weak — or it closed the handshake before agreeing
        on modern ones (common on legacy switches). Connecting means negotiating with SHA-1, CBC ciphers, or ssh-rsa
        signatures, which a sufficiently capable attacker on the network path could exploit. Continue only if you
        trust the path between your machine and this device.
      </ModalDescription>
      <div className="prompt-box">
        <div>
          Host: {head.host}:{head.port}
        </div>
        <div>Slot: {head.kind}</div>
        <div>
          Offered:{' '}
          {offered.length > 0 ? offered.join(', ') : '(server closed the handshake before advertising its algorithms)'}
        </div>
      </div>
      <label className="checkbox-row">
        <input type="checkbox" checked={remember} disabled={busy} onChange={(e) => setRemember(e.target.checked)} />
        Remember for this device. Future connects to {head.host}:{head.port} will skip this prompt and negotiate weak
        crypto directly.
      </label>
      <div className="dialog-buttons">
        <button ref={safe} type="button" className="button" disabled={busy} onClick={() => void answer(false)}>
          Cancel
        </button>
        <button type="button" className="button button--destructive" disabled={busy} onClick={() => void answer(true)}>
          Connect anyway
        </button>
      </div>
    </Modal>
  );
}

export function QuitConfirmDialog() {
  const [work, setWork] = useState<string[] | null>(null);
  const keepWorking = useRef<HTMLButtonElement>(null);
  useEvent('app:confirm-quit', () => {
    const open = activeWork(ui().sessions, transferStore.getState());
    if (open.length === 0) cmd.confirmQuit().catch(ignore);
    else setWork(open);
  });
  const quit = () => {
    setWork(null);
    cmd.confirmQuit().catch(ignore);
  };
  return (
    <Modal
      open={work !== null}
      role="alertdialog"
      testId="quit-dialog"
      onDismiss={() => setWork(null)}
      initialFocus={() => keepWorking.current}
    >
      <ModalTitle className="dialog-title">Quit Corvane?</ModalTitle>
      <ModalDescription className="dialog-text">{quitText(work?.length ?? 0)}</ModalDescription>
      <ul className="quit-list" aria-label="Open work">
        {(work ?? []).map((label, i) => (
          <li key={i} className="mono">
            {label}
          </li>
        ))}
      </ul>
      <div className="dialog-buttons">
        <button ref={keepWorking} type="button" className="button" onClick={() => setWork(null)}>
          Keep working
        </button>
        <button type="button" className="button button--destructive" onClick={quit}>
          Quit anyway
        </button>
      </div>
    </Modal>
  );
}

// The connection and quit dialogs (and the export dialog the tab menu opens) live
// at the root for the whole life of the window.
export function ConnectionPrompts() {
  return (
    <>
      <HostKeyDialog />
      <KeyboardInteractiveDialog />
      <WeakCryptoDialog />
      <QuitConfirmDialog />
      <ExportScrollbackDialog />
    </>
  );
}
