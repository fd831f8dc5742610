// The settings bundle: the stored preferences text and the saved connections in
// one file, written and read by the core. Passwords and host keys never travel:
// devices carry only the names of their auth profiles.
import { openFileDialog, saveFileDialog } from '../bridge/plugins';
import * as cmd from '../ipc/commands';
import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import type { DeviceInput, DeviceMeta } from '../ipc/types';
import { fileStamp } from '../lib/relativeTime';
import { StorageKeys, readKey, writeKey } from '../lib/storage';

const BUNDLE_FILTER = [{ name: 'Corvane settings bundle', extensions: ['json'] }];

export const BUNDLE_DEVICE_FIELDS = [
  'id',
  'host',
  'port',
  'vendor',
  'group',
  'color',
  'tags',
  'auth',
  'syntax_highlighting',
  'quick_copy_paste',
  'netbox_id',
  'jump_via',
] as const;

export type SettingsBundleDevice = Pick<DeviceMeta, (typeof BUNDLE_DEVICE_FIELDS)[number]>;

export function bundleDevice(d: DeviceMeta): SettingsBundleDevice {
  return Object.fromEntries(BUNDLE_DEVICE_FIELDS.map((k) => [k, d[k]])) as SettingsBundleDevice;
}

const plural = (n: number) => `${n} connection${n === 1 ? '' : 's'}`;

export interface Outcome {
  title: string;
  description: string;
}

// null: the user cancelled the dialog.
export async function exportSettingsBundle(): Promise<Outcome | null> {
  const destination = await saveFileDialog({
    title: 'Export Corvane settings',
    defaultPath: `corvane-settings-${fileStamp()}.json`,
    filters: BUNDLE_FILTER,
  });
  if (!destination) return null;
  const devices = (await cmd.listDevices()).map(bundleDevice);
  const result = await cmd.exportSettingsBundle(destination, readKey(StorageKeys.preferences), JSON.stringify(devices));
  return {
    title: 'Settings exported',
    description: `${plural(devices.length)} + preferences written to ${result?.path ?? destination}`,
  };
}

export const UNREADABLE_DEVICES = "the bundle's connections are not readable JSON";

function parsesAsJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// All or nothing: the devices go in as one inventory edit, and the preferences are
// stored only after it succeeded.
export async function importSettingsBundle(): Promise<Outcome | null> {
  const picked = await openFileDialog({ title: 'Import Corvane settings', filters: BUNDLE_FILTER, multiple: false });
  const path = Array.isArray(picked) ? (picked[0] ?? null) : picked;
  if (!path) return null;
  const bundle = await cmd.importSettingsBundle(path);
  let devices: DeviceInput[] = [];
  if (bundle.devices !== null && bundle.devices !== undefined) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(bundle.devices);
    } catch {
      throw new Error(UNREADABLE_DEVICES);
    }
    if (Array.isArray(parsed)) devices = parsed as DeviceInput[];
  }
  let added = 0;
  if (devices.length > 0) {
    const reply = (await cmd.importConnections(devices)) as { added?: number } | null;
    added = reply?.added ?? 0;
    await Promise.all([
      queryClient.invalidateQueries({ queryKey: queryKeys.devices }),
      queryClient.invalidateQueries({ queryKey: queryKeys.groups }),
    ]);
  }
  const prefs = bundle.preferences;
  const stored = typeof prefs === 'string' && parsesAsJson(prefs) && writeKey(StorageKeys.preferences, prefs);
  return {
    title: 'Settings imported',
    description: `${plural(added)} imported${stored ? '; restart Corvane to apply preferences' : ''}`,
  };
}
