import { Group, Panel, Separator } from 'react-resizable-panels';
import { ui, useInterface } from '../store';
import { find, focusedPaneId, isTerminal, type PaneNode, type TabRecord } from '../store/tabs';
import { useDrag, zoneId, type Edge } from './dragState';
import { TerminalPlaceholder } from './TerminalPlaceholder';
import { TerminalView } from '../terminal/TerminalView';

const EDGES: Edge[] = ['left', 'right', 'top', 'bottom'];

// Drop targets along a pane's edges, shown while a tab is being dragged.
function EdgeZones({ paneId }: { paneId: string }) {
  const dragging = useDrag((s) => s.draggingId !== null);
  const over = useDrag((s) => s.overZone);
  if (!dragging) return null;
  return (
    <>
      {EDGES.map((edge) => {
        const id = zoneId(paneId, edge);
        return <div key={edge} className={`edge-zone edge-zone--${edge}${over === id ? ' is-over' : ''}`} data-drop-id={id} />;
      })}
    </>
  );
}

function Leaf({ record, visible, split }: { record: TabRecord; visible: boolean; split: boolean }) {
  const focused = useInterface((s) => focusedPaneId(s) === record.sessionId);
  return (
    <div className={`pane${split && focused ? ' is-focused' : ''}`} data-pane-id={record.sessionId} data-visible={visible}>
      {isTerminal(record) ? (
        <TerminalView
          sessionId={record.sessionId}
          deviceId={record.deviceId}
          ended={record.ended}
          active={visible}
          inSplit={split}
          onMoveOut={() => ui().movePaneOut(record.sessionId)}
          isLocal={record.kind === 'local'}
        />
      ) : (
        <TerminalPlaceholder record={record} onFocus={() => ui().setActivePane(record.sessionId)} />
      )}
      {visible && <EdgeZones paneId={record.sessionId} />}
    </div>
  );
}

function Node({ node, visible, split }: { node: PaneNode; visible: boolean; split: boolean }) {
  const record = useInterface((s) => (node.type === 'leaf' ? find(s, node.sessionId) : undefined));
  if (node.type === 'leaf') return record ? <Leaf record={record} visible={visible} split={split} /> : null;
  return (
    <Group orientation={node.dir === 'row' ? 'horizontal' : 'vertical'} className="split">
      {node.children.map((child, i) => (
        <PanelWithSeparator key={child.type === 'leaf' ? child.sessionId : `split-${i}`} first={i === 0}>
          <Node node={child} visible={visible} split={split} />
        </PanelWithSeparator>
      ))}
    </Group>
  );
}

function PanelWithSeparator({ first, children }: { first: boolean; children: React.ReactNode }) {
  return (
    <>
      {!first && <Separator className="split-handle" />}
      <Panel minSize="10" className="split-panel">
        {children}
      </Panel>
    </>
  );
}

// A terminal tab: its pane tree, or the tab alone while it has no panes.
export function SplitPaneView({ tab, visible }: { tab: TabRecord; visible: boolean }) {
  const tree: PaneNode = tab.layout ?? { type: 'leaf', sessionId: tab.sessionId };
  const split = tree.type === 'split' && countLeaves(tree) > 1;
  return (
    <div className="split-root">
      <Node node={tree} visible={visible} split={split} />
    </div>
  );
}

function countLeaves(n: PaneNode): number {
  return n.type === 'leaf' ? 1 : n.children.reduce((k, c) => k + countLeaves(c), 0);
}
