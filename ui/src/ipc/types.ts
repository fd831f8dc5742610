// Records of the core as the interface reads them (snake_case, as sent). Views that
// come with later subsystems add their records here.

export type ColorTag = string;

export interface DeviceMeta {
  id: string;
  host: string;
  port: number;
  vendor: string;
  group: string | null;
  color: ColorTag | null;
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
