import { listen, pluginCall, type EventHandler, type Unlisten } from "./core";


export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return pluginCall<string | string[] | null>('dialog', 'open', { ...options }).then((r) => r ?? null);
}

export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return pluginCall<string | null>('dialog', 'save', { ...options }).then((r) => r ?? null);
}

export function openExternalUrl(url: string): Promise<void> {
  return pluginCall<void>('opener', 'open_url', { url });
}

export function writeClipboardText(text: string, label?: string): Promise<void> {
  return pluginCall<void>('clipboard', 'write_text', label === undefined ? { text } : { text, label });
}

export function readClipboardText(): Promise<string> {
  return pluginCall<string>('clipboard', 'read_text').then((t) => t ?? '');
}

export function getAppVersion(): Promise<string> {
  return pluginCall<string>('app', 'version');
}

export function restartApp(): Promise<void> {
  return pluginCall<void>('process', 'restart');
}

// ---- updater ----

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: Record<string, never> };

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: Record<string, unknown>;
}

let progressChannelSeq = 0;

export class UpdateHandle {
  readonly rid: number;
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly rawJson: Record<string, unknown>;

  constructor(m: UpdateMetadata) {
    this.rid = m.rid;
    this.version = m.version;
    this.currentVersion = m.currentVersion;
    this.date = m.date ?? null;
    this.body = m.body ?? null;
    this.rawJson = m.rawJson ?? {};
  }

  // The shell reports progress as events on a name chosen here, in order.
  async downloadAndInstall(onProgress: (e: DownloadEvent) => void): Promise<void> {
    const channel = `updater:progress:${this.rid}:${++progressChannelSeq}`;
    const release = await listen<DownloadEvent>(channel, (m) => onProgress(m.payload));
    try {
      await pluginCall<void>('updater', 'download_and_install', { rid: this.rid, onEvent: channel });
    } finally {
      release();
    }
  }

  close(): Promise<void> {
    return pluginCall<void>('resources', 'close', { rid: this.rid });
  }
}

export async function checkForUpdate(): Promise<UpdateHandle | null> {
  const m = await pluginCall<UpdateMetadata | null>('updater', 'check');
  return m ? new UpdateHandle(m) : null;
}

// ---- native drag and drop of files onto the window ----

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: { x: number; y: number } }
  | { type: 'over'; position: { x: number; y: number } }
  | { type: 'drop'; paths: string[]; position: { x: number; y: number } }
  | { type: 'leave' };

export const DragDropEvents = {
  enter: 'window:drag-enter',
  over: 'window:drag-over',
  drop: 'window:drag-drop',
  leave: 'window:drag-leave',
} as const;

export async function onWindowDragDrop(handler: (e: DragDropEvent) => void): Promise<Unlisten> {
  const wrap =
    (type: DragDropEvent['type']): EventHandler<Record<string, unknown> | null> =>
    (m) =>
      handler({ ...(m.payload ?? {}), type } as DragDropEvent);
  const releases = await Promise.all([
    listen(DragDropEvents.enter, wrap('enter')),
    listen(DragDropEvents.over, wrap('over')),
    listen(DragDropEvents.drop, wrap('drop')),
    listen(DragDropEvents.leave, wrap('leave')),
  ]);
  return () => releases.forEach((r) => r());
}

// ---- links ----

const EXTERNAL_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

// Links never navigate the interface: a plain left click on a link with target
// "_blank" (or any link with Ctrl or Shift) goes to the system browser through the
// URL opener, which refuses anything outside its allow-list; the outcome is ignored.
export function handleLinkClick(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  const anchor = e
    .composedPath()
    .find((n): n is HTMLAnchorElement => n instanceof HTMLAnchorElement && n.hasAttribute('href'));
  if (!anchor) return;
  let url: URL;
  try {
    url = new URL(anchor.href);
  } catch {
    return;
  }
  if (!EXTERNAL_SCHEMES.has(url.protocol)) return;
  if (anchor.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
  e.preventDefault();
  openExternalUrl(anchor.href).catch(() => {});
}

export function installLinkOpener(doc: Document = document): () => void {
  doc.addEventListener('click', handleLinkClick);
  return () => doc.removeEventListener('click', handleLinkClick);
}
