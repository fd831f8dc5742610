import { ApiRequestWorkspace } from '../api/ApiRequestWorkspace';
import { FileTransferPane } from '../files/FileTransferPane';
import { PacketCapturePane } from '../pcap/PacketCapturePane';
import type { TabRecord } from '../store/tabs';
import { SplitPaneView } from './SplitPaneView';

const PLACEHOLDER: Record<string, string> = {
  pcap: 'Capture view',
};

export function TabContent({ tab, visible }: { tab: TabRecord; visible: boolean }) {
  return (
    <div className="tab-content" hidden={!visible} data-testid={`tab-content-${tab.sessionId}`}>
      {tab.kind === 'api' ? (
        <ApiRequestWorkspace controllerId={tab.apiSessionId ?? tab.deviceId} tabId={tab.sessionId} active={visible} />
      ) : tab.kind === 'files' ? (
        <FileTransferPane tab={tab} active={visible} />
      ) : tab.kind === 'pcap' ? (
        <PacketCapturePane tab={tab} active={visible} />
      ) : tab.kind && tab.kind !== 'local' ? (
        <div className="empty-panel">
          <p className="text-muted">
            {PLACEHOLDER[tab.kind]} · <span className="mono">{tab.deviceId}</span>
          </p>
        </div>
      ) : (
        <SplitPaneView tab={tab} visible={visible} />
      )}
    </div>
  );
}
