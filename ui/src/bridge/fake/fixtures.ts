// What the fake core answers when a test has not said otherwise: a small inventory,
// all features on, signed out, no update offered.
import type { DeviceMeta } from '../../ipc/types';

// A device as the core lists it, every optional setting unset unless given.
export function fakeDevice(id: string, more: Partial<DeviceMeta> = {}): DeviceMeta {
  return {
    id,
    host: `${id}.lab`,
    port: 22,
    vendor: 'junos',
    group: null,
    color: null,
    tags: [],
    auth: 'lab',
    syntax_highlighting: null,
    quick_copy_paste: null,
    font_family: null,
    font_size: null,
    bold_color: null,
    allow_weak_crypto: null,
    netbox_id: null,
    jump_via: null,
    forward_agent: null,
    ...more,
  };
}

export const fixtureDevices = [
  fakeDevice('core-sw1', {
    host: '10.0.0.1',
    vendor: 'arista_eos',
    group: 'dc1/core',
    color: 'blue',
    tags: ['core'],
    jump_via: 'bastion',
  }),
  fakeDevice('edge-r1', { port: 2222, color: '#d946ef', bold_color: true }),
  fakeDevice('bastion', { vendor: 'linux', group: 'infra' }),
];

export const fixtureApiSessions = [
  { id: 'unifi', name: 'UniFi', vendor: 'unifi', kind: 'site_manager', tags: [], backend: 'keyring', auth: { scheme: 'api_key', header: 'X-API-KEY' } },
  {
    id: 'fabric',
    name: 'DC fabric',
    vendor: 'apstra',
    kind: 'generic',
    base_url: 'https://apstra.lab',
    group: 'MSP/ClientA',
    tags: [],
    backend: 'keyring',
    auth: { scheme: 'login_credentials', username: 'admin' },
  },
  {
    id: 'fmg',
    name: 'FortiManager',
    vendor: 'fortimanager',
    kind: 'generic',
    base_url: 'https://fmg.lab',
    group: 'MSP / ClientB',
    tags: [],
    backend: 'op',
    auth: { scheme: 'login_credentials', username: 'api' },
  },
];

export type FakeReply = { ok: unknown } | { err: unknown };

export const fixtureReplies: Record<string, FakeReply> = {
  reload_inventory: { ok: null },
  list_devices: { ok: fixtureDevices },
  list_groups: { ok: ['dc1', 'dc1/core', 'infra'] },
  list_auth_profiles: {
    ok: [
      { name: 'lab', username: 'netops', backend: 'keyring', key_path: null },
      { name: 'mfa', username: 'netops', backend: 'prompt', key_path: null },
    ],
  },
  secret_backend_availability: { ok: {} },
  test_secret_resolve: { ok: { length: 12 } },
  add_device: { ok: null },
  update_device: { ok: null },
  delete_device: { ok: null },
  set_device_group: { ok: null },
  add_group: { ok: null },
  rename_group: { ok: null },
  delete_group: { ok: null },
  add_auth_profile: { ok: null },
  update_auth_profile: { ok: null },
  delete_auth_profile: { ok: null },
  enroll_secret: { ok: null },
  terminal_enabled: { ok: true },
  files_enabled: { ok: true },
  pcap_enabled: { ok: true },
  pcap_agent_access_enabled: { ok: false },
  list_console_cables: { ok: [] },
  list_console_driver_status: { ok: { missing_drivers: [] } },
  network_state: { ok: 'connected' },
  cloud_me: { err: 'Not signed in — complete the sign-in flow first' },
  cloud_signin_start: { ok: 'https://corvane.app/auth/desktop?state=5e1f0c9a' },
  cloud_web_base_url: { ok: 'https://corvane.app' },
  cloud_signin_cancel: { ok: null },
  cloud_signout: { ok: null },
  cloud_accept_terms: { ok: null },
  set_menu_checked: { ok: null },
  list_session_logs: { ok: [] },
  chat_list: { ok: [] },
  clear_scrollback: { ok: null },
  disconnect_session: { ok: null },
  files_disconnect: { ok: null },
  list_monospace_fonts: { ok: ['DejaVu Sans Mono'] },
  list_api_sessions: { ok: fixtureApiSessions },
  add_api_session: { ok: null },
  update_api_session: { ok: null },
  delete_api_session: { ok: null },
  enroll_api_session_secret: { ok: null },
  register_api_session: { ok: null },
  close_api_session: { ok: null },
  api_session_history: { ok: '' },
  api_pending_cert: { ok: null },
  api_trust_cert: { ok: null },
  api_set_session_auth: { ok: null },
  api_send_request: { ok: { status: 200, headers: [['content-type', 'application/json']], body: '{"data":[]}', truncated: false } },
};

// The fake core's two file systems for the file-transfer pane: folder path → entries.
export interface FakeFileEntry {
  name: string;
  kind: 'file' | 'dir' | 'symlink' | 'other';
  size: number | null;
  mtime: number | null;
  perms: string | null;
}
const fakeFile = (name: string, size: number, perms = '-rw-r--r--'): FakeFileEntry => ({ name, kind: 'file', size, mtime: 1772355900, perms });
const fakeDir = (name: string): FakeFileEntry => ({ name, kind: 'dir', size: 4096, mtime: 1772355900, perms: 'drwxr-xr-x' });

export const fixtureRemoteHome = '/home/netops';
export const fixtureLocalHome = '/home/engineer';
export const fixtureRemoteFiles: Record<string, FakeFileEntry[]> = {
  '/': [fakeDir('etc'), fakeDir('home')],
  '/home': [fakeDir('netops')],
  '/home/netops': [fakeDir('configs'), fakeDir('logs'), fakeFile('running.cfg', 18_432), fakeFile('.profile', 807), fakeFile('notes.txt', 120)],
  '/home/netops/configs': [fakeFile('r1.cfg', 2048), fakeFile('r2.cfg', 2048)],
  '/home/netops/logs': [],
};
export const fixtureLocalFiles: Record<string, FakeFileEntry[]> = {
  '/': [fakeDir('home'), fakeDir('tmp')],
  '/home': [fakeDir('engineer')],
  '/home/engineer': [fakeDir('backups'), fakeFile('firmware.bin', 52_428_800), fakeFile('notes.txt', 300), fakeFile('.bashrc', 3771)],
  '/home/engineer/backups': [fakeFile('core-sw1.cfg', 4096)],
  '/tmp': [],
};
export const fixtureLocalRoots = [{ path: '/', label: 'File system' }];

// The fake core's capture files, by path, for the capture pane: the packets are
// made up from their number (see FakePcap).
export interface FakeCaptureShape {
  packets: number;
  // Every packet's info text, when given.
  info?: string;
  // Every packet's length in bytes, when given.
  frameBytes?: number;
  findings?: Array<{ rule: string; severity: string; detail: string; filter: string | null }>;
  indexTruncated?: boolean;
}
export const fixtureCapturesDir = '/home/engineer/Corvane/captures';
export const fixtureCaptureFiles: Record<string, FakeCaptureShape> = {
  '/home/engineer/lab.pcapng': {
    packets: 650,
    findings: [
      { rule: 'dns_unanswered', severity: 'high', detail: '3 DNS queries got no answer', filter: 'dns' },
      { rule: 'capture_quality', severity: 'low', detail: 'The capture dropped no packets', filter: null },
    ],
  },
  '/home/engineer/small.pcap': { packets: 5 },
};
export const fixtureCaptureInterfaces = [
  { name: 'eth0', description: null, loopback: false },
  { name: 'lo', description: 'Loopback', loopback: true },
];
