// The About tab: what the program is and where to report a problem.
import { openExternalUrl } from '../bridge/plugins';
import { useWebLinks } from '../lib/links';

export function AboutTab() {
  const links = useWebLinks();
  return (
    <div className="settings-rows" data-testid="about-tab">
      <div>
        <div className="dialog-title">Corvane</div>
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
