import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useNetworkState } from '../ipc/useNetworkState';
import { StorageKeys, readKey, removeKey, writeKey } from '../lib/storage';

export function OfflineBanner() {
  const state = useNetworkState();
  const [dismissed, setDismissed] = useState(() => readKey(StorageKeys.offlineBannerDismissed) === 'true');
  useEffect(() => {
    if (state === 'connected') {
      // The next loss may show the banner again.
      removeKey(StorageKeys.offlineBannerDismissed);
      setDismissed(false);
    }
  }, [state]);
  if (state === 'connected' || dismissed) return null;
  return (
    <div role="status" className="offline-banner" data-testid="offline-banner">
      <span>Corvane Cloud unreachable — cloud chat unavailable, lab access still works.</span>
      <button
        type="button"
        className="icon-button"
        aria-label="Dismiss offline banner"
        onClick={() => {
          writeKey(StorageKeys.offlineBannerDismissed, 'true');
          setDismissed(true);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}
