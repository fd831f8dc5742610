// Every server read of the interface, under its fixed key with its cache options.
import { queryOptions } from '@tanstack/react-query';
import * as cmd from './commands';

const NEVER = Infinity;
const MIN = 60_000;

export const queryKeys = {
  webOrigin: ['webOrigin'] as const,
  devices: ['devices'] as const,
  groups: ['groups'] as const,
  authProfiles: ['authProfiles'] as const,
  authProfileEnrolled: (profile: string) => ['authProfileEnrolled', profile] as const,
  backendAvailability: ['backendAvailability'] as const,
  sshKeyProbe: (paths: string[]) => ['sshKeyProbe', paths] as const,
  apiSessions: ['apiSessions'] as const,
  sessions: ['sessions'] as const,
  sessionLogs: ['sessionLogs'] as const,
  captures: ['captures'] as const,
  capturesDir: ['capturesDir'] as const,
  availableShells: ['availableShells'] as const,
  consoleCables: ['consoleCables'] as const,
  consoleDriverStatus: ['consoleDriverStatus'] as const,
  terminalEnabled: ['terminalEnabled'] as const,
  filesEnabled: ['filesEnabled'] as const,
  pcapEnabled: ['pcapEnabled'] as const,
  filesLocalRoots: ['filesLocalRoots'] as const,
  filesRemoteDir: (sessionId: string, path: string) => ['filesRemoteDir', sessionId, path] as const,
  filesLocalDir: (path: string | null) => ['filesLocalDir', path] as const,
  pcapOpenCaptures: ['pcapOpenCaptures'] as const,
  pcapInterfaces: ['pcapInterfaces'] as const,
  pcapCapturesDir: ['pcapCapturesDir'] as const,
  pcapConfiguredDir: ['pcapConfiguredDir'] as const,
  pcapRows: (id: string, filter: string | null, offset: number) => ['pcapRows', id, filter, offset] as const,
  pcapDetail: (id: string, n: number) => ['pcapDetail', id, n] as const,
  pcapBytes: (id: string, n: number) => ['pcapBytes', id, n] as const,
  pcapOverview: (id: string) => ['pcapOverview', id] as const,
  pcapFindings: (id: string) => ['pcapFindings', id] as const,
  pcapFlows: (id: string) => ['pcapFlows', id] as const,
  pcapProtos: (id: string) => ['pcapProtos', id] as const,
  cloudMe: ['cloud', 'me'] as const,
  networkState: ['network', 'state'] as const,
  agentChatSettings: ['agentChat', 'settings'] as const,
  chatsBackend: ['chats', 'backend'] as const,
  byokStatus: ['byok', 'status'] as const,
  localModelsSettings: ['local-models', 'settings'] as const,
  localModelsEndpoints: ['local-models', 'endpoints'] as const,
  localModelsStatus: ['local-models', 'status'] as const,
  localModelsEndpointsStatus: ['local-models', 'endpoints-status'] as const,
  networkSettings: ['network', 'settings'] as const,
  policySettings: ['policy', 'settings'] as const,
  developerSettings: ['developerSettings'] as const,
  updaterCheck: ['updater', 'check'] as const,
  fontsMonospace: ['fonts', 'monospace'] as const,
  monospaceFonts: ['monospaceFonts'] as const,
};

export const devicesQuery = queryOptions({ queryKey: queryKeys.devices, queryFn: () => cmd.listDevices() });
export const groupsQuery = queryOptions({ queryKey: queryKeys.groups, queryFn: () => cmd.listGroups() });
export const authProfilesQuery = queryOptions({
  queryKey: queryKeys.authProfiles,
  queryFn: () => cmd.listAuthProfiles(),
});
export const authProfileEnrolledQuery = (profile: string, keyring: boolean) =>
  queryOptions({
    queryKey: queryKeys.authProfileEnrolled(profile),
    queryFn: () => cmd.testSecretResolve(profile),
    enabled: keyring,
    staleTime: 30_000,
    retry: false,
  });
export const backendAvailabilityQuery = queryOptions({
  queryKey: queryKeys.backendAvailability,
  queryFn: () => cmd.secretBackendAvailability(),
  staleTime: NEVER,
});
export const sshKeyProbeQuery = (paths: string[]) =>
  queryOptions({
    queryKey: queryKeys.sshKeyProbe(paths),
    queryFn: () => cmd.probeSshKeys(paths),
    staleTime: NEVER,
    enabled: paths.length > 0,
  });
export const apiSessionsQuery = queryOptions({
  queryKey: queryKeys.apiSessions,
  queryFn: () => cmd.listApiSessions(),
});
export const sessionsQuery = queryOptions({ queryKey: queryKeys.sessions, queryFn: () => cmd.listOpenSessions() });
export const sessionLogsQuery = queryOptions({
  queryKey: queryKeys.sessionLogs,
  queryFn: () => cmd.listSessionLogs(),
});
export const capturesQuery = (open: boolean) =>
  queryOptions({ queryKey: queryKeys.captures, queryFn: () => cmd.listCaptures(), enabled: open });
