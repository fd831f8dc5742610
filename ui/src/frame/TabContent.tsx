import { LazyView, lazyNamed } from '../lib/lazy';
import type { TabRecord } from '../store/tabs';

const ApiRequestWorkspace = lazyNamed(() => import('../api/ApiRequestWorkspace'), 'ApiRequestWorkspace');
const FileTransferPane = lazyNamed(() => import('../files/FileTransferPane'), 'FileTransferPane');
const PacketCapturePane = lazyNamed(() => import('../pcap/PacketCapturePane'), 'PacketCapturePane');
const SplitPaneView = lazyNamed(() => import('./SplitPaneView'), 'SplitPaneView');

// Most tabs are terminals: their view is fetched as soon as the first view has
// painted, so opening one rarely waits. A failure here shows when a tab opens.
export function preloadTerminalView() {
  SplitPaneView.preload().catch(() => {});
}

const PLACEHOLDER: Record<string, string> = {
  pcap: 'Capture view',
};

export function TabContent({ tab, visible }: { tab: TabRecord; visible: boolean }) {
  return (
    <div className="tab-content" hidden={!visible} data-testid={`tab-content-${tab.sessionId}`}>
      {tab.kind === 'api' ? (
        <LazyView what="API workspace">
          <ApiRequestWorkspace controllerId={tab.apiSessionId ?? tab.deviceId} tabId={tab.sessionId} active={visible} />
        </LazyView>
      ) : tab.kind === 'files' ? (
        <LazyView what="file transfer pane">
          <FileTransferPane tab={tab} active={visible} />
        </LazyView>
      ) : tab.kind === 'pcap' ? (
        <LazyView what="capture view">
          <PacketCapturePane tab={tab} active={visible} />
        </LazyView>
      ) : tab.kind && tab.kind !== 'local' ? (
        <div className="empty-panel">
          <p className="text-muted">
            {PLACEHOLDER[tab.kind]} · <span className="mono">{tab.deviceId}</span>
          </p>
        </div>
      ) : (
        <LazyView what="terminal view">
          <SplitPaneView tab={tab} visible={visible} />
        </LazyView>
      )}
    </div>
  );
}
