// What the capture pane shows, computed from the core's records.
import type { CaptureInterface, LiveCaptureRequest } from '../ipc/types';

export const SNAPLEN_FULL = 262_144;
export const SNAPLEN_HEADERS = 128;
export const HEX_PER_LINE = 16;
// Nothing written after this long: the capture filter or the interface sees no traffic.
export const QUIET_NOTE_SECS = 10;

const grouping = new Intl.NumberFormat();
export const groupDigits = (n: number) => grouping.format(n);

// Decimal units, as capture tools count.
export function decimalBytes(n: number): string {
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(2)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(2)} KB`;
  return `${n} B`;
}

// The core sends "2026-12-12 17:05:09.042"; the list shows the time of day.
// An RFC 3339 text ("…T17:05:09Z") is cut the same way.
export function timeOfDay(time: string): string {
  const m = /^\d{4}-\d{2}-\d{2}[T ]/.exec(time);
  return m ? time.slice(m[0].length) : time;
}

const PROTO_FAMILIES: Array<[string, string[]]> = [
  ['name', ['dns', 'mdns', 'llmnr']],
  ['secure', ['tls', 'ssl', 'quic']],
  ['app', ['http', 'ftp', 'telnet', 'syslog']],
  ['routing', ['bgp', 'ospf', 'vrrp', 'hsrp']],
  ['link', ['arp', 'dhcp', 'lldp', 'cdp', 'stp']],
  ['control', ['icmp', 'icmpv6', 'snmp', 'ntp', 'radius', 'tacacs']],
  ['transport', ['tcp', 'udp']],
];

// The colour family of a protocol name, or null for the normal text colour.
export function protoFamily(protocol: string): string | null {
  const p = protocol.toLowerCase();
  for (const [family, names] of PROTO_FAMILIES) if (names.includes(p)) return family;
  return null;
}

export function hexLineCount(length: number, perLine = HEX_PER_LINE): number {
  return Math.ceil(length / perLine);
}

// Characters of one line with `perLine` bytes: offset, two spaces, the bytes,
// two spaces, the characters.
export const hexLineChars = (perLine: number) => 4 + 2 + (perLine * 3 - 1) + 2 + perLine;

// Bytes per line for a view `columns` characters wide: 16 when they fit, else 8
// or 4, so every byte of a line stays in view.
export function hexBytesPerLine(columns: number): number {
  for (const n of [16, 8]) if (hexLineChars(n) <= columns) return n;
  return 4;
}

// One line of `perLine` bytes: offset, the bytes in hex padded to the character column, the characters.
export function hexLine(bytes: ArrayLike<number>, line: number, perLine = HEX_PER_LINE): string {
  const start = line * perLine;
  const end = Math.min(start + perLine, bytes.length);
  let hex = '';
  let chars = '';
  for (let i = start; i < end; i++) {
    const b = bytes[i] & 0xff;
    hex += (i > start ? ' ' : '') + b.toString(16).padStart(2, '0');
    chars += b >= 32 && b <= 126 ? String.fromCharCode(b) : '.';
  }
  return `${start.toString(16).padStart(4, '0')}  ${hex.padEnd(perLine * 3 - 1, ' ')}  ${chars}`;
}

export function interfaceLabel(nic: CaptureInterface): string {
  return `${nic.name}${nic.loopback ? ' (loopback)' : ''}${nic.description ? ` — ${nic.description}` : ''}`;
}

export function captureRequest(nic: string, bpfText: string, headersOnly: boolean): LiveCaptureRequest {
  const bpf = bpfText.trim();
  return {
    interface: nic,
    bpf: bpf === '' ? null : bpf,
    snaplen: headersOnly ? SNAPLEN_HEADERS : SNAPLEN_FULL,
    max_file_mb: 256,
    max_files: 8,
    max_duration_secs: 3600,
  };
}

export interface PagerState {
  text: string;
  previous: number | null;
  next: number | null;
}

// The pager under the packet list, or null when one page holds every match.
export function pager(offset: number, shown: number, total: number, page: number): PagerState | null {
  if (total <= shown) return null;
  return {
    text: `${offset + 1}–${offset + shown} of ${total}`,
    previous: offset === 0 ? null : Math.max(0, offset - page),
    next: offset + page >= total ? null : offset + page,
  };
}

export function rttText(us: number | null): string {
  return us === null ? '–' : `${(us / 1000).toFixed(1)}ms`;
}
