// The interface side of the core's command table: one function per IPC command,
// named after it in camelCase, with the command's exact argument keys.
import { command as c } from './command';
import type {
  AgentChatSettings,
  AuthProfileInput,
  AuthProfileMeta,
  CaptureInterface,
  CaptureSummary,
  ChatSummary,
  ConsoleConnectArgs,
  ConversationRow,
  DetailLayer,
  DeveloperSettings,
  DeviceInput,
  DeviceMeta,
  DriverStatus,
  ExportResult,
  FilesConnectReply,
  Finding,
  Listing,
  LiveCaptureRequest,
  LocalRoot,
  MeResponse,
  NetworkSettings,
  NetworkStateText,
  OpenSessionRow,
  Pair,
  PolicySettings,
  ProtocolRow,
  RowPage,
  SerialPortInfo,
  SessionLogRow,
  SettingsBundle,
  ShellInfo,
  TransferDescriptor,
  TransferItem,
} from './types';

type Nullable<T> = T | null | undefined;

// ---- application shell and settings ----
export const confirmQuit = c('confirm_quit');
export const setMenuChecked = c<[id: string, checked: boolean]>('set_menu_checked', 'id', 'checked');
export const networkState = c<[], NetworkStateText>('network_state');
export const terminalEnabled = c<[], boolean>('terminal_enabled');
export const filesEnabled = c<[], boolean>('files_enabled');
export const pcapEnabled = c<[], boolean>('pcap_enabled');
export const pcapAgentAccessEnabled = c<[], boolean>('pcap_agent_access_enabled');
export const getNetworkSettings = c<[], NetworkSettings>('get_network_settings');
export const setStrictTls = c<[enabled: boolean]>('set_strict_tls', 'enabled');
export const getPolicySettings = c<[], PolicySettings>('get_policy_settings');
export const setUserPoliciesDir = c<[dir: Nullable<string>]>('set_user_policies_dir', 'dir');
export const getAgentChatSettings = c<[], AgentChatSettings>('get_agent_chat_settings');
export const setAgentChatSettings = c<
  [persistHistory: boolean, historyDir: Nullable<string>, saveToFile: boolean, saveDir: Nullable<string>]
>('set_agent_chat_settings', 'persistHistory', 'historyDir', 'saveToFile', 'saveDir');
export const getLocalModelsSettings = c<[], unknown>('get_local_models_settings');
export const setLocalModelsSettings = c<
  [enabled: boolean, baseUrl: Nullable<string>, numCtx: number, keepAlive: string]
>('set_local_models_settings', 'enabled', 'baseUrl', 'numCtx', 'keepAlive');
export const developerSettings = c<[], DeveloperSettings>('developer_settings');
export const setDeveloperSettings = c<[logToFile: boolean, logDir: Nullable<string>, logLevel: Nullable<string>]>(
  'set_developer_settings',
  'logToFile',
  'logDir',
  'logLevel',
);
export const openLogDir = c('open_log_dir');
export const pcapConfiguredDir = c<[], string | null>('pcap_configured_dir');
export const setPcapDir = c<[dir: Nullable<string>]>('set_pcap_dir', 'dir');
export const listMonospaceFonts = c<[], string[]>('list_monospace_fonts');
export const exportSettingsBundle = c<
  [destination: string, preferences: Nullable<string>, devices: Nullable<string>],
  ExportResult
>('export_settings_bundle', 'destination', 'preferences', 'devices');
export const importSettingsBundle = c<[path: string], SettingsBundle>('import_settings_bundle', 'path');

// ---- inventory ----
export const reloadInventory = c('reload_inventory');
export const listDevices = c<[], DeviceMeta[]>('list_devices');
export const listGroups = c<[], string[]>('list_groups');
export const listAuthProfiles = c<[], AuthProfileMeta[]>('list_auth_profiles');
export const addDevice = c<[input: DeviceInput]>('add_device', 'input');
export const updateDevice = c<[id: string, input: DeviceInput]>('update_device', 'id', 'input');
export const bulkUpdateDevices = c<[updates: Array<{ id: string; input: DeviceInput }>], number>(
  'bulk_update_devices',
  'updates',
);
export const deleteDevice = c<[id: string]>('delete_device', 'id');
export const setDeviceGroup = c<[id: string, group: Nullable<string>]>('set_device_group', 'id', 'group');
export const addGroup = c<[path: string]>('add_group', 'path');
export const deleteGroup = c<[path: string]>('delete_group', 'path');
export const renameGroup = c<[oldPath: string, newPath: string]>('rename_group', 'oldPath', 'newPath');
export const addAuthProfile = c<[name: string, input: AuthProfileInput]>('add_auth_profile', 'name', 'input');
export const updateAuthProfile = c<[name: string, input: AuthProfileInput]>('update_auth_profile', 'name', 'input');
export const deleteAuthProfile = c<[name: string]>('delete_auth_profile', 'name');