export const capturesDirQuery = (open: boolean) =>
  queryOptions({ queryKey: queryKeys.capturesDir, queryFn: () => cmd.capturesDirPath(), enabled: open });
export const availableShellsQuery = queryOptions({
  queryKey: queryKeys.availableShells,
  queryFn: () => cmd.listAvailableShells(),
  staleTime: 5 * MIN,
});
export const consoleCablesQuery = queryOptions({
  queryKey: queryKeys.consoleCables,
  queryFn: () => cmd.listConsoleCables(),
  staleTime: 30_000,
  placeholderData: [],
});
export const consoleDriverStatusQuery = queryOptions({
  queryKey: queryKeys.consoleDriverStatus,
  queryFn: () => cmd.listConsoleDriverStatus(),
  staleTime: MIN,
  placeholderData: { missing_drivers: [] },
});
// The feature switches count as on until the core answers.
const featureSwitch = (key: readonly [string], fn: () => Promise<boolean>) =>
  queryOptions({ queryKey: key, queryFn: fn, staleTime: NEVER, placeholderData: true });
export const terminalEnabledQuery = featureSwitch(queryKeys.terminalEnabled, () => cmd.terminalEnabled());
export const filesEnabledQuery = featureSwitch(queryKeys.filesEnabled, () => cmd.filesEnabled());
export const pcapEnabledQuery = featureSwitch(queryKeys.pcapEnabled, () => cmd.pcapEnabled());
export const filesLocalRootsQuery = queryOptions({
  queryKey: queryKeys.filesLocalRoots,
  queryFn: () => cmd.filesLocalRoots(),
  staleTime: 5 * MIN,
});
export const filesRemoteDirQuery = (sessionId: string | null, path: string | null) =>
  queryOptions({
    queryKey: queryKeys.filesRemoteDir(sessionId ?? '', path ?? ''),
    queryFn: () => cmd.filesListDir(sessionId!, path!),
    staleTime: 0,
    enabled: Boolean(sessionId) && Boolean(path),
  });
export const filesLocalDirQuery = (path: string | null) =>
  queryOptions({ queryKey: queryKeys.filesLocalDir(path), queryFn: () => cmd.filesLocalListDir(path), staleTime: 0 });
export const pcapOpenCapturesQuery = queryOptions({
  queryKey: queryKeys.pcapOpenCaptures,
  queryFn: () => cmd.pcapListOpen(),
  staleTime: NEVER,
});
export const pcapInterfacesQuery = queryOptions({
  queryKey: queryKeys.pcapInterfaces,
  queryFn: () => cmd.pcapListInterfaces(),
  staleTime: 30_000,
});
export const pcapCapturesDirQuery = queryOptions({
  queryKey: queryKeys.pcapCapturesDir,
  queryFn: () => cmd.pcapCapturesDir(),
  staleTime: 30_000,
});
export const pcapConfiguredDirQuery = queryOptions({
  queryKey: queryKeys.pcapConfiguredDir,
  queryFn: () => cmd.pcapConfiguredDir(),
  staleTime: 30_000,
});
export const PCAP_PAGE = 300;
export const pcapRowsQuery = (id: string, filter: string | null, offset: number) =>
  queryOptions({
    queryKey: queryKeys.pcapRows(id, filter, offset),
    queryFn: () => cmd.pcapRows(id, filter, offset, PCAP_PAGE),
    staleTime: NEVER,
  });
export const pcapDetailQuery = (id: string, n: number) =>
  queryOptions({ queryKey: queryKeys.pcapDetail(id, n), queryFn: () => cmd.pcapPacketDetail(id, n), staleTime: NEVER });
export const pcapBytesQuery = (id: string, n: number) =>
  queryOptions({ queryKey: queryKeys.pcapBytes(id, n), queryFn: () => cmd.pcapPacketBytes(id, n), staleTime: NEVER });
export const pcapOverviewQuery = (id: string) =>
  queryOptions({ queryKey: queryKeys.pcapOverview(id), queryFn: () => cmd.pcapOverview(id), staleTime: NEVER });
export const pcapFindingsQuery = (id: string) =>
  queryOptions({ queryKey: queryKeys.pcapFindings(id), queryFn: () => cmd.pcapFindings(id), staleTime: NEVER });
export const pcapFlowsQuery = (id: string) =>
  queryOptions({
    queryKey: queryKeys.pcapFlows(id),
    queryFn: () => cmd.pcapConversations(id, 'bytes', 100),
    staleTime: NEVER,
  });
export const pcapProtosQuery = (id: string) =>
  queryOptions({ queryKey: queryKeys.pcapProtos(id), queryFn: () => cmd.pcapProtocolTree(id), staleTime: NEVER });

