// A capture tab: the view filter on top, the packet list, the selected packet's
// fields and bytes, and the core's analysis at the right. Every answer comes from
// the core a page at a time; nothing here holds the whole capture.
import { useQuery } from '@tanstack/react-query';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import * as cmd from '../ipc/commands';
import { movedTo } from '../lib/listKeys';
import { MiddleText } from '../lib/MiddleText';
import {
  PCAP_PAGE,
  pcapBytesQuery,
  pcapDetailQuery,
  pcapFindingsQuery,
  pcapFlowsQuery,
  pcapOverviewQuery,
  pcapProtosQuery,
  pcapRowsQuery,
} from '../ipc/queries';
import type { TabRecord } from '../store/tabs';
import { FilterCheck } from './filterCheck';
import { decimalBytes, groupDigits, HEX_PER_LINE, hexLine, hexLineCount, pager, protoFamily, rttText, timeOfDay } from './format';
import type { Finding, PacketRow } from '../ipc/types';
import './pcap.css';

const ROW_PX = 22;
const HEX_LINE_PX = 16;
const OVERSCAN = 12;

export function PacketCapturePane({ tab, active }: { tab: TabRecord; active: boolean }) {
  const id = tab.sessionId;
  const [text, setText] = useState('');
  const [applied, setApplied] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const [offset, setOffset] = useState(0);
  const check = useRef<FilterCheck | null>(null);
  if (check.current === null) check.current = new FilterCheck((expr) => cmd.pcapValidateFilter(expr), setError);
  useEffect(() => () => check.current?.dispose(), []);

  const rows = useQuery({ ...pcapRowsQuery(id, applied, offset), enabled: active });

  const apply = (filter: string | null) => {
    setApplied(filter);
    setOffset(0);
    setSelected(null);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void check.current!.submit().then((filter) => {
      if (filter !== undefined) apply(filter);
    });
  };

  // A finding's link is applied at once, without a check.
  const showFinding = (filter: string) => {
    setText(filter);
    check.current!.accept(filter);
    apply(filter.trim() === '' ? null : filter.trim());
  };

  return (
    <div className="pcap-pane" data-testid="pcap-pane">
      <div className="pcap-filterbar">
        <div className="pcap-filter-row">
          <input
            className="input mono pcap-filter"
            aria-label="View filter"
            aria-invalid={error !== null}
            aria-describedby={error !== null ? `pcap-filter-error-${id}` : undefined}
            placeholder="View filter — e.g. tcp.port == 443 and ip.src == 10.0.0.0/24"
            spellCheck={false}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              check.current!.change(e.target.value);
            }}
            onKeyDown={onKeyDown}
          />
          <span className="text-muted pcap-matched" data-testid="pcap-matched">
            {rows.data ? `${groupDigits(rows.data.total_matched)} packets` : ''}
          </span>
        </div>
        {error !== null && (
          <div className="field-error pcap-filter-error" id={`pcap-filter-error-${id}`} role="alert">
            {error}
          </div>
        )}
      </div>
      {/* The hex view spans the pane's width: a line of sixteen bytes needs about
          seventy columns, more than a third of the pane has at the default size. */}
      <Group orientation="vertical" className="pcap-split">
        <Panel defaultSize="50" minSize="20" className="pcap-cell">
          <Group orientation="horizontal" className="pcap-split">
            <Panel defaultSize="68" minSize="30" className="pcap-cell">
              <PacketList
                rows={rows.data?.rows ?? []}
                total={rows.data?.total_matched ?? 0}
                offset={offset}
                filter={applied}
                selected={selected}
                onSelect={setSelected}
                onPage={(o) => {
                  setOffset(o);
                  setSelected(null);
                }}
              />
            </Panel>
            <Separator className="split-handle" />
            <Panel defaultSize="32" minSize="20" className="pcap-cell">
              <CaptureAnalysisTabs captureId={id} active={active} onShow={showFinding} />
            </Panel>
          </Group>
        </Panel>
        <Separator className="split-handle" />
        <Panel defaultSize="22" minSize="10" className="pcap-cell">
          <FieldTree captureId={id} number={selected} active={active} />
        </Panel>
        <Separator className="split-handle" />
        <Panel defaultSize="28" minSize="10" className="pcap-cell">
          <HexView captureId={id} number={selected} active={active} />
        </Panel>
      </Group>
    </div>
  );
}