// ---- secrets ----
export const secretBackendAvailability = c<[], Record<string, { status: string; hint: string }>>(
  'secret_backend_availability',
);
export const testSecretResolve = c<[profileName: string], { length: number }>('test_secret_resolve', 'profileName');
export const enrollSecret = c<[profileName: string, value: string]>('enroll_secret', 'profileName', 'value');
export const probeSshKeys = c<[paths: string[]], unknown[]>('probe_ssh_keys', 'paths');

// ---- SSH sessions ----
export const connectDevice = c<[deviceId: string], string>('connect_device', 'deviceId');
export const disconnectSession = c<[sessionId: string]>('disconnect_session', 'sessionId');
export const clearScrollback = c<[sessionId: string]>('clear_scrollback', 'sessionId');
export const stopSessionLog = c<[sessionId: string]>('stop_session_log', 'sessionId');
export const sendInput = c<[sessionId: string, dataB64: string]>('send_input', 'sessionId', 'dataB64');
export const resizePty = c<[sessionId: string, cols: number, rows: number]>('resize_pty', 'sessionId', 'cols', 'rows');
export const listOpenSessions = c<[], OpenSessionRow[]>('list_open_sessions');
export const listSessionLogs = c<[], SessionLogRow[]>('list_session_logs');
// The fingerprint shown to the user goes with the answer, so the core refuses an
// answer meant for another key.
export const verifyHostKey = c<[args: { host: string; port: number; trust: boolean; fingerprint: string }]>(
  'verify_host_key',
  'args',
);
export const submitKbiAnswers = c<[args: { host: string; port: number; answers: string[] }]>(
  'submit_kbi_answers',
  'args',
);
export const cancelKbi = c<[args: { host: string; port: number }]>('cancel_kbi', 'args');
export const weakCryptoDecision = c<[args: { host: string; port: number; accept: boolean; remember: boolean }]>(
  'weak_crypto_decision',
  'args',
);
export const startSessionLog = c<
  [args: { session_id: string; destination: string; timestamped: boolean }],
  SessionLogRow
>('start_session_log', 'args');
export const exportSession = c<
  [
    args: {
      session_id: string;
      destination: string;
      encryption: { kind: 'none' } | { kind: 'age_passphrase'; passphrase: string };
    },
  ],
  ExportResult
>('export_session', 'args');

// ---- serial consoles and local shells ----
export const consoleSendBreak = c<[sessionId: string]>('console_send_break', 'sessionId');
export const restartLocalShell = c<[sessionId: string]>('restart_local_shell', 'sessionId');
export const disconnectLocalSession = c<[sessionId: string]>('disconnect_local_session', 'sessionId');
export const disconnectConsoleSession = c<[sessionId: string]>('disconnect_console_session', 'sessionId');
export const listConsoleCables = c<[], SerialPortInfo[]>('list_console_cables');
export const listConsoleDriverStatus = c<[], DriverStatus>('list_console_driver_status');
export const listAvailableShells = c<[], ShellInfo[]>('list_available_shells');
export const connectConsoleCable = c<[args: ConsoleConnectArgs], { session_id: string; label: string }>(
  'connect_console_cable',
  'args',
);
export const openLocalShell = c<
  [
    params: {
      program: string;
      args: string[];
      label: string;
      cwd?: string | null;
      env?: Pair[] | Record<string, string> | null;
      cols?: number | null;
      rows?: number | null;
    },
  ],
  { session_id: string; label: string }
>('open_local_shell', 'params');

// ---- cloud account ----
export const cloudSigninStart = c<[], string>('cloud_signin_start');
export const cloudSigninCancel = c('cloud_signin_cancel');
export const cloudMe = c<[], MeResponse>('cloud_me');
export const cloudSignout = c('cloud_signout');
export const cloudResumeSpendPause = c('cloud_resume_spend_pause');
export const cloudAcceptTerms = c<[version: string]>('cloud_accept_terms', 'version');
export const cloudWebBaseUrl = c<[], string>('cloud_web_base_url');

