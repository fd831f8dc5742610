// What the file lists and the transfer queue show, kept apart from the views so
// the rules can be checked on their own.
import type { Sort } from './types';
import type { FileEntry, TransferEvent } from '../ipc/types';

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatSize(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024) return `${Math.floor(bytes)} B`;
  let v = bytes;
  let unit = -1;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${UNITS[unit]}`;
}

// Seconds as h:mm:ss from one hour on, else m:ss.
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => n.toString().padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}

// Time left needs a known total and a positive rate; otherwise there is none to show.
export function timeLeft(t: Pick<TransferEvent, 'bytes_done' | 'bytes_total' | 'rate_bps'>): string | null {
  if (t.bytes_total == null || t.rate_bps == null || !(t.rate_bps > 0)) return null;
  const left = (t.bytes_total - t.bytes_done) / t.rate_bps;
  return Number.isFinite(left) ? formatDuration(left) : null;
}

export function percentDone(done: number, total: number | null): number | null {
  if (total == null) return null;
  if (total <= 0) return done > 0 ? 100 : 0;
  return Math.min(100, Math.max(0, Math.round((done / total) * 100)));
}

export function middleCut(name: string, max = 34): string {
  const chars = [...name];
  if (chars.length <= max) return name;
  return `${chars.slice(0, 17).join('')}…${chars.slice(-16).join('')}`;
}

export function formatMtime(unix: number | null): string {
  if (unix == null) return '—';
  const d = new Date(unix * 1000);
  const two = (n: number) => n.toString().padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// One collator for every sort: making one per comparison is what makes big folders slow.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const isDir = (e: FileEntry) => e.kind === 'dir';

export function compareEntries(a: FileEntry, b: FileEntry, sort: Sort): number {
  const byName = collator.compare(a.name, b.name);
  let c = 0;
  if (sort.key === 'size') c = (a.size ?? -1) - (b.size ?? -1);
  else if (sort.key === 'mtime') c = (a.mtime ?? -1) - (b.mtime ?? -1);
  else c = byName;
  if (c === 0) c = byName;
  return sort.asc ? c : -c;
}

// Hidden names left out unless asked for; folders first, then the rest, each by the key.
export function shownEntries(entries: FileEntry[], sort: Sort, showHidden: boolean): FileEntry[] {
  const kept = showHidden ? entries.slice() : entries.filter((e) => !e.name.startsWith('.'));
  return kept.sort((a, b) => {
    if (isDir(a) !== isDir(b)) return isDir(a) ? -1 : 1;
    return compareEntries(a, b, sort);
  });
}

export function separatorOf(path: string): '/' | '\\' {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

export function joinPath(folder: string, name: string): string {
  if (folder === '') return name;
  const sep = separatorOf(folder);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

// The folder above `path`, or null at the top.
export function parentOf(path: string): string | null {
  const sep = separatorOf(path);
  let p = path;
  while (p.length > 1 && p.endsWith(sep)) p = p.slice(0, -1);
  if (/^[A-Za-z]:$/.test(p)) return null;
  const at = p.lastIndexOf(sep);
  if (at < 0) return null;
  if (p === sep) return null;
  if (at === 0) return sep;
  const up = p.slice(0, at);
  return /^[A-Za-z]:$/.test(up) ? up + sep : up;
}

export function baseName(path: string): string {
  const sep = separatorOf(path);
  let p = path;
  while (p.length > 1 && p.endsWith(sep)) p = p.slice(0, -1);
  return p.slice(p.lastIndexOf(sep) + 1);
}

// The refusal for a new folder or rename name, or null when it may be sent.
export function nameProblem(name: string): string | null {
  const t = name.trim();
  if (t === '') return 'Enter a name.';
  if (t === '.' || t === '..') return 'That name is reserved.';
  if (t.includes('/') || t.includes('\\')) return "A name can't contain a path separator.";
  return null;
}

export function deleteTitle(entries: FileEntry[]): string {
  return entries.length === 1 ? `Delete "${entries[0].name}"?` : `Delete ${entries.length} items?`;
}

export function deleteText(entries: FileEntry[], remote: boolean): string {
  const where = remote ? 'on the device' : 'on this computer';
  if (entries.length === 1) {
    const e = entries[0];
    return isDir(e)
      ? `Permanently deletes the folder "${e.name}" and all its contents ${where}. This cannot be undone.`
      : `Permanently deletes "${e.name}" ${where}. This cannot be undone.`;
  }
  const folders = entries.filter(isDir).length;
  let text = `Permanently deletes ${entries.length} items ${where}.`;
  if (folders === 1) text += ' 1 of them is a folder and will be deleted with all their contents.';
  else if (folders > 1) text += ` ${folders} of them are folders and will be deleted with all their contents.`;
  return `${text} This cannot be undone.`;
}

// The overwrite prompt's names: at most eight, then how many more.
export function conflictNames(paths: string[], max = 8): { shown: Array<{ name: string; path: string }>; rest: number } {
  return { shown: paths.slice(0, max).map((p) => ({ name: baseName(p), path: p })), rest: Math.max(0, paths.length - max) };
}

// Shift+click: the rows between the anchor and the clicked one, in shown order.
export function rangeSelection(shown: string[], anchor: string | null, clicked: string): string[] {
  const to = shown.indexOf(clicked);
  const from = anchor === null ? -1 : shown.indexOf(anchor);
  if (to < 0) return [];
  if (from < 0) return [clicked];
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  return shown.slice(lo, hi + 1);
}
