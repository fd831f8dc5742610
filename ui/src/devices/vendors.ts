// The vendor and colour choices the pickers offer. Apart from the form checks,
// so the start-up bundle that shows the pickers carries no validation library.
import type { COLOR_NAMES } from '../store/preferences';

export const VENDORS = [
  { value: 'junos', label: 'Juniper Junos' },
  { value: 'cisco_ios', label: 'Cisco IOS' },
  { value: 'cisco_ios_xe', label: 'Cisco IOS-XE' },
  { value: 'cisco_ios_xr', label: 'Cisco IOS-XR' },
  { value: 'nxos', label: 'Cisco NX-OS' },
  { value: 'arista_eos', label: 'Arista EOS' },
  { value: 'pan_os', label: 'Palo Alto PAN-OS' },
  { value: 'unifi', label: 'Ubiquiti UniFi' },
  // The gate lets the agent run only a short list of read-only commands here.
  { value: 'linux', label: 'Linux / Unix server (read-only commands, no shell syntax)' },
  { value: 'unknown', label: 'Other / unknown' },
] as const;

export const VENDOR_TAG = /^[a-z0-9_]+$/;

// What the vendor picker offers for typed text: nothing when it is a listed
// vendor or empty, the custom tag when it is a valid one, else the rule.
export function customVendor(text: string): { tag: string } | { invalid: true } | null {
  const tag = text.trim().toLowerCase();
  if (!tag || VENDORS.some((v) => v.value === tag)) return null;
  return VENDOR_TAG.test(tag) ? { tag } : { invalid: true };
}

export function vendorLabel(value: string): string {
  if (!value) return 'Pick a vendor';
  return VENDORS.find((v) => v.value === value)?.label ?? `${value} (custom)`;
}

export const COLOR_LABELS: Record<(typeof COLOR_NAMES)[number], string> = {
  red: 'Red',
  amber: 'Amber',
  green: 'Green',
  blue: 'Blue',
  purple: 'Purple',
  cyan: 'Cyan',
  slate: 'Slate',
};

export const isCustomColor = (v: string | null | undefined) => Boolean(v && /^#[0-9a-fA-F]{6}$/.test(v));

// A check mark on a light custom colour is drawn dark.
export function isLightColor(hex: string): boolean {
  const n = parseInt(hex.slice(1), 16);
  const r = (n >> 16) & 255;
  const g = (n >> 8) & 255;
  const b = n & 255;
  return 0.299 * r + 0.587 * g + 0.114 * b > 160;
}
