import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { Command } from 'cmdk';
import { Compass, Palette, Plug, SquareTerminal, TerminalSquare, X } from 'lucide-react';
import { Fragment, useEffect, useMemo, useState } from 'react';
import { isAccountProblem } from '../bridge/errors';
import { accountDataQuery, availableShellsQuery, devicesQuery } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';
import { requestFocus, restoreFocus } from '../lib/focusHome';
import { openShell } from '../local-shell/open';
import { defaultShell } from '../local-shell/shells';
import { notifyFailure } from '../notify/toast';
import { DEFAULT_THEME_ID } from '../theme/themes';
import { trapTab } from '../lib/modalFocus';
import { refreshInventory } from '../devices/refreshInventory';
import { connectInNewTab, disconnectAndRemove } from '../session/ops';
import { ui, useInterface } from '../store';
import { paletteGroups, rankGroups, type PaletteAction, type PaletteEntry, type PaletteIcon } from './paletteEntries';
import { startNewChat } from './startNewChat';

// Presses a button another view owns (the devices sidebar's "Add device", the
// account button), so both paths share one behaviour.
export function pressButton(selector: string) {
  const el = document.querySelector<HTMLElement>(selector);
  el?.click();
}

async function openDefaultShell() {
  try {
    const shell = defaultShell(await queryClient.fetchQuery(availableShellsQuery));
    if (!shell) throw new Error('no shell was found on this computer');
    await openShell(shell);
  } catch (e) {
    notifyFailure('Failed to open local shell', e);
  }
}

function run(action: PaletteAction) {
  const s = ui();
  switch (action.type) {
    case 'captures':
      return s.openCaptures();
    case 'add-device':
      return pressButton('[data-testid="add-device-button"]');
    case 'import':
      return s.openImport();
    case 'auth-profiles':
      return s.openAuthProfileManager();
    case 'settings':
      return s.openSettingsDialog();
    case 'toggle-sidebar':
      s.toggleSidebar();
      return requestFocus(ui().sidebarCollapsed ? 'content' : 'sidebar', 500);
    case 'toggle-chat':
      s.toggleChatPanel();
      return requestFocus(ui().chatPanelOpen ? 'chat' : 'content', 500);
    case 'new-chat':
      void startNewChat();
      return requestFocus('chat');
    case 'toggle-session-info':
      return s.toggleSessionInfoPanel();
    case 'refresh-inventory':
      return void refreshInventory();
    case 'signin':
      return s.openSigninDialog();
    case 'signout':
      return pressButton('button[aria-label="Account"]');
    case 'connect':
      return void connectInNewTab(action.deviceId);
    case 'local-shell':
      return void openDefaultShell();
    case 'theme':
      return s.setThemeId(action.themeId);
    case 'focus':
      s.setActiveTab(action.sessionId);
      return requestFocus('content', 500);
    case 'close':
      return void disconnectAndRemove(action.sessionId);
  }
}

const ICONS: Record<PaletteIcon, typeof Compass> = {
  nav: Compass,
  device: Plug,
  session: SquareTerminal,
  close: X,
  shell: TerminalSquare,
  theme: Palette,
};

function Entry({ entry }: { entry: PaletteEntry }) {
  const Icon = ICONS[entry.icon];
  return (
    <Command.Item
      value={entry.id}
      onSelect={() => {
        ui().closeCommandPalette();
        run(entry.action);
      }}
      className="palette-item"
      data-testid={entry.id}
    >
      <Icon size={16} className="palette-icon" aria-hidden />
      <span className="palette-text">
        <span className="palette-label">{entry.label}</span>
        {entry.description && <span className="palette-description">{entry.description}</span>}
      </span>
      {entry.shortcut && <kbd className="palette-shortcut">{entry.shortcut}</kbd>}
    </Command.Item>
  );
}

export function CommandPalette() {
  const open = useInterface((s) => s.commandPaletteOpen);
  const scope = useInterface((s) => s.commandPaletteScope);
  const sessions = useInterface((s) => s.sessions);
  const themeId = useInterface((s) => s.preferences.themeId) ?? DEFAULT_THEME_ID;
  const [search, setSearch] = useState('');
  const searching = search.trim() !== '';
  useEffect(() => {
    if (!open) setSearch('');
  }, [open]);
  const devices = useQuery(devicesQuery);
  const account = useQuery(accountDataQuery);
  const signinNeeded = account.isError && isAccountProblem(account.error);
  const userId = account.data && !account.isError ? account.data.user_id : null;
  const groups = useMemo(
    () =>
      rankGroups(
        paletteGroups(scope, devices.data ?? [], sessions, { signinNeeded, userId }, { searching, currentThemeId: themeId }),
        search,
      ),
    [scope, devices.data, sessions, signinNeeded, userId, searching, themeId, search],
  );

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && ui().closeCommandPalette()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="palette"
          aria-describedby="palette-description"
          onKeyDownCapture={trapTab}
          onCloseAutoFocus={(e) => {
            // The command's own target, a dialog it opened, or back where the
            // user was; never the page body.
            e.preventDefault();
            restoreFocus();
          }}
        >
          <Dialog.Title className="sr-only">Command palette</Dialog.Title>
          <Dialog.Description id="palette-description" className="sr-only">
            Run a navigation command or search for devices and sessions.
          </Dialog.Description>
          {/* Filtered and ranked here (rankGroups): the list shows entries in the order given. */}
          <Command shouldFilter={false} loop>
            <Command.Input
              className="palette-input"
              placeholder={scope === 'sessions' ? 'Jump to an open session...' : 'Type a command or search devices...'}
              autoFocus
              value={search}
              onValueChange={setSearch}
            />
            <Command.List className="palette-list">
              <Command.Empty className="palette-empty">
                {scope === 'sessions' ? 'No open sessions to jump to.' : 'No matches.'}
              </Command.Empty>
              {groups.map((g, i) => (
                <Fragment key={g.heading}>
                  {i > 0 && <Command.Separator className="palette-separator" />}
                  <Command.Group heading={g.heading} className="palette-group">
                    {g.entries.map((e) => (
                      <Entry key={e.id} entry={e} />
                    ))}
                  </Command.Group>
                </Fragment>
              ))}
            </Command.List>
          </Command>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
