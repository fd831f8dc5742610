// "12s ago", "5m ago", "3h ago", "2d ago", then the UTC date; a future time counts
// as now, and a text that is not a date is shown as it is.
export function relativeTime(when: string, now: number = Date.now()): string {
  const t = Date.parse(when);
  if (Number.isNaN(t)) return when;
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.floor(h / 24);
  if (d < 7) return `${d}d ago`;
  return new Date(t).toISOString().slice(0, 10);
}

// Default file names: the UTC time with ":" and "." replaced by "-", 19 characters.
export function fileStamp(now: Date = new Date()): string {
  return now.toISOString().replace(/[:.]/g, '-').slice(0, 19);
}
