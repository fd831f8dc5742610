// The command palette's entries: navigation commands, a connect entry per device
// and a focus and close entry per open session.
import type { DeviceMeta } from '../ipc/types';
import { THEMES } from '../theme/themes';
import { matchScore } from './ranking';
import type { PaletteScope } from '../store/interfaceStore';
import { tabLabels, type TabRecord } from '../store/tabs';

export type PaletteAction =
  | { type: 'captures' }
  | { type: 'add-device' }
  | { type: 'import' }
  | { type: 'auth-profiles' }
  | { type: 'settings' }
  | { type: 'toggle-sidebar' }
  | { type: 'toggle-chat' }
  | { type: 'new-chat' }
  | { type: 'toggle-session-info' }
  | { type: 'refresh-inventory' }
  | { type: 'signin' }
  | { type: 'signout' }
  | { type: 'local-shell' }
  | { type: 'theme'; themeId: string }
  | { type: 'connect'; deviceId: string }
  | { type: 'focus'; sessionId: string }
  | { type: 'close'; sessionId: string };

export type PaletteIcon = 'nav' | 'device' | 'session' | 'close' | 'shell' | 'theme';

export interface PaletteEntry {
  id: string;
  label: string;
  description?: string;
  shortcut?: string;
  keywords: string[];
  icon: PaletteIcon;
  action: PaletteAction;
}

export interface PaletteGroup {
  heading: 'Navigation' | 'Devices' | 'Sessions' | 'Themes';
  entries: PaletteEntry[];
}

export interface AccountView {
  // Reading the account failed with a sign-in problem.
  signinNeeded: boolean;
  // The account data is present and its last read did not fail.
  userId: string | null;
}

function navigation(account: AccountView): PaletteEntry[] {
  const nav = (e: Omit<PaletteEntry, 'icon' | 'keywords'> & { keywords?: string[] }): PaletteEntry => ({
    icon: 'nav',
    keywords: [],
    ...e,
  });
  const entries: PaletteEntry[] = [
    nav({
      id: 'nav-captures',
      label: 'Compare captures / diff output...',
      description: "Capture a command's output and diff two captures",
      keywords: ['diff', 'compare', 'capture', 'drift', 'show run', 'config'],
      action: { type: 'captures' },
    }),
    nav({
      id: 'nav-add-device',
      label: 'Add device...',
      description: 'Create a new SSH device entry in the inventory',
      keywords: ['new', 'create', 'inventory'],
      action: { type: 'add-device' },
    }),
    nav({
      id: 'nav-import',
      label: 'Import connections...',
      description: 'Bulk-import devices from SecureCRT, MTPuTTY, MobaXterm, ssh_config, or CSV — or sync from NetBox',
      keywords: ['bulk', 'securecrt', 'scrt', 'mtputty', 'putty', 'mobaxterm', 'moba', 'ssh_config', 'csv', 'migrate', 'netbox', 'sync'],
      action: { type: 'import' },
    }),
    nav({
      id: 'nav-auth-profiles',
      label: 'Manage auth profiles...',
      description: 'List, edit, and delete saved credentials',
      keywords: ['credentials', 'ssh', 'password', 'secret'],
      action: { type: 'auth-profiles' },
    }),
    nav({ id: 'nav-settings', label: 'Open settings...', keywords: ['preferences', 'config'], action: { type: 'settings' } }),
    nav({ id: 'nav-toggle-sidebar', label: 'Toggle sidebar', shortcut: 'Ctrl+B', action: { type: 'toggle-sidebar' } }),
    nav({ id: 'nav-toggle-chat', label: 'Toggle chat panel', shortcut: 'Ctrl+J', action: { type: 'toggle-chat' } }),
    nav({
      id: 'nav-new-chat',
      label: 'New chat',
      description: 'Open a new AI chat tab',
      shortcut: 'Ctrl+T',
      keywords: ['chat', 'tab', 'conversation', 'ai'],
      action: { type: 'new-chat' },
    }),
    nav({
      id: 'nav-toggle-session-info',
      label: 'Toggle session info panel',
      shortcut: 'Ctrl+I',
      keywords: ['details', 'metadata', 'info'],
      action: { type: 'toggle-session-info' },
    }),
    nav({
      id: 'nav-refresh-inventory',
      label: 'Refresh inventory',
      description: 'Re-read corvane.toml from disk',
      keywords: ['reload'],
      action: { type: 'refresh-inventory' },
    }),
    nav({
      id: 'nav-local-shell',
      label: 'New local shell',
      description: 'Open a shell on this computer in a new tab',
      keywords: ['terminal', 'bash', 'console', 'local'],
      action: { type: 'local-shell' },
    }),
  ];
  if (account.signinNeeded) {
    entries.push(nav({ id: 'nav-signin', label: 'Sign in to Corvane Cloud', keywords: ['login', 'auth'], action: { type: 'signin' } }));
  } else if (account.userId !== null) {
    entries.push(
      nav({
        id: 'nav-signout',
        label: 'Sign out of Corvane Cloud',
        description: account.userId,
        keywords: ['logout'],
        action: { type: 'signout' },
      }),
    );
  }
  return entries;
}

