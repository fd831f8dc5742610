// The About tab: what the program is and where to report a problem.
import { useQuery } from '@tanstack/react-query';
import { getAppVersion, openExternalUrl } from '../bridge/plugins';
import { useWebLinks } from '../lib/links';

export function AboutTab() {
  const links = useWebLinks();
  const version = useQuery({ queryKey: ['app', 'version'], queryFn: getAppVersion, staleTime: Infinity, retry: false });
  return (
    <div className="settings-rows" data-testid="about-tab">
      <div>
        <div className="dialog-title">Corvane</div>
        {typeof version.data === 'string' && version.data !== '' && (
          <p className="text-sm mono" data-testid="about-version">
            Version {version.data}
          </p>
        )}
        <p className="text-sm text-muted">Desktop SSH client for network engineers, with a read-only AI agent.</p>
      </div>
      {links && (
        <div className="row-buttons">
          <button
            type="button"
            className="button"
            data-testid="about-issues-link"
            onClick={() => void openExternalUrl(links.support).catch(() => {})}
          >
            Report an issue
          </button>
        </div>
      )}
    </div>
  );
}
