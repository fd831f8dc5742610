import { useQuery } from '@tanstack/react-query';
import { openExternalUrl } from '../bridge/plugins';
import { errorText } from '../bridge/errors';
import { devicesQuery } from '../ipc/queries';
import { useWebLinks } from '../lib/links';
import { pressButton } from '../menu/CommandPalette';
import { notifySuccess } from '../notify/toast';
import { ui, useInterface } from '../store';
import { BroadcastBar } from '../terminal/BroadcastBar';
import { ButtonBarView } from '../terminal/ButtonBarView';
import { LazyView, lazyNamed } from '../lib/lazy';
import { TabArea } from './TabArea';

const ImportView = lazyNamed(() => import('../import/ImportView'), 'ImportView');

function WelcomePanel() {
  const links = useWebLinks();
  return (
    <div className="empty-panel welcome" data-testid="welcome-panel">
      <h1 className="welcome-title">Welcome to Corvane</h1>
      <p className="text-muted">
        An SSH client with an embedded read-only AI for network investigation. Add your first device to begin.
      </p>
      <button
        type="button"
        className="button button--primary button--large"
        onClick={() => pressButton('[data-testid="add-device-button"]')}
      >
        Add your first device
      </button>
      <button type="button" className="link-button" onClick={() => ui().openImport()}>
        Import from SecureCRT, ssh_config, or CSV
      </button>
      {links && (
        <button type="button" className="link-button" onClick={() => openExternalUrl(links.quickStart).catch(() => {})}>
          View the quick-start guide
        </button>
      )}
    </div>
  );
}

function BrokenInventoryPanel({ message }: { message: string }) {
  const links = useWebLinks();
  return (
    <div className="empty-panel broken-inventory" data-testid="broken-inventory">
      <h1 className="panel-title">Inventory file failed to load</h1>
      <p className="text-muted">
        Corvane refuses to overwrite an invalid corvane.toml — fix the file on disk, then refresh from the sidebar
        header. The full error from the loader:
      </p>
      <pre className="error-box">{message}</pre>
      <div className="row-buttons">
        <button
          type="button"
          className="button"
          onClick={() =>
            navigator.clipboard
              ?.writeText(message)
              .then(() => notifySuccess('Error message copied'))
              .catch(() => {})
          }
        >
          Copy error
        </button>
        {links && (
          <button
            type="button"
            className="link-button"
            onClick={() => openExternalUrl(links.inventoryFormat).catch(() => {})}
          >
            Inventory format reference
          </button>
        )}
      </div>
    </div>
  );
}

function EmptyState() {
  const view = useInterface((s) => s.sidebarView);
  const activeDeviceId = useInterface((s) => s.activeDeviceId);
  const devices = useQuery(devicesQuery);
  if (view === 'terminal') return <p className="empty-text">Launch a shell from the sidebar to open a local terminal.</p>;
  if (devices.isError) return <BrokenInventoryPanel message={errorText(devices.error)} />;
  if (devices.data && devices.data.length === 0) return <WelcomePanel />;
  if (view === 'files') return <p className="empty-text">Open a file transfer session from the sidebar to browse a device.</p>;
  if (activeDeviceId) {
    return (
      <div className="empty-panel">
        <h2 className="mono device-heading">{activeDeviceId}</h2>
        <p className="text-muted">
          Double-click it or press <span className="font-medium">Enter</span> to open an SSH session.
        </p>
      </div>
    );
  }
  return <p className="empty-text">Select a device from the sidebar to begin.</p>;
}

export function Workspace() {
  const importOpen = useInterface((s) => s.importOpen);
  const hasTabs = useInterface((s) => s.sessions.length > 0);
  // The import view lies over the tabs rather than replacing them: a terminal
  // unmounted would lose its emulator and all its scrollback.
  return (
    <main className="workspace" data-testid="workspace">
      <div className="workspace-tabs" inert={importOpen} aria-hidden={importOpen || undefined}>
        <div className="workspace-main">{hasTabs ? <TabArea /> : <EmptyState />}</div>
        <ButtonBarView />
        <BroadcastBar />
      </div>
      {importOpen && (
        <div className="workspace-over">
          <LazyView what="import view" dialog onFailed={() => ui().closeImport()}>
            <ImportView />
          </LazyView>
        </div>
      )}
    </main>
  );
}
