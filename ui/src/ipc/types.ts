// Records of the core as the interface reads them (snake_case, as sent). Views that
// come with later subsystems add their records here.

export type ColorTag = string;

// DeviceMeta is written from the core's device table (see inventory_ipc_test).
export interface DeviceMeta {
  id: string;
  host: string;
  port: number;
  vendor: string;
  group: string | null;
  color: string | null;
  tags: string[];
  auth: string;
  syntax_highlighting: boolean | null;
  quick_copy_paste: boolean | null;
  font_family: string | null;
  font_size: number | null;
  bold_color: boolean | null;
  allow_weak_crypto: boolean | null;
  netbox_id: string | null;
  jump_via: string | null;
  forward_agent: boolean | null;
}

export type DeviceInput = Omit<DeviceMeta, 'allow_weak_crypto'> & { allow_weak_crypto?: boolean | null };

export interface AuthProfileMeta {
  name: string;
  username: string;
  backend: string;
  key_path: string | null;
}

export type SecretRef = { backend: string } & Record<string, unknown>;

export interface AuthProfileInput {
  username: string;
  secret: SecretRef;
}

export interface OpenSessionRow {
  session_id: string;
  host: string;
  port: number;
  username: string;
  opened_at: string;
}

export interface SessionLogRow {
  session_id: string;
  path: string;
}

export interface Notice {
  id: string;
  type?: string;
  severity: string;
  title: string;
  body: string;
  created_at?: string;
}

export interface MeResponse {
  user_id: string;
  org_id?: string | null;
  requires_terms_acceptance?: boolean;
  terms_version?: string | null;
  terms_url?: string | null;
  privacy_url?: string | null;
  usage?: { percent_of_budget?: number } | null;
  spend_pause_until?: number | null;
  notices?: Notice[];
}

export interface ChatSummary {
  chat_id: string;
  model: string;
  [key: string]: unknown;
}

export interface ExportResult {
  bytes_written: number;
  path: string;
  count?: number;
}

export type NetworkStateText = 'connected' | 'disconnected' | string;

export type Pair = [string, string];

// ---- settings (config.toml) ----

export interface AgentChatSettings {
  persist_history: boolean;
  persist_history_env_override: boolean;
  history_dir: string;
  history_dir_configured: string | null;
  history_dir_error: string | null;
  history_dir_env_override: boolean;
  save_to_file: boolean;
  save_to_file_env_override: boolean;
  save_dir: string;
  save_dir_configured: string | null;
  save_dir_error: string | null;
  save_dir_env_override: boolean;
}

export interface PolicySettings {
  user_dir: string | null;
  env_override: boolean;
  vendors: string[];
  warnings: string[];
}

export interface NetworkSettings {
  strict_tls: boolean;
  env_override: boolean;
}

export interface DeveloperSettings {
  log_to_file: boolean;
  log_dir: string;
  log_level: string;
  verbose_available: boolean;
}

export interface SettingsBundle {
  version: number;
  exported_at: string;
  preferences: string | null;
  devices: string | null;
}

// ---- serial consoles: the cables as listed, the connect settings ----
export interface UsbDetails {
  vid: number;
  pid: number;
  manufacturer?: string | null;
  product?: string | null;
  serial_number?: string | null;
}

export interface SerialPortInfo {
  port_path: string;
  usb?: UsbDetails | null;
}

export interface MissingDriver {
  chip: string;
  vid: string;
  pid: string;
  instruction: string;
}

export interface DriverStatus {
  missing_drivers: MissingDriver[];
}

export type DataBits = 'five' | 'six' | 'seven' | 'eight';
export type Parity = 'none' | 'odd' | 'even';
export type StopBits = 'one' | 'two';
export type FlowControl = 'none' | 'software' | 'hardware';

export interface ConsoleConnectArgs {
  port_path: string;
  baud: number;
  vendor: string;
  data_bits: DataBits;
  parity: Parity;
  stop_bits: StopBits;
  flow_control: FlowControl;
}

// ---- local shells, as discovery lists them ----
export type ShellKind = 'shell' | 'repl' | 'wsl';

export interface ShellInfo {
  id: string;
  label: string;
  path: string;
  program: string;
  args: string[];
  kind: ShellKind;
  version: string | null;
  is_default: boolean;
}

// ---- file transfer: listings, transfers and their events ----
export type EntryKind = 'file' | 'dir' | 'symlink' | 'other';
export type Direction = 'upload' | 'download';
export type TransferState = 'queued' | 'running' | 'done' | 'error' | 'cancelled';

export interface FileEntry {
  name: string;
  kind: EntryKind;
  size: number | null;
  mtime: number | null;
  perms: string | null;
}

export interface Listing {
  path: string;
  parent: string | null;
  entries: FileEntry[];
  truncated: boolean;
}

export interface LocalRoot {
  path: string;
  label: string;
}

export interface TransferItem {
  source_path: string;
  dest_dir: string;
}

export interface TransferDescriptor {
  id: string;
  direction: Direction;
  name: string;
}

export interface TransferEvent {
  session_id: string;
  id: string;
  direction: Direction;
  state: TransferState;
  name: string;
  bytes_done: number;
  bytes_total: number | null;
  files_done: number;
  files_total: number | null;
  rate_bps: number | null;
  skipped: number;
  warnings: string[];
  error: string | null;
}

export interface FilesConnectReply {
  session_id: string;
  label: string;
  home: string;
}

// ---- packet captures, as the pane reads them ----
export interface CaptureSummary {
  capture_id: string;
  name: string;
  packets: number;
  bytes: number;
  findings: number;
  index_truncated: boolean;
}

export interface PacketRow {
  number: number;
  // "2026-12-12 17:05:09.042"
  time: string;
  src: string;
  dst: string;
  protocol: string;
  length: number;
  info: string;
  analysis: number;
}

export interface RowPage {
  rows: PacketRow[];
  total_matched: number;
  offset: number;
}

export interface DetailField {
  name: string;
  label: string;
  value: string;
}

export interface DetailLayer {
  protocol: string;
  label: string;
  fields: DetailField[];
}

export type Severity = 'info' | 'low' | 'med' | 'high';

export interface Finding {
  rule: string;
  severity: Severity | string;
  detail: string;
  filter: string | null;
}

export interface ConversationRow {
  flow_id: number;
  endpoints: string;
  packets: number;
  bytes: number;
  rtt_p50_us: number | null;
  retransmit_pct: number;
}

export type ProtocolRow = [name: string, packets: number, bytes: number];

export interface CaptureInterface {
  name: string;
  description: string | null;
  loopback: boolean;
}

export interface LiveCaptureRequest {
  interface: string;
  bpf: string | null;
  snaplen: number;
  max_file_mb: number;
  max_files: number;
  max_duration_secs: number;
}

// Payload of "pcap:capture:update". "error" comes with a "stopped" that the
// capture process reached by itself.
export interface CaptureProgress {
  capture_id: string;
  state: string;
  file_bytes: number;
  elapsed_secs: number;
  error?: string | null;
}
