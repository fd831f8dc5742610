import { Modal, ModalDescription, ModalTitle } from '../lib/Modal';
import { useEffect, useState } from 'react';
import { create } from 'zustand';
import { errorText } from '../bridge/errors';
import { saveFileDialog } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { notifyFailure } from '../notify/toast';
import type { TabRecord } from '../store/tabs';
import { exportFileName, exportSucceeded } from './lifecycle';

const useExportTarget = create<{ target: { sessionId: string; label: string } | null }>(() => ({ target: null }));

export function openExportDialog(tab: TabRecord): void {
  const label = (typeof tab.customLabel === 'string' && tab.customLabel) || tab.deviceId || 'session';
  useExportTarget.setState({ target: { sessionId: tab.sessionId, label } });
}

export const MIN_PASSPHRASE = 8;

export function canExport(busy: boolean, encrypt: boolean, pass: string, confirm: string): boolean {
  return !busy && (!encrypt || (pass.length >= MIN_PASSPHRASE && pass === confirm));
}

// Saves a session's scrollback to a file, optionally age-encrypted; the core
// redacts it again before writing.
export function ExportScrollbackDialog() {
  const target = useExportTarget((s) => s.target);
  const [encrypt, setEncrypt] = useState(false);
  const [pass, setPass] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setEncrypt(false);
    setPass('');
    setConfirm('');
    setError(null);
  }, [target]);

  const close = () => {
    if (!busy) useExportTarget.setState({ target: null });
  };

  const run = async () => {
    if (!target || !canExport(busy, encrypt, pass, confirm)) return;
    setBusy(true);
    setError(null);
    try {
      const destination = await saveFileDialog({
        title: encrypt ? 'Save encrypted scrollback' : 'Save scrollback',
        defaultPath: exportFileName(target.label, encrypt),
        filters: [encrypt ? { name: 'Age-encrypted file', extensions: ['age'] } : { name: 'Text file', extensions: ['txt'] }],
      }).catch(() => null);
      if (!destination) return;
      const result = await cmd.exportSession({
        session_id: target.sessionId,
        destination,
        encryption: encrypt ? { kind: 'age_passphrase', passphrase: pass } : { kind: 'none' },
      });
      exportSucceeded(result.bytes_written, result.path);
      setPass('');
      setConfirm('');
      useExportTarget.setState({ target: null });
    } catch (e) {
      setError(errorText(e));
      notifyFailure('Export failed', e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={target !== null} onDismiss={() => !busy && close()} testId="export-dialog">
      <ModalTitle className="dialog-title">Export scrollback</ModalTitle>
      <ModalDescription className="dialog-text">
        Saves this session&apos;s scrollback to disk. The redaction filter runs again on the bytes before writing —
        PEM blocks, passwords, and cloud credentials are stripped.
      </ModalDescription>
      <p className="dialog-text">
        Session: <span className="mono">{target?.label}</span>
      </p>
      <label className="checkbox-row">
        <input type="checkbox" checked={encrypt} disabled={busy} onChange={(e) => setEncrypt(e.target.checked)} />
        <span>
          Encrypt with a passphrase (age)
          <br />
          <span className="text-muted">
            Decrypt later with <code>age -d file.age</code> from the CLI.
          </span>
        </span>
      </label>
      {encrypt && (
        <>
          <p className="dialog-text">Corvane cannot recover this file if you lose the passphrase. Store it somewhere safe.</p>
          <label className="prompt-field">
            Passphrase (min 8 chars)
            <input
              className="input"
              type="password"
              autoComplete="new-password"
              disabled={busy}
              value={pass}
              onChange={(e) => setPass(e.target.value)}
            />
          </label>
          <label className="prompt-field">
            Confirm passphrase
            <input
              className="input"
              type="password"
              autoComplete="new-password"
              disabled={busy}
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
            />
          </label>
          {pass !== '' && confirm !== '' && pass !== confirm && <p className="dialog-error">Passphrases don&apos;t match.</p>}
        </>
      )}
      {error !== null && <p className="dialog-error">{error}</p>}
      <div className="dialog-buttons">
        <button type="button" className="button" disabled={busy} onClick={close}>
          Cancel
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={!canExport(busy, encrypt, pass, confirm)}
          onClick={() => void run()}
        >
          {busy ? 'Exporting...' : 'Export'}
        </button>
      </div>
    </Modal>
  );
}