// ---- provider keys and local models ----
export const byokStatus = c<[], { anthropic: boolean; openai: boolean; use_byok: boolean }>('byok_status');
export const byokSetKey = c<[provider: string, value: string]>('byok_set_key', 'provider', 'value');
export const byokClearKey = c<[provider: string]>('byok_clear_key', 'provider');
export const byokSetUse = c<[value: boolean]>('byok_set_use', 'value');
export const localModelsStatus = c<[], unknown>('local_models_status');
export const localEndpointsList = c<[], unknown[]>('local_endpoints_list');
export const localEndpointsStatus = c<[], unknown[]>('local_endpoints_status');
export const localEndpointUpsert = c<
  [endpoint: { id: string; name: string; kind: string; base_url: string; context_length: number }]
>('local_endpoint_upsert', 'endpoint');
export const localEndpointDelete = c<[id: string]>('local_endpoint_delete', 'id');
export const localEndpointClearToken = c<[id: string]>('local_endpoint_clear_token', 'id');
export const localEndpointSetToken = c<[id: string, value: string]>('local_endpoint_set_token', 'id', 'value');

// ---- agent chats ----
export const chatCreate = c<[model: string], string>('chat_create', 'model');
export const chatList = c<[], ChatSummary[]>('chat_list');
export const chatDestroy = c<[chatId: string]>('chat_destroy', 'chatId');
export const chatMessages = c<[chatId: string], unknown[]>('chat_messages', 'chatId');
export const chatCancel = c<[chatId: string]>('chat_cancel', 'chatId');
export const chatSetModel = c<[chatId: string, model: string]>('chat_set_model', 'chatId', 'model');
export const chatSetScope = c<[chatId: string, deviceIds: Nullable<string[]>]>('chat_set_scope', 'chatId', 'deviceIds');
export const chatSetAutoApproveGets = c<[chatId: string, enabled: boolean]>(
  'chat_set_auto_approve_gets',
  'chatId',
  'enabled',
);
export const chatSendMessage = c<[chatId: string, text: string]>('chat_send_message', 'chatId', 'text');
// Pasted text, redacted before it is in the composer.
export const chatRedactPaste = c<[text: string], { text: string; redacted: number }>('chat_redact_paste', 'text');
export const saveChatSnippet = c<[contents: string, suggestedName: string], unknown>(
  'save_chat_snippet',
  'contents',
  'suggestedName',
);

// ---- approvals and saved command outputs ----
export const respondProposeCommand = c<[args: { request_id: string; verdict: unknown }]>(
  'respond_propose_command',
  'args',
);
export const respondAskUser = c<[args: { request_id: string; answer: unknown }]>('respond_ask_user', 'args');
export const captureCommand = c<[sessionId: string, command: string], unknown>('capture_command', 'sessionId', 'command');
export const runCollection = c<[sessionId: string, commands: string[]], unknown>(
  'run_collection',
  'sessionId',
  'commands',
);
export const listCaptures = c<[], unknown[]>('list_captures');
export const capturesDirPath = c<[], string>('captures_dir_path');
export const readCapture = c<[id: string], unknown>('read_capture', 'id');
export const deleteCapture = c<[id: string]>('delete_capture', 'id');
export const diffCaptures = c<[a: string, b: string], unknown>('diff_captures', 'a', 'b');

// ---- API sessions ----
export const listApiSessions = c<[], unknown[]>('list_api_sessions');
export const addApiSession = c<[input: Record<string, unknown>]>('add_api_session', 'input');
export const updateApiSession = c<[id: string, input: Record<string, unknown>]>('update_api_session', 'id', 'input');
export const deleteApiSession = c<[id: string]>('delete_api_session', 'id');
export const closeApiSession = c<[id: string]>('close_api_session', 'id');
export const apiSessionHistory = c<[id: string], string>('api_session_history', 'id');
export const apiPendingCert = c<[id: string], unknown>('api_pending_cert', 'id');
export const enrollApiSessionSecret = c<[apiSessionId: string, value: string]>(
  'enroll_api_session_secret',
  'apiSessionId',
  'value',
);
export const apiSendRequest = c<
  [apiSessionId: string, method: string, path: string, headers: Nullable<Pair[]>, body: Nullable<string>],
  unknown
>('api_send_request', 'apiSessionId', 'method', 'path', 'headers', 'body');
export const apiSetSessionAuth = c<[apiSessionId: string, header: string, value: string]>(
  'api_set_session_auth',
  'apiSessionId',
  'header',
  'value',
);
export const registerApiSession = c<[id: string, endpoints: Pair[]]>('register_api_session', 'id', 'endpoints');
export const apiTrustCert = c<[id: string, sha256Hex: string]>('api_trust_cert', 'id', 'sha256Hex');

