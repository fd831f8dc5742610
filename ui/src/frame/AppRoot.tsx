import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { termsGateShown } from '../account/account';
import { SigninDialogHost } from '../account/SigninDialog';
import { TermsGate } from '../account/TermsGate';
import { NoticeCard } from '../cards/NoticeCard';
import { ChatRootDialogs } from '../chat/hosts';
import { UpdateCard } from '../cards/UpdateCard';
import { TransferListener } from '../files/listener';
import { accountDataQuery } from '../ipc/queries';
import { CommandPalette } from '../menu/CommandPalette';
import { GlobalShortcuts } from '../menu/GlobalShortcuts';
import { MenuBridge } from '../menu/MenuBridge';
import { ChatNotificationCenter } from '../notify/ChatNotificationCenter';
import { ToastArea } from '../notify/ToastArea';
import { LazyView, lazyNamed, whenIdle } from '../lib/lazy';
import { ui, useInterface } from '../store';
import { ConnectionPrompts } from '../terminal/ConnectionPrompts';
import { ThemeFollower } from '../theme/ThemeFollower';
import { ChatPanelFrame } from './ChatPanelFrame';
import { OfflineBanner } from './OfflineBanner';
import { SessionInfoPanel } from './SessionInfoPanel';
import { TooltipHost } from './Tooltips';
import { preloadTerminalView } from './TabContent';
import { Sidebar } from './Sidebar';
import { ViewSwitcher } from './ViewSwitcher';
import { Workspace } from './Workspace';

const AuthProfileManager = lazyNamed(() => import('../devices/AuthProfiles'), 'AuthProfileManager');
const SettingsDialogHost = lazyNamed(() => import('../settings/SettingsDialog'), 'SettingsDialogHost');

// At the root rather than in the devices sidebar, so the palette can open it
// from any view and while the sidebar is collapsed.
function ProfileManagerHost() {
  const open = useInterface((s) => s.authProfileManagerOpen);
  return open ? (
    <LazyView what="auth profile manager" dialog onFailed={() => ui().closeAuthProfileManager()}>
      <AuthProfileManager />
    </LazyView>
  ) : null;
}

function SettingsHost() {
  const open = useInterface((s) => s.settingsDialogOpen);
  return open ? (
    <LazyView what="settings" dialog onFailed={() => ui().closeSettingsDialog()}>
      <SettingsDialogHost />
    </LazyView>
  ) : null;
}

export function AppRoot() {
  const account = useQuery(accountDataQuery);
  const termsGate = termsGateShown(account);
  useEffect(() => whenIdle(preloadTerminalView), []);
  return (
    <>
      <ThemeFollower />
      <TransferListener />
      <MenuBridge />
      <GlobalShortcuts />
      <div className="app-root">
        <OfflineBanner />
        <div className="app-row">
          {termsGate ? (
            <TermsGate me={account.data!} />
          ) : (
            <>
              <ViewSwitcher />
              <Sidebar />
              <Workspace />
              <SessionInfoPanel />
              <ChatPanelFrame />
              <ProfileManagerHost />
            </>
          )}
        </div>
      </div>
      <ChatNotificationCenter />
      <ChatRootDialogs />
      <ConnectionPrompts />
      <CommandPalette />
      <SigninDialogHost />
      <SettingsHost />
      <div className="card-column">
        <NoticeCard />
        <UpdateCard />
      </div>
      <ToastArea />
      <TooltipHost />
    </>
  );
}