function PacketList(p: {
  rows: PacketRow[];
  total: number;
  offset: number;
  filter: string | null;
  selected: number | null;
  onSelect(n: number): void;
  onPage(offset: number): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const listId = useId();
  const virtualizer = useVirtualizer({
    count: p.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_PX,
    overscan: OVERSCAN,
  });
  // A new page or filter starts at its top.
  useEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [p.offset, p.filter]);
  const pages = pager(p.offset, p.rows.length, p.total, PCAP_PAGE);
  // The arrows, Home/End and Page Up/Down move the selection within the page.
  const keyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = p.rows.findIndex((r) => r.number === p.selected);
    const page = Math.floor((scroller.current?.clientHeight ?? ROW_PX) / ROW_PX);
    const to = movedTo(e, at, p.rows.length, page);
    if (to === null) return;
    e.preventDefault();
    p.onSelect(p.rows[to].number);
    virtualizer.scrollToIndex(to, { align: 'auto' });
  };
  return (
    <div className="pcap-list">
      <div className="pcap-row pcap-row--head" role="row">
        <span>no.</span>
        <span>time</span>
        <span>source</span>
        <span>destination</span>
        <span>proto</span>
        <span>len</span>
        <span>info</span>
      </div>
      <div
        ref={scroller}
        className="pcap-list-body"
        role="grid"
        aria-label="Packets"
        tabIndex={0}
        aria-activedescendant={p.selected !== null && p.rows.some((r) => r.number === p.selected) ? `${listId}-${p.selected}` : undefined}
        onKeyDown={keyDown}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((v) => {
            const r = p.rows[v.index];
            const family = protoFamily(r.protocol);
            return (
              <div
                key={r.number}
                id={`${listId}-${r.number}`}
                role="row"
                aria-selected={p.selected === r.number}
                data-testid="pcap-row"
                data-number={r.number}
                className={`pcap-row${r.analysis !== 0 ? ' pcap-row--flagged' : ''}${p.selected === r.number ? ' is-selected' : ''}`}
                style={{ position: 'absolute', top: 0, left: 0, right: 0, height: ROW_PX, transform: `translateY(${v.start}px)` }}
                onClick={() => p.onSelect(r.number)}
              >
                <span>{r.number}</span>
                <span title={timeOfDay(r.time)}>{timeOfDay(r.time)}</span>
                <span>
                  <MiddleText text={r.src} tail={6} />
                </span>
                <span>
                  <MiddleText text={r.dst} tail={6} />
                </span>
                <span className={family ? `proto proto--${family}` : 'proto'}>{r.protocol.toUpperCase()}</span>
                <span>{r.length}</span>
                <span className="pcap-info" title={r.info}>
                  {r.info}
                </span>
              </div>
            );
          })}
        </div>
      </div>
      {pages && (
        <div className="pcap-pager" data-testid="pcap-pager">
          <button type="button" className="button" disabled={pages.previous === null} onClick={() => p.onPage(pages.previous!)}>
            ← previous
          </button>
          <span className="mono">{pages.text}</span>
          <button type="button" className="button" disabled={pages.next === null} onClick={() => p.onPage(pages.next!)}>
            next →
          </button>
        </div>
      )}
    </div>
  );
}

function FieldTree({ captureId, number, active }: { captureId: string; number: number | null; active: boolean }) {
  const detail = useQuery({ ...pcapDetailQuery(captureId, number ?? 0), enabled: active && number !== null });
  if (number === null) return <p className="empty-text pcap-fields">Select a packet to see its fields.</p>;
  return (
    <div className="pcap-fields" aria-label="Packet fields">
      {(detail.data ?? []).map((layer, i) => (
        <details key={`${number}-${i}`} open className="pcap-layer">
          <summary>{layer.label}</summary>
          <ul>
            {layer.fields.map((f, j) => (
              <li key={j}>
                <span className="text-muted">{f.label}:</span> {f.value} <span className="text-muted">({f.name})</span>
              </li>
            ))}
          </ul>
        </details>
      ))}
    </div>
  );
}

