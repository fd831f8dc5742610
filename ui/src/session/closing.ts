// Closing tabs: which records still hold a live session, and the texts of the
// confirmation dialogs. The texts are lists of runs, bold where marked.
import { isFiles, isTerminal, type TabRecord } from '../store/tabs';

export interface Run {
  text: string;
  bold?: boolean;
}

export interface TransferView {
  ready: boolean;
  inProgress(sessionId: string): number;
}

export function isConnected(r: TabRecord, transfers: TransferView): boolean {
  if (isTerminal(r)) return !r.ended;
  if (isFiles(r)) return !r.ended && (!transfers.ready || transfers.inProgress(r.sessionId) > 0);
  return false;
}

export type CloseDecision =
  | { action: 'remove' } // API tab: the request view closes its own core session
  | { action: 'close-capture' }
  | { action: 'disconnect' } // disconnect the tab and its panes, remove the tab
  | { action: 'confirm'; dialog: CloseDialog };

export interface CloseDialog {
  title: string;
  body: Run[];
  confirm: string;
}

const deviceName = (r: TabRecord) => (r.deviceId ? r.deviceId : '(unknown)');

export function closeDecision(
  tab: TabRecord,
  panes: TabRecord[],
  warnOnSessionClose: boolean,
  transfers: TransferView,
): CloseDecision {
  if (tab.kind === 'api') return { action: 'remove' };
  if (tab.kind === 'pcap') return { action: 'close-capture' };
  if (tab.kind === 'files') {
    if (!isConnected(tab, transfers)) return { action: 'disconnect' };
    return { action: 'confirm', dialog: filesDialog(tab, transfers) };
  }
  const all = [tab, ...panes];
  if (!warnOnSessionClose || all.every((r) => r.ended)) return { action: 'disconnect' };
  return { action: 'confirm', dialog: terminalDialog(tab, panes.length > 0) };
}

function filesDialog(tab: TabRecord, transfers: TransferView): CloseDialog {
  const n = transfers.ready ? transfers.inProgress(tab.sessionId) : 0;
  const device = deviceName(tab);
  const body: Run[] =
    n > 0
      ? [
          { text: String(n), bold: true },
          {
            text: ` ${n === 1 ? 'transfer is' : 'transfers are'} still in progress to ${device}. Closing this tab cancels ${
              n === 1 ? 'it' : 'them'
            }; partly copied files are cleaned up.`,
          },
        ]
      : [
          {
            text: `Transfers to ${device} may still be in progress. Closing this tab cancels any that are; partly copied files are cleaned up.`,
          },
        ];
  return { title: 'Cancel transfers and close?', body, confirm: 'Close' };
}

function terminalDialog(tab: TabRecord, split: boolean): CloseDialog {
  const device = deviceName(tab);
  const body: Run[] = split
    ? [{ text: 'Closing this tab disconnects ' }, { text: 'all', bold: true }, { text: ` panes for ${device}.` }]
    : [{ text: `The connection to ${device} is still open. Closing this tab disconnects its session.` }];
  return { title: 'Close session?', body, confirm: 'Close' };
}

// The close-all dialog, or null when nothing is connected and all can go at once.
export function closeAllDialog(records: TabRecord[], transfers: TransferView): CloseDialog | null {
  const connected = records.filter((r) => isConnected(r, transfers)).length;
  if (connected === 0) return null;
  const total = records.length;
  const running = transfers.ready
    ? records.filter(isFiles).reduce((n, r) => n + transfers.inProgress(r.sessionId), 0)
    : 0;
  const body: Run[] = [
    { text: String(connected), bold: true },
    { text: ' of ' },
    { text: String(total), bold: true },
    {
      text: ` ${total === 1 ? 'session' : 'sessions'} ${connected === 1 ? 'is' : 'are'} still connected. Closing disconnects every open session and removes all tabs.`,
    },
  ];
  if (running > 0) {
    body.push(
      { text: ' Closing also cancels ' },
      { text: String(running), bold: true },
      { text: ` file ${running === 1 ? 'transfer' : 'transfers'} in progress.` },
    );
  }
  return { title: 'Close all sessions?', body, confirm: 'Close all' };
}

export function runsText(runs: Run[]): string {
  return runs.map((r) => r.text).join('');
}