function deviceEntries(devices: DeviceMeta[]): PaletteEntry[] {
  return devices.map((d) => ({
    id: `device-connect-${d.id}`,
    label: `Connect to ${d.id}`,
    description: `${d.host}:${d.port}${d.group ? ` · ${d.group}` : ''}`,
    keywords: [d.host, d.vendor, d.group ?? ''].filter((k) => k !== ''),
    icon: 'device' as const,
    action: { type: 'connect' as const, deviceId: d.id },
  }));
}

function sessionEntries(records: TabRecord[]): PaletteEntry[] {
  const labels = tabLabels(records);
  const out: PaletteEntry[] = [];
  for (const r of records) {
    const label = labels.get(r.sessionId)!;
    out.push({
      id: `session-focus-${r.sessionId}`,
      label: `Focus ${label}`,
      description: r.ended ? 'Session ended (read-only)' : 'Switch to this tab',
      keywords: [r.deviceId, r.sessionId],
      icon: 'session',
      action: { type: 'focus', sessionId: r.sessionId },
    });
    if (r.kind === 'files') continue;
    out.push({
      id: `session-close-${r.sessionId}`,
      label: `Close ${label}`,
      description: r.ended ? 'Remove the ended tab' : 'Disconnect and close the tab',
      keywords: [r.deviceId, r.sessionId, 'disconnect'],
      icon: 'close',
      action: { type: 'close', sessionId: r.sessionId },
    });
  }
  return out;
}

// One entry per theme; listed only while the user searches, so the unfiltered
// list stays short.
function themeEntries(currentThemeId: string): PaletteEntry[] {
  return THEMES.map((t) => ({
    id: `theme-${t.id}`,
    label: `Theme: ${t.name}`,
    description: t.id === currentThemeId ? 'Current theme' : `Switch to the ${t.mode} theme ${t.name}`,
    keywords: ['theme', 'colors', 'colours', 'appearance', t.mode],
    icon: 'theme' as const,
    action: { type: 'theme' as const, themeId: t.id },
  }));
}

export function paletteGroups(
  scope: PaletteScope,
  devices: DeviceMeta[],
  records: TabRecord[],
  account: AccountView,
  themes: { searching: boolean; currentThemeId: string } = { searching: false, currentThemeId: '' },
): PaletteGroup[] {
  const groups: PaletteGroup[] =
    scope === 'sessions'
      ? [{ heading: 'Sessions', entries: sessionEntries(records) }]
      : [
          { heading: 'Navigation', entries: navigation(account) },
          { heading: 'Devices', entries: deviceEntries(devices) },
          { heading: 'Sessions', entries: sessionEntries(records) },
          { heading: 'Themes', entries: themes.searching ? themeEntries(themes.currentThemeId) : [] },
        ];
  return groups.filter((g) => g.entries.length > 0);
}

// The text an entry is matched against.
export function matchText(e: PaletteEntry): string {
  return [e.label, e.description ?? '', ...e.keywords].filter((s) => s !== '').join(' ');
}

// The groups as the palette shows them for the typed text: entries that match,
// best first, and groups ordered by their best entry (ties keep their order).
export function rankGroups(groups: PaletteGroup[], search: string): PaletteGroup[] {
  if (search.trim() === '') return groups;
  const ranked = groups.map((g) => {
    const scored = g.entries
      .map((entry, at) => ({ entry, at, score: matchScore(entry.label, matchText(entry), search) }))
      .filter((s) => s.score > 0)
      .sort((a, b) => b.score - a.score || a.at - b.at);
    return { group: { ...g, entries: scored.map((s) => s.entry) }, best: scored[0]?.score ?? 0 };
  });
  return ranked
    .filter((r) => r.best > 0)
    .map((r, at) => ({ ...r, at }))
    .sort((a, b) => b.best - a.best || a.at - b.at)
    .map((r) => r.group);
}
