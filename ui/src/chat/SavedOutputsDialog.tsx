// "Captures and diff": run a command (or a list of them) on an open session, keep
// the output as a capture, and compare two captures line by line. The core does
// the capturing, storing and diffing; this dialog only drives it. Mounted once
// opened and kept, so its inputs and last diff stay between openings.
import { useQuery } from '@tanstack/react-query';
import { X } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import * as cmd from '../ipc/commands';
import { capturesDirQuery, capturesQuery, queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { Modal, ModalClose, ModalDescription, ModalTitle } from '../lib/Modal';
import { notifyFailedWith, notifySuccess } from '../notify/toast';
import { isTerminal, tabLabels, ui, useInterface } from '../store';
import { loadCollections, newCollection, saveCollections, type CommandCollection } from './collections';
import './chat.css';

export interface CaptureRow {
  id: string;
  device_id: string;
  command: string;
  captured_at: string;
}

interface DiffResult {
  lines: Array<{ op: 'equal' | 'insert' | 'delete'; text: string }>;
  added: number;
  removed: number;
}

export const captureText = (c: CaptureRow) => `${c.device_id} · ${c.command} · ${c.captured_at}`;
const refetchCaptures = () => queryClient.invalidateQueries({ queryKey: queryKeys.captures });

export default function SavedOutputsDialog() {
  const open = useInterface((s) => s.capturesDialogOpen);
  const preselect = useInterface((s) => s.capturesPreselectSessionId);
  const sessions = useInterface((s) => s.sessions);
  const terminals = useMemo(() => sessions.filter((r) => isTerminal(r) && !r.ended), [sessions]);
  const labels = useMemo(() => tabLabels(sessions), [sessions]);

  const [sessionId, setSessionId] = useState('');
  const [command, setCommand] = useState('show running-config');
  const [capturing, setCapturing] = useState(false);
  const [a, setA] = useState('');
  const [b, setB] = useState('');
  const [diff, setDiff] = useState<DiffResult | null>(null);
  const [comparing, setComparing] = useState(false);
  const [collections, setCollections] = useState<CommandCollection[]>(() => loadCollections());
  const [newName, setNewName] = useState('');
  const [newCommands, setNewCommands] = useState('');
  const [running, setRunning] = useState<string | null>(null);

  useEffect(() => {
    if (!open || preselect === null) return;
    if (terminals.some((r) => r.sessionId === preselect)) setSessionId(preselect);
    ui().consumeCapturesPreselect();
  }, [open, preselect, terminals]);

  const captures = useQuery(capturesQuery(open));
  const dir = useQuery(capturesDirQuery(open));
  const rows = (Array.isArray(captures.data) ? captures.data : []) as CaptureRow[];

  const storeCollections = (next: CommandCollection[]) => {
    setCollections(next);
    saveCollections(next);
  };

  const capture = async () => {
    if (command.trim() === '' || !sessionId) return;
    setCapturing(true);
    try {
      const row = (await cmd.captureCommand(sessionId, command.trim())) as CaptureRow;
      notifySuccess(`Captured "${row.command}" from ${row.device_id}`);
      void refetchCaptures();
    } catch (e) {
      notifyFailedWith('Capture failed', e);
    } finally {
      setCapturing(false);
    }
  };
  const run = async (c: CommandCollection) => {
    setRunning(c.id);
    try {
      const made = (await cmd.runCollection(sessionId, c.commands)) as unknown[];
      const n = Array.isArray(made) ? made.length : 0;
      notifySuccess(`Ran "${c.name}" — ${n} ${n === 1 ? 'capture' : 'captures'}`);
      void refetchCaptures();
    } catch (e) {
      notifyFailedWith('Run failed', e);
    } finally {
      setRunning(null);
    }
  };
  const remove = async (row: CaptureRow) => {
    await cmd.deleteCapture(row.id).catch(() => {});
    if (a === row.id) setA('');
    if (b === row.id) setB('');
    void refetchCaptures();
  };
  const compare = async () => {
    setComparing(true);
    try {
      setDiff((await cmd.diffCaptures(a, b)) as DiffResult);
    } catch (e) {
      notifyFailedWith('Compare failed', e);
    } finally {
      setComparing(false);
    }
  };

  const picker = (label: string, value: string, set: (v: string) => void) => (
    <label className="captures-pick">
      <span>{label}</span>
      <select className="input" aria-label={label} value={value} onChange={(e) => set(e.target.value)}>
        <option value="">Pick a capture</option>
        {rows.map((r) => (
          <option key={r.id} value={r.id}>
            {captureText(r)}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <Modal open={open} onDismiss={() => ui().closeCaptures()} className="dialog dialog--wide captures" testId="captures-dialog">
      <ModalTitle className="dialog-title">Captures and diff</ModalTitle>
      <ModalDescription className="dialog-text">
        Capture a command output, then compare two captures — across time or between devices. Output is redacted
        before being saved.
      </ModalDescription>
      <ModalClose asChild>
        <button type="button" className="icon-button dialog-close" aria-label="Close">
          <X size={14} />
        </button>
      </ModalClose>

      <div className="captures-row">
        <label className="captures-pick">
          <span>Session</span>
          <select
            className="input"
            aria-label="Session"
            value={sessionId}
            onChange={(e) => setSessionId(e.target.value)}
          >
            <option value="">Pick a session</option>
            {terminals.map((r) => (
              <option key={r.sessionId} value={r.sessionId}>
                {labels.get(r.sessionId)}
              </option>
            ))}
          </select>
        </label>
        <label className="captures-pick">
          <span>Command</span>
          <input
            className="input mono"
            aria-label="Command"
            spellCheck={false}
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
        </label>
        <button
          type="button"
          className="button button--primary"
          disabled={!sessionId || capturing}
          onClick={() => void capture()}
        >
          {capturing ? 'Capturing…' : 'Capture'}
        </button>
      </div>

      <div className="captures-box">
        <div className="font-medium text-sm">Collections — run multiple commands to capture, one per line</div>
        {collections.map((c) => (
          <div key={c.id} className="captures-line">
            <span title={c.commands.join('\n')}>
              {c.name} ({c.commands.length})
            </span>
            <button
              type="button"
              className="button"
              disabled={!sessionId || running !== null}
              onClick={() => void run(c)}
            >
              {running === c.id ? 'Running…' : 'Run'}
            </button>
            <button
              type="button"
              className="link-button"
              aria-label={`Delete collection ${c.name}`}
              onClick={() => storeCollections(collections.filter((x) => x.id !== c.id))}
            >
              Delete
            </button>
          </div>
        ))}
        <div className="captures-line">
          <input
            className="input"
            placeholder="New collection name"
            aria-label="New collection name"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
          />
          <textarea
            className="input mono"
            rows={2}
            placeholder="One command per line"
            aria-label="Collection commands"
            value={newCommands}
            onChange={(e) => setNewCommands(e.target.value)}
          />
          <button
            type="button"
            className="button"
            disabled={newName.trim() === '' || newCommands.trim() === ''}
            onClick={() => {
              const c = newCollection(newName, newCommands);
              if (!c) return;
              storeCollections([...collections, c]);
              setNewName('');
              setNewCommands('');
            }}
          >
            Save
          </button>
        </div>
      </div>

      <div className="captures-list" data-testid="captures-list">
        {rows.length === 0 ? (
          <p className="text-muted text-sm">No captures yet.</p>
        ) : (
          rows.map((r) => (
            <div key={r.id} className="captures-line">
              <span className="mono captures-text" title={captureText(r)}>
                {captureText(r)}
              </span>
              <button
                type="button"
                className="link-button"
                aria-label={`Delete capture from ${r.device_id}`}
                onClick={() => void remove(r)}
              >
                Delete
              </button>
            </div>
          ))
        )}
      </div>

      <div className="captures-row">
        {picker('Old (A)', a, setA)}
        {picker('New (B)', b, setB)}
        <button
          type="button"
          className="button button--primary"
          disabled={!a || !b || a === b || comparing}
          onClick={() => void compare()}
        >
          {comparing ? 'Comparing…' : 'Compare'}
        </button>
      </div>

      {diff && (
        <div data-testid="diff-view">
          <div className="text-sm">
            <span className="diff-added">+{diff.added}</span> <span className="diff-removed">-{diff.removed}</span>
            {diff.added === 0 && diff.removed === 0 && ' identical'}
          </div>
          <div className="diff-box mono">
            {diff.lines.map((l, i) => (
              <div key={i} className={`diff-line diff-line--${l.op}`}>
                {l.op === 'insert' ? '+' : l.op === 'delete' ? '-' : ' '} {l.text}
              </div>
            ))}
          </div>
        </div>
      )}

      <p className="text-xs text-muted">Saved to {typeof dir.data === 'string' ? dir.data : '…/Corvane/captures'}</p>
    </Modal>
  );
}
