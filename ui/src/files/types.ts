// The core's file-transfer records, as its commands and events carry them.
export type EntryKind = 'file' | 'dir' | 'symlink' | 'other';
export type Side = 'local' | 'remote';
export type Direction = 'upload' | 'download';
export type TransferState = 'queued' | 'running' | 'done' | 'error' | 'cancelled';
export type SortKey = 'name' | 'size' | 'mtime';

export interface FileEntry {
  name: string;
  kind: EntryKind;
  size: number | null;
  mtime: number | null;
  perms: string | null;
}

export interface Listing {
  path: string;
  parent: string | null;
  entries: FileEntry[];
  truncated: boolean;
}

export interface LocalRoot {
  path: string;
  label: string;
}

export interface TransferItem {
  source_path: string;
  dest_dir: string;
}

export interface TransferDescriptor {
  id: string;
  direction: Direction;
  name: string;
}

export interface TransferEvent {
  session_id: string;
  id: string;
  direction: Direction;
  state: TransferState;
  name: string;
  bytes_done: number;
  bytes_total: number | null;
  files_done: number;
  files_total: number | null;
  rate_bps: number | null;
  skipped: number;
  warnings: string[];
  error: string | null;
}

export interface FilesConnectReply {
  session_id: string;
  label: string;
  home: string;
}

export interface Sort {
  key: SortKey;
  asc: boolean;
}

export const isFinished = (s: TransferState) => s === 'done' || s === 'error' || s === 'cancelled';

// The row drag's data type between the two lists.
export const DRAG_TYPE = 'application/x-corvane-files';

export interface DragPayload {
  side: Side;
  sessionId: string;
  paths: string[];
}
