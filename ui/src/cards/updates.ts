import { queryOptions, useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { checkForUpdate, restartApp, type DownloadEvent, type UpdateHandle } from '../bridge/plugins';
import { queryKeys } from '../ipc/queries';
import { notifyFailure } from '../notify/toast';

export const UPDATE_RECHECK_MS = 21_600_000;

// No update check on Linux: the desktop's package manager owns updates there.
export function updateCheckEnabled(userAgent: string = navigator.userAgent): boolean {
  return !userAgent.includes('Linux');
}

export const updateCheckQuery = (enabled: boolean) =>
  queryOptions({
    queryKey: queryKeys.updaterCheck,
    queryFn: () => checkForUpdate(),
    enabled,
    staleTime: Infinity,
    refetchInterval: UPDATE_RECHECK_MS,
    refetchOnWindowFocus: false,
    retry: false,
  });

export function useUpdateCheck() {
  return useQuery(updateCheckQuery(updateCheckEnabled()));
}

export async function installUpdateAndRestart(
  update: UpdateHandle,
  onProgress: (e: DownloadEvent) => void,
): Promise<void> {
  await update.downloadAndInstall(onProgress);
  await restartApp();
}

export type UpdatePhase = 'idle' | 'downloading' | 'installing';

export interface Progress {
  phase: UpdatePhase;
  percent: number | null;
  received: number;
  total: number;
}

export const startProgress = (): Progress => ({ phase: 'downloading', percent: null, received: 0, total: 0 });

export function progressStep(p: Progress, e: DownloadEvent): Progress {
  switch (e.event) {
    case 'Started':
      return { ...p, total: e.data?.contentLength ?? 0 };
    case 'Progress': {
      const received = p.received + (e.data?.chunkLength ?? 0);
      const percent = p.total > 0 ? Math.min(100, Math.round((received / p.total) * 100)) : p.percent;
      return { ...p, received, percent };
    }
    case 'Finished':
      return { ...p, phase: 'installing', percent: 100 };
  }
  return p;
}

export function progressText(p: Progress): string {
  if (p.phase === 'installing') return 'Installing… the app will restart.';
  return p.percent === null ? 'Downloading…' : `Downloading… ${p.percent}%`;
}

// Installs an update and restarts, showing its progress; a failure is toasted
// and the progress cleared.
export function useUpdateInstall() {
  const [progress, setProgress] = useState<Progress | null>(null);
  const install = (update: UpdateHandle) => {
    let p = startProgress();
    setProgress(p);
    installUpdateAndRestart(update, (e) => {
      p = progressStep(p, e);
      setProgress(p);
    }).catch((e) => {
      setProgress(null);
      notifyFailure('Update failed to install', e);
    });
  };
  return { progress, install };
}