// Virtual: a 16 MiB packet is a million lines, drawn a screenful at a time.
function HexView({ captureId, number, active }: { captureId: string; number: number | null; active: boolean }) {
  const bytes = useQuery({ ...pcapBytesQuery(captureId, number ?? 0), enabled: active && number !== null });
  const data = number === null ? undefined : bytes.data;
  const scroller = useRef<HTMLDivElement>(null);
  // Sixteen bytes a line, as capture tools show them.
  const perLine = HEX_PER_LINE;
  const virtualizer = useVirtualizer({
    count: data ? hexLineCount(data.length, perLine) : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => HEX_LINE_PX,
    overscan: OVERSCAN,
  });
  useEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [number]);
  return (
    <div ref={scroller} className="pcap-hex mono" aria-label="Packet bytes" data-testid="pcap-hex">
      {data && (
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((v) => (
            <div
              key={v.index}
              className="pcap-hex-line"
              data-testid="pcap-hex-line"
              style={{ position: 'absolute', top: 0, left: 0, height: HEX_LINE_PX, transform: `translateY(${v.start}px)` }}
            >
              {hexLine(data, v.index, perLine)}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

type AnalysisTab = 'findings' | 'overview' | 'conversations' | 'protocols';

function CaptureAnalysisTabs({ captureId, active, onShow }: { captureId: string; active: boolean; onShow(filter: string): void }) {
  const [tab, setTab] = useState<AnalysisTab>('findings');
  const findings = useQuery({ ...pcapFindingsQuery(captureId), enabled: active });
  const count = findings.data?.length ?? 0;
  const tabs: Array<[AnalysisTab, string]> = [
    ['findings', count > 0 ? `Findings (${count})` : 'Findings'],
    ['overview', 'Overview'],
    ['conversations', 'Conversations'],
    ['protocols', 'Protocols'],
  ];
  return (
    <div className="pcap-analysis">
      <div className="pcap-analysis-tabs" role="tablist" aria-label="Capture analysis">
        {tabs.map(([key, label]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            className={`pcap-analysis-tab${tab === key ? ' is-active' : ''}`}
            onClick={() => setTab(key)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="pcap-analysis-body" role="tabpanel">
        {tab === 'findings' ? (
          <FindingsList findings={findings.data ?? []} onShow={onShow} />
        ) : tab === 'overview' ? (
          <OverviewText captureId={captureId} active={active} />
        ) : tab === 'conversations' ? (
          <Conversations captureId={captureId} active={active} />
        ) : (
          <Protocols captureId={captureId} active={active} />
        )}
      </div>
    </div>
  );
}

const SEVERITY_CLASS: Record<string, string> = { high: 'sev--high', med: 'sev--med' };

function FindingsList({ findings, onShow }: { findings: Finding[]; onShow(filter: string): void }) {
  if (findings.length === 0) {
    return (
      <p className="empty-text">
        No findings. Corvane checked for MTU black holes, retransmission rates, zero-window stalls, refused and unanswered
        connections, duplicate addresses, DNS and TLS failures, and capture quality.
      </p>
    );
  }
  return (
    <ul className="pcap-findings">
      {findings.map((f, i) => (
        <li key={i} className="pcap-finding" data-testid="pcap-finding">
          <span className={`badge sev ${SEVERITY_CLASS[f.severity] ?? 'sev--low'}`}>{f.severity.toUpperCase()}</span>
          <span className="pcap-finding-detail">{f.detail}</span>
          {f.filter && (
            <button type="button" className="link-button mono" onClick={() => onShow(f.filter!)}>
              show me → {f.filter}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function OverviewText({ captureId, active }: { captureId: string; active: boolean }) {
  const overview = useQuery({ ...pcapOverviewQuery(captureId), enabled: active });
  if (overview.isError) return null;
  return <pre className="mono pcap-overview">{overview.data ?? '…'}</pre>;
}

function Conversations({ captureId, active }: { captureId: string; active: boolean }) {
  const flows = useQuery({ ...pcapFlowsQuery(captureId), enabled: active });
  return (
    <table className="pcap-table">
      <thead>
        <tr>
          <th>endpoints</th>
          <th>bytes</th>
          <th>pkts</th>
          <th>rtt</th>
          <th>retx</th>
        </tr>
      </thead>
      <tbody>
        {(flows.data ?? []).map((f) => (
          <tr key={f.flow_id}>
            <td className="mono">{f.endpoints}</td>
            <td>{decimalBytes(f.bytes)}</td>
            <td>{groupDigits(f.packets)}</td>
            <td>{rttText(f.rtt_p50_us)}</td>
            <td>{`${f.retransmit_pct.toFixed(1)}%`}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Protocols({ captureId, active }: { captureId: string; active: boolean }) {
  const protos = useQuery({ ...pcapProtosQuery(captureId), enabled: active });
  return (
    <table className="pcap-table">
      <tbody>
        {(protos.data ?? []).map(([name, packets, bytes]) => (
          <tr key={name}>
            <td>{name.toUpperCase()}</td>
            <td>{groupDigits(packets)}</td>
            <td>{decimalBytes(bytes)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
