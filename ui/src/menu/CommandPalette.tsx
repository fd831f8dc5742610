import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { Command, defaultFilter } from 'cmdk';
import { Compass, Plug, SquareTerminal, X } from 'lucide-react';
import { useMemo } from 'react';
import { isAccountProblem } from '../bridge/errors';
import { accountDataQuery, devicesQuery } from '../ipc/queries';
import { trapTab } from '../lib/modalFocus';
import { refreshInventory } from '../devices/refreshInventory';
import { connectInNewTab, disconnectAndRemove } from '../session/ops';
import { ui, useInterface } from '../store';
import { matchText, paletteGroups, type PaletteAction, type PaletteEntry, type PaletteIcon } from './paletteEntries';
import { startNewChat } from './startNewChat';

// Presses a button another view owns (the devices sidebar's "Add device", the
// account button), so both paths share one behaviour.
export function pressButton(selector: string) {
  const el = document.querySelector<HTMLElement>(selector);
  el?.click();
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
      return s.toggleSidebar();
    case 'toggle-chat':
      return s.toggleChatPanel();
    case 'new-chat':
      return void startNewChat();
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
    case 'focus':
      return s.setActiveTab(action.sessionId);
    case 'close':
      return void disconnectAndRemove(action.sessionId);
  }
}

const ICONS: Record<PaletteIcon, typeof Compass> = { nav: Compass, device: Plug, session: SquareTerminal, close: X };

function Entry({ entry }: { entry: PaletteEntry }) {
  const Icon = ICONS[entry.icon];
  return (
    <Command.Item
      value={entry.id}
      keywords={[matchText(entry)]}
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
  const devices = useQuery(devicesQuery);
  const account = useQuery(accountDataQuery);
  const signinNeeded = account.isError && isAccountProblem(account.error);
  const userId = account.data && !account.isError ? account.data.user_id : null;
  const groups = useMemo(
    () => paletteGroups(scope, devices.data ?? [], sessions, { signinNeeded, userId }),
    [scope, devices.data, sessions, signinNeeded, userId],
  );

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && ui().closeCommandPalette()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="palette" aria-describedby="palette-description" onKeyDownCapture={trapTab}>
          <Dialog.Title className="sr-only">Command palette</Dialog.Title>
          <Dialog.Description id="palette-description" className="sr-only">
            Run a navigation command or search for devices and sessions.
          </Dialog.Description>
          <Command
            filter={(value, search, keywords) => (search ? defaultFilter(keywords?.join(' ') ?? value, search) : 1)}
            loop
          >
            <Command.Input
              className="palette-input"
              placeholder={scope === 'sessions' ? 'Jump to an open session...' : 'Type a command or search devices...'}
              autoFocus
            />
            <Command.List className="palette-list">
              <Command.Empty className="palette-empty">
                {scope === 'sessions' ? 'No open sessions to jump to.' : 'No matches.'}
              </Command.Empty>
              {groups.map((g, i) => (
                <div key={g.heading}>
                  {i > 0 && <Command.Separator className="palette-separator" />}
                  <Command.Group heading={g.heading} className="palette-group">
                    {g.entries.map((e) => (
                      <Entry key={e.id} entry={e} />
                    ))}
                  </Command.Group>
                </div>
              ))}
            </Command.List>
          </Command>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