// The signed-in account, shared by every view that needs it; never retried so a
// signed-out state shows at once. Signed out is an error here: a view mounted
// later (the chat panel after its download) reads that answer rather than asking
// again; sign-in, sign-out and the account page ask explicitly.
export const accountDataQuery = queryOptions({
  queryKey: queryKeys.cloudMe,
  queryFn: () => cmd.cloudMe(),
  staleTime: MIN,
  refetchInterval: 30 * MIN,
  retry: false,
  retryOnMount: false,
});

// Asked once for the whole page; the core's change events keep it current.
export const networkStateQuery = queryOptions({
  queryKey: queryKeys.networkState,
  queryFn: async () => String(await cmd.networkState()),
  staleTime: NEVER,
  retry: false,
});

export const agentChatSettingsQuery = queryOptions({
  queryKey: queryKeys.agentChatSettings,
  queryFn: () => cmd.getAgentChatSettings(),
});
export const chatsBackendQuery = queryOptions({
  queryKey: queryKeys.chatsBackend,
  queryFn: () => cmd.chatList(),
  staleTime: NEVER,
});
export const byokStatusQuery = queryOptions({ queryKey: queryKeys.byokStatus, queryFn: () => cmd.byokStatus() });
export const localModelsSettingsQuery = queryOptions({
  queryKey: queryKeys.localModelsSettings,
  queryFn: () => cmd.getLocalModelsSettings(),
  staleTime: 15_000,
  retry: false,
});
export const localModelsEndpointsQuery = queryOptions({
  queryKey: queryKeys.localModelsEndpoints,
  queryFn: () => cmd.localEndpointsList(),
  staleTime: 15_000,
});
export const localModelsStatusQuery = queryOptions({
  queryKey: queryKeys.localModelsStatus,
  queryFn: () => cmd.localModelsStatus(),
  staleTime: 15_000,
  refetchInterval: MIN,
  retry: false,
});
export const localModelsEndpointsStatusQuery = queryOptions({
  queryKey: queryKeys.localModelsEndpointsStatus,
  queryFn: () => cmd.localEndpointsStatus(),
  staleTime: 15_000,
  refetchInterval: MIN,
  retry: false,
});
export const networkSettingsQuery = queryOptions({
  queryKey: queryKeys.networkSettings,
  queryFn: () => cmd.getNetworkSettings(),
  staleTime: 0,
});
export const policySettingsQuery = queryOptions({
  queryKey: queryKeys.policySettings,
  queryFn: () => cmd.getPolicySettings(),
  staleTime: 0,
});
export const developerSettingsQuery = queryOptions({
  queryKey: queryKeys.developerSettings,
  queryFn: () => cmd.developerSettings(),
  staleTime: 30_000,
});

// The cloud service's web origin: fixed for the run; a failure means the build names none.
export const webOriginQuery = queryOptions({
  queryKey: queryKeys.webOrigin,
  queryFn: () => cmd.cloudWebBaseUrl(),
  staleTime: NEVER,
  retry: false,
  refetchOnWindowFocus: false,
});

// The two fonts shipped with the application come before the system's.
export const BUILT_IN_MONOSPACE_FONTS = ['JetBrains Mono', 'Cascadia Mono'];

// Width of a sample text in a CSS font ("16px ..."); null when nothing can measure.
export type TextWidth = (font: string) => number;

const FONT_SAMPLE = 'mmmMMMwwwiiilll|||@#%WW10O';

export function canvasTextWidth(doc: Document = document): TextWidth | null {
  try {
    const ctx = doc.createElement('canvas').getContext('2d');
    if (!ctx) return null;
    return (font) => {
      ctx.font = font;
      return ctx.measureText(FONT_SAMPLE).width;
    };
  } catch {
    return null;
  }
}

// A family the renderer cannot draw falls back to the generic one, so its sample
// is as wide as the generic's. Measured against two generics, since the system's
// monospace default is itself one of the listed families.
export function renderableFamilies(families: string[], width: TextWidth | null): string[] {
  if (!width) return families;
  const mono = width('16px monospace');
  const serif = width('16px serif');
  const usable = families.filter((f) => {
    const quoted = `"${f.replace(/"/g, '')}"`;
    return width(`16px ${quoted}, monospace`) !== mono || width(`16px ${quoted}, serif`) !== serif;
  });
  // A renderer that measures nothing apart is no reason to offer nothing.
  return usable.length > 0 ? usable : families;
}

export async function listUsableMonospaceFonts(width: TextWidth | null = canvasTextWidth()): Promise<string[]> {
  const system = await cmd.listMonospaceFonts();
  try {
    await document.fonts?.ready;
  } catch {
    // measured with whatever has loaded
  }
  const usable = renderableFamilies(system, width);
  return [...BUILT_IN_MONOSPACE_FONTS, ...usable.filter((f) => !BUILT_IN_MONOSPACE_FONTS.includes(f))];
}
export const monospaceFontsQuery = queryOptions({
  queryKey: queryKeys.fontsMonospace,
  queryFn: () => listUsableMonospaceFonts(),
  staleTime: NEVER,
});
