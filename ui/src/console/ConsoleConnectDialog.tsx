// The port settings of a serial console, asked each time a cable is opened.
import { useEffect, useId, useState } from 'react';
import { ErrorLine, Field, FormDialog, useRunner } from '../devices/DialogParts';
import {
  BAUD_MAX,
  BAUD_MIN,
  BAUD_PRESETS,
  cableLabel,
  connectArgs,
  CONSOLE_VENDORS,
  DATA_BITS,
  DEFAULT_FORM,
  FLOW_CONTROLS,
  PARITIES,
  STOP_BITS,
  type ConsoleForm,
} from './cables';
import type { SerialPortInfo } from '../ipc/types';
import { openConsole } from './open';

function Choice<T extends string>(props: {
  id: string;
  label: string;
  value: T;
  options: { value: T; label: string }[];
  disabled: boolean;
  onChange(v: T): void;
}) {
  return (
    <Field id={props.id} label={props.label}>
      <select
        id={props.id}
        className="input"
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.value as T)}
      >
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

export function ConsoleConnectDialog({ port, onClose }: { port: SerialPortInfo | null; onClose(): void }) {
  const id = useId();
  const [form, setForm] = useState<ConsoleForm>(DEFAULT_FORM);
  const { busy, error, setError, run } = useRunner();
  const open = port !== null;

  // Every opening starts from the defaults.
  useEffect(() => {
    if (open) {
      setForm(DEFAULT_FORM);
      setError(null);
    }
  }, [open, port, setError]);

  const set = <K extends keyof ConsoleForm>(key: K, value: ConsoleForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const connect = async () => {
    if (!port || busy) return;
    const args = connectArgs(port.port_path, form);
    if ('error' in args) {
      setError(args.error);
      return;
    }
    if (await run(() => openConsole(args))) onClose();
  };

  return (
    <FormDialog
      open={open}
      onClose={onClose}
      busy={busy}
      testId="console-connect-dialog"
      title="Configure console connection"
      description={<span className="mono">{port ? cableLabel(port) : ''}</span>}
    >
      {/* Our own range message, not the web view's bubble, which not every engine shows. */}
      <form
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <Choice
          id={`${id}-vendor`}
          label="Vendor"
          value={form.vendor}
          options={CONSOLE_VENDORS.map((v) => ({ value: v.value as string, label: v.label }))}
          disabled={busy}
          onChange={(v) => set('vendor', v)}
        />
        <div className="baud-row">
          <Field id={`${id}-baud`} label="Baud">
            <input
              id={`${id}-baud`}
              className="input"
              type="number"
              inputMode="numeric"
              min={BAUD_MIN}
              max={BAUD_MAX}
              step={1}
              value={form.baud}
              disabled={busy}
              onChange={(e) => set('baud', e.target.value)}
            />
          </Field>
          <Field id={`${id}-presets`} label="Presets">
            <select
              id={`${id}-presets`}
              className="input"
              value=""
              disabled={busy}
              onChange={(e) => e.target.value && set('baud', e.target.value)}
            >
              <option value="">Choose…</option>
              {BAUD_PRESETS.map((b) => (
                <option key={b} value={String(b)}>
                  {b}
                </option>
              ))}
            </select>
          </Field>
        </div>
        <details className="advanced-settings">
          <summary>Advanced</summary>
          <Choice
            id={`${id}-data-bits`}
            label="Data bits"
            value={form.data_bits}
            options={DATA_BITS}
            disabled={busy}
            onChange={(v) => set('data_bits', v)}
          />
          <Choice
            id={`${id}-parity`}
            label="Parity"
            value={form.parity}
            options={PARITIES}
            disabled={busy}
            onChange={(v) => set('parity', v)}
          />
          <Choice
            id={`${id}-stop-bits`}
            label="Stop bits"
            value={form.stop_bits}
            options={STOP_BITS}
            disabled={busy}
            onChange={(v) => set('stop_bits', v)}
          />
          <Choice
            id={`${id}-flow`}
            label="Flow control"
            value={form.flow_control}
            options={FLOW_CONTROLS}
            disabled={busy}
            onChange={(v) => set('flow_control', v)}
          />
        </details>
        <ErrorLine text={error} />
        <div className="dialog-buttons">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>
            {busy ? 'Connecting...' : 'Connect'}
          </button>
        </div>
      </form>
    </FormDialog>
  );
}
