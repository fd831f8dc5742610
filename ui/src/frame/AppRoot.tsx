import * as Tooltip from '@radix-ui/react-tooltip';
import { useQuery } from '@tanstack/react-query';
import { NoticeCard } from '../cards/NoticeCard';
import { ChatRootDialogs } from '../chat/hosts';
import { UpdateCard } from '../cards/UpdateCard';
import { AuthProfileManager } from '../devices/AuthProfiles';
import { accountDataQuery } from '../ipc/queries';
import { CommandPalette } from '../menu/CommandPalette';
import { GlobalShortcuts } from '../menu/GlobalShortcuts';
import { MenuBridge } from '../menu/MenuBridge';
import { ChatNotificationCenter } from '../notify/ChatNotificationCenter';
import { ToastArea } from '../notify/ToastArea';
import { useInterface } from '../store';
import { ConnectionPrompts } from '../terminal/ConnectionPrompts';
import { ThemeFollower } from '../theme/ThemeFollower';
import { ChatPanelFrame } from './ChatPanelFrame';
import { OfflineBanner } from './OfflineBanner';
import { SessionInfoPanel } from './SessionInfoPanel';
import { Sidebar } from './Sidebar';
import { ViewSwitcher } from './ViewSwitcher';
import { Workspace } from './Workspace';

// At the root rather than in the devices sidebar, so the palette can open it
// from any view and while the sidebar is collapsed.
function ProfileManagerHost() {
  const open = useInterface((s) => s.authProfileManagerOpen);
  return open ? <AuthProfileManager /> : null;
}

function TermsGate() {
  return (
    <main className="workspace" data-testid="terms-gate">
      <div className="empty-panel">
        <h1 className="panel-title">Terms of service</h1>
      </div>
    </main>
  );
}

export function AppRoot() {
  const account = useQuery(accountDataQuery);
  const termsGate = account.data?.requires_terms_acceptance === true;
  return (
    <Tooltip.Provider delayDuration={400}>
      <ThemeFollower />
      <MenuBridge />
      <GlobalShortcuts />
      <div className="app-root">
        <OfflineBanner />
        <div className="app-row">
          {termsGate ? (
            <TermsGate />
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
      <div className="card-column">
        <NoticeCard />
        <UpdateCard />
      </div>
      <ToastArea />
    </Tooltip.Provider>
  );
}
