import { describe, expect, it } from 'vitest';
import type { DownloadEvent } from '../bridge/plugins';
import { firstUndismissed, parseDismissed } from './notices';
import { progressStep, progressText, startProgress, updateCheckEnabled } from './updates';

describe('dismissed notices', () => {
  it.each([
    { stored: null, read: [] },
    { stored: 'not json', read: [] },
    { stored: '{"a":1}', read: [] },
    { stored: '["n1", 7, null, "n2"]', read: ['n1', 'n2'] },
  ])('$stored reads as $read', ({ stored, read }) => {
    expect(parseDismissed(stored)).toEqual(read);
  });

  it('the first notice not dismissed is shown, in the service’s order', () => {
    const notices = ['n1', 'n2', 'n3'].map((id) => ({ id, severity: 'info', title: id, body: '' }));
    expect(firstUndismissed(notices, ['n1'])?.id).toBe('n2');
    expect(firstUndismissed(notices, ['n1', 'n2'])?.id).toBe('n3');
    expect(firstUndismissed(notices, ['n1', 'n2', 'n3'])).toBeNull();
    expect(firstUndismissed(undefined, [])).toBeNull();
  });
});

describe('update download progress', () => {
  const run = (events: DownloadEvent[]) => {
    const seen: string[] = [];
    let p = startProgress();
    seen.push(progressText(p));
    for (const e of events) {
      p = progressStep(p, e);
      seen.push(progressText(p));
    }
    return { p, seen };
  };

  it('counts chunks against the content length, rounded, at most 100', () => {
    const { seen } = run([
      { event: 'Started', data: { contentLength: 300 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 101 } },
      { event: 'Progress', data: { chunkLength: 500 } },
      { event: 'Finished' },
    ]);
    expect(seen).toEqual([
      'Downloading…',
      'Downloading…',
      'Downloading… 33%',
      'Downloading… 67%',
      'Downloading… 100%',
      'Installing… the app will restart.',
    ]);
  });

  it('without a content length shows no percentage until it finishes', () => {
    const { p, seen } = run([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 4096 } },
      { event: 'Finished' },
    ]);
    expect(seen.slice(0, 3)).toEqual(['Downloading…', 'Downloading…', 'Downloading…']);
    expect(p).toMatchObject({ phase: 'installing', percent: 100, received: 4096, total: 0 });
  });
});

describe('update check', () => {
  it.each([
    { ua: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', enabled: false },
    { ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', enabled: true },
    { ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', enabled: true },
  ])('$ua → $enabled', ({ ua, enabled }) => {
    expect(updateCheckEnabled(ua)).toBe(enabled);
  });
});
