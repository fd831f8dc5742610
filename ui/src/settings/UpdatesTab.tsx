// The Updates tab. On Linux the package manager owns updates, so only the
// releases page is offered; elsewhere the update check shared with the card.
import { Loader2, RefreshCw } from 'lucide-react';
import { openExternalUrl } from '../bridge/plugins';
import { progressText, updateCheckEnabled, useUpdateCheck, useUpdateInstall } from '../cards/updates';
import { useWebLinks } from '../lib/links';

function ReleasesButton() {
  const links = useWebLinks();
  if (!links) return null;
  return (
    <button type="button" className="button button--ghost" onClick={() => void openExternalUrl(links.releases).catch(() => {})}>
      Open releases page
    </button>
  );
}

export function UpdatesTab({ userAgent = navigator.userAgent }: { userAgent?: string }) {
  if (!updateCheckEnabled(userAgent)) {
    return (
      <div className="settings-rows" data-testid="updates-tab">
        <p className="text-sm">
          Auto-update isn't available on Linux — Corvane installs from a .deb or .rpm package, so updates come from the
          releases page. Download the new package and install it over the current version; your connections, settings,
          and credentials are untouched.
        </p>
        <div className="row-buttons">
          <ReleasesButton />
        </div>
      </div>
    );
  }
  return <AutoUpdates />;
}

function AutoUpdates() {
  const check = useUpdateCheck();
  const { progress, install: installUpdate } = useUpdateInstall();
  const update = check.data ?? null;
  const checking = check.isFetching;

  const install = () => {
    if (!update) return;
    installUpdate(update);
  };

  const status = progress
    ? progressText(progress)
    : checking
      ? 'Checking…'
      : check.isError
        ? "Couldn't check right now."
        : update
          ? `Update available: ${update.version}`
          : "You're on the latest version.";

  return (
    <div className="settings-rows" data-testid="updates-tab">
      <p className="text-sm">
        Corvane checks for updates automatically and installs them on your approval. When a new version is available you
        can install it right here, or from the prompt in the bottom-left corner — either way the app downloads the
        update, swaps itself, and restarts.
      </p>
      <div className="row-buttons">
        <button
          type="button"
          className="button"
          disabled={checking || progress !== null}
          onClick={() => void check.refetch()}
        >
          <RefreshCw size={14} className={checking ? 'spin' : undefined} aria-hidden /> Check for updates
        </button>
        <span className="text-sm" role="status" data-testid="settings-update-status">
          {progress && <Loader2 size={14} className="spin" aria-hidden />} {status}
        </span>
      </div>
      <div className="row-buttons">
        {update && !progress && !checking && (
          <button type="button" className="button button--primary" data-testid="settings-install-update" onClick={install}>
            Download &amp; Install {update.version}
          </button>
        )}
        <ReleasesButton />
      </div>
    </div>
  );
}