// ---- file transfer ----
export const filesConnect = c<[deviceId: string], FilesConnectReply>('files_connect', 'deviceId');
export const filesReconnect = c<[sessionId: string], { home: string }>('files_reconnect', 'sessionId');
export const filesDisconnect = c<[sessionId: string]>('files_disconnect', 'sessionId');
export const filesListDir = c<[sessionId: string, path: string], Listing>('files_list_dir', 'sessionId', 'path');
export const filesMkdir = c<[sessionId: string, path: string]>('files_mkdir', 'sessionId', 'path');
export const filesRename = c<[sessionId: string, from: string, to: string]>('files_rename', 'sessionId', 'from', 'to');
export const filesDelete = c<[sessionId: string, path: string, recursive: boolean]>(
  'files_delete',
  'sessionId',
  'path',
  'recursive',
);
export const filesLocalListDir = c<[path: Nullable<string>], Listing>('files_local_list_dir', 'path');
export const filesLocalRoots = c<[], LocalRoot[]>('files_local_roots');
export const filesLocalMkdir = c<[path: string]>('files_local_mkdir', 'path');
export const filesLocalRename = c<[from: string, to: string]>('files_local_rename', 'from', 'to');
export const filesLocalDelete = c<[path: string, recursive: boolean]>('files_local_delete', 'path', 'recursive');
export const filesCheckConflicts = c<
  [args: { session_id: string; direction: string; items: TransferItem[] }],
  string[]
>('files_check_conflicts', 'args');
export const filesEnqueue = c<
  [args: { session_id: string; direction: string; items: TransferItem[]; policy: 'overwrite' | 'skip' }],
  TransferDescriptor[]
>('files_enqueue', 'args');
export const filesCancel = c<[transferId: string]>('files_cancel', 'transferId');

// ---- packet captures ----
export const pcapOpenFile = c<[path: string], CaptureSummary>('pcap_open_file', 'path');
export const pcapListOpen = c<[], CaptureSummary[]>('pcap_list_open');
export const pcapListInterfaces = c<[], CaptureInterface[]>('pcap_list_interfaces');
export const pcapCapturesDir = c<[], string>('pcap_captures_dir');
export const pcapOpenCapturesDir = c('pcap_open_captures_dir');
export const pcapFilterFields = c<[], unknown[]>('pcap_filter_fields');
export const pcapClose = c<[captureId: string]>('pcap_close', 'captureId');
export const pcapFindings = c<[captureId: string], Finding[]>('pcap_findings', 'captureId');
export const pcapProtocolTree = c<[captureId: string], ProtocolRow[]>('pcap_protocol_tree', 'captureId');
export const pcapOverview = c<[captureId: string], string>('pcap_overview', 'captureId');
export const pcapCaptureStop = c<[captureId: string], CaptureSummary>('pcap_capture_stop', 'captureId');
export const pcapRows = c<[captureId: string, filter: Nullable<string>, offset: number, limit: number], RowPage>(
  'pcap_rows',
  'captureId',
  'filter',
  'offset',
  'limit',
);
export const pcapPacketDetail = c<[captureId: string, number: number], DetailLayer[]>(
  'pcap_packet_detail',
  'captureId',
  'number',
);
export const pcapPacketBytes = c<[captureId: string, number: number], number[]>(
  'pcap_packet_bytes',
  'captureId',
  'number',
);
export const pcapConversations = c<[captureId: string, by: string, limit: number], ConversationRow[]>(
  'pcap_conversations',
  'captureId',
  'by',
  'limit',
);
// Fails with the compiler's message when the text is not a filter.
export const pcapValidateFilter = c<[expr: string]>('pcap_validate_filter', 'expr');
// Answers the new capture's id.
export const pcapCaptureStart = c<[request: LiveCaptureRequest], string>('pcap_capture_start', 'request');

// ---- connection import, export and NetBox ----
export const previewImport = c<[source: string, path: string], unknown>('preview_import', 'source', 'path');
export const importConnections = c<[devices: DeviceInput[]], unknown>('import_connections', 'devices');
export const exportConnections = c<[destination: string], ExportResult>('export_connections', 'destination');
export const previewNetboxSync = c<[apiSessionId: string, activeOnly: Nullable<boolean>], unknown>(
  'preview_netbox_sync',
  'apiSessionId',
  'activeOnly',
);
export const applyNetboxSync = c<[payload: { adds: unknown[]; updates: unknown[]; deletes: unknown[] }], unknown>(
  'apply_netbox_sync',
  'payload',
);
