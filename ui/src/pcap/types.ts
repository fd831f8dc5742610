// The core's capture records as the pane reads them.
export interface CaptureSummary {
  capture_id: string;
  name: string;
  packets: number;
  bytes: number;
  findings: number;
  index_truncated: boolean;
}

export interface PacketRow {
  number: number;
  // "2026-12-12 17:05:09.042"
  time: string;
  src: string;
  dst: string;
  protocol: string;
  length: number;
  info: string;
  analysis: number;
}

export interface RowPage {
  rows: PacketRow[];
  total_matched: number;
  offset: number;
}

export interface DetailField {
  name: string;
  label: string;
  value: string;
}

export interface DetailLayer {
  protocol: string;
  label: string;
  fields: DetailField[];
}

export type Severity = 'info' | 'low' | 'med' | 'high';

export interface Finding {
  rule: string;
  severity: Severity | string;
  detail: string;
  filter: string | null;
}

export interface ConversationRow {
  flow_id: number;
  endpoints: string;
  packets: number;
  bytes: number;
  rtt_p50_us: number | null;
  retransmit_pct: number;
}

export type ProtocolRow = [name: string, packets: number, bytes: number];

export interface CaptureInterface {
  name: string;
  description: string | null;
  loopback: boolean;
}

export interface LiveCaptureRequest {
  interface: string;
  bpf: string | null;
  snaplen: number;
  max_file_mb: number;
  max_files: number;
  max_duration_secs: number;
}

// Payload of "pcap:capture:update". "error" comes with a "stopped" that the
// capture process reached by itself.
export interface CaptureProgress {
  capture_id: string;
  state: string;
  file_bytes: number;
  elapsed_secs: number;
  error?: string | null;
}
