import { useQuery } from '@tanstack/react-query';
import { CircleAlert, Info, TriangleAlert, X } from 'lucide-react';
import { useState } from 'react';
import { accountDataQuery } from '../ipc/queries';
import { firstUndismissed, readDismissedNotices, writeDismissedNotices } from './notices';

function SeverityIcon({ severity }: { severity: string }) {
  if (severity === 'warning') return <TriangleAlert size={16} className="text-amber" aria-hidden />;
  if (severity === 'critical') return <CircleAlert size={16} className="text-destructive" aria-hidden />;
  // "info" and any severity this build does not know.
  return <Info size={16} className="text-primary" aria-hidden />;
}

export function NoticeCard() {
  const account = useQuery(accountDataQuery);
  const [dismissed, setDismissed] = useState<string[]>(() => readDismissedNotices());
  const notice = firstUndismissed(account.data?.notices, dismissed);
  if (!notice) return null;
  return (
    <div role="status" className="card notice-card" data-testid="notice-banner" data-severity={notice.severity}>
      <SeverityIcon severity={notice.severity} />
      <div className="card-text">
        <div className="text-sm font-medium">{notice.title}</div>
        <div className="text-xs text-muted notice-body">{notice.body}</div>
      </div>
      <button
        type="button"
        className="icon-button"
        aria-label="Dismiss notice"
        onClick={() => {
          const next = [...dismissed, notice.id];
          setDismissed(next);
          writeDismissedNotices(next);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}
