import { Download, Loader2, X } from 'lucide-react';
import { useState } from 'react';
import { StorageKeys, readKey, writeKey } from '../lib/storage';
import { progressText, useUpdateCheck, useUpdateInstall } from './updates';

export function UpdateCard() {
  const check = useUpdateCheck();
  const [skipped, setSkipped] = useState<string | null>(() => readKey(StorageKeys.updateSkippedVersion));
  const [dismissedVersion, setDismissedVersion] = useState<string | null>(null);
  const { progress, install: installUpdate } = useUpdateInstall();
  const update = check.data ?? null;
  if (!update || update.version === skipped || update.version === dismissedVersion) return null;

  const later = () => setDismissedVersion(update.version);
  const skip = () => {
    writeKey(StorageKeys.updateSkippedVersion, update.version);
    setSkipped(update.version);
  };
  const install = () => installUpdate(update);

  return (
    <div role="status" className="card update-card" data-testid="update-banner">
      <Download size={16} className="text-primary" aria-hidden />
      <div className="card-text">
        <div className="text-sm font-medium">Update available</div>
        <div className="text-xs text-muted">Corvane {update.version} is ready to install.</div>
        {progress ? (
          <div className="update-progress text-xs">
            <Loader2 size={14} className="spin" aria-hidden />
            <span>{progressText(progress)}</span>
          </div>
        ) : (
          <>
            <div className="card-buttons">
              <button type="button" className="button button--ghost" onClick={later}>
                Later
              </button>
              <button type="button" className="button button--primary" onClick={install}>
                Install &amp; Restart
              </button>
            </div>
            <button type="button" className="link-button text-xs" data-testid="update-banner-skip" onClick={skip}>
              Skip this version
            </button>
          </>
        )}
      </div>
      {!progress && (
        <button type="button" className="icon-button" aria-label="Dismiss until next launch" onClick={later}>
          <X size={14} />
        </button>
      )}
    </div>
  );
}
