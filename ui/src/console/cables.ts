// A serial cable's sidebar label, and the settings the connect dialog starts from.
import { VENDORS } from '../devices/vendors';
import type { ConsoleConnectArgs, DataBits, FlowControl, Parity, SerialPortInfo, StopBits } from '../ipc/types';

export function cableLabel(port: SerialPortInfo): string {
  const usb = port.usb;
  if (!usb) return port.port_path;
  const { manufacturer, product, serial_number } = usb;
  const name = manufacturer && product ? `${manufacturer} ${product}` : product || manufacturer || 'USB serial';
  return serial_number ? `${name} (${serial_number})` : name;
}

export const BAUD_MIN = 300;
export const BAUD_MAX = 4_000_000;
export const BAUD_PRESETS = [9600, 19200, 38400, 57600, 115200] as const;

// Every vendor of the device editor but "unknown": a console needs to know
// what it talks to.
export const CONSOLE_VENDORS = VENDORS.filter((v) => v.value !== 'unknown');

export const DATA_BITS: { value: DataBits; label: string }[] = [
  { value: 'five', label: '5' },
  { value: 'six', label: '6' },
  { value: 'seven', label: '7' },
  { value: 'eight', label: '8' },
];
export const PARITIES: { value: Parity; label: string }[] = [
  { value: 'none', label: 'None' },
  { value: 'odd', label: 'Odd' },
  { value: 'even', label: 'Even' },
];
export const STOP_BITS: { value: StopBits; label: string }[] = [
  { value: 'one', label: '1' },
  { value: 'two', label: '2' },
];
export const FLOW_CONTROLS: { value: FlowControl; label: string }[] = [
  { value: 'none', label: 'None' },
  { value: 'software', label: 'Software (XON/XOFF)' },
  { value: 'hardware', label: 'Hardware (RTS/CTS)' },
];

export interface ConsoleForm {
  vendor: string;
  // As typed: the field may hold anything while the user edits it.
  baud: string;
  data_bits: DataBits;
  parity: Parity;
  stop_bits: StopBits;
  flow_control: FlowControl;
}

export const DEFAULT_FORM: ConsoleForm = {
  vendor: 'junos',
  baud: '9600',
  data_bits: 'eight',
  parity: 'none',
  stop_bits: 'one',
  flow_control: 'none',
};

// The typed baud rate, or why it cannot be sent.
export function parseBaud(text: string): { baud: number } | { error: string } {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return { error: 'Baud must be a whole number' };
  const baud = Number(t);
  if (baud < BAUD_MIN || baud > BAUD_MAX) return { error: `Baud must be between ${BAUD_MIN} and ${BAUD_MAX}` };
  return { baud };
}

export function connectArgs(portPath: string, form: ConsoleForm): ConsoleConnectArgs | { error: string } {
  const b = parseBaud(form.baud);
  if ('error' in b) return b;
  return {
    port_path: portPath,
    baud: b.baud,
    vendor: form.vendor,
    data_bits: form.data_bits,
    parity: form.parity,
    stop_bits: form.stop_bits,
    flow_control: form.flow_control,
  };
}
