import { availableParallelism } from 'node:os';
import { defineConfig } from '@playwright/test';

// Debian's Chromium, never a downloaded browser. The flags keep it off the network
// (the machine has none) and make it run as root in a container.
const chromium = process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium';

export default defineConfig({
  testDir: './e2e',
  testMatch: /.*\.e2e\.ts$/,
  globalSetup: './e2e/global-setup.ts',
  outputDir: '../build/ui-artifacts/test-results',
  // The JSON report lets the CI run name the tests that passed only on their retry.
  reporter: process.env.CORVANE_UI_REPORT
    ? [['list'], ['json', { outputFile: process.env.CORVANE_UI_REPORT }]]
    : [['list']],
  fullyParallel: true,
  // In CI one browser per two cores, from two to four: the tests mostly wait on the
  // page, and more browsers than that on a small machine turn waits into timeouts.
  workers: process.env.CI ? Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2))) : undefined,
  // One more try in CI, where the list reports a test that needed it as flaky:
  // a timing fault shows up without holding every other change back.
  retries: process.env.CI ? 1 : 0,
  use: {
    viewport: { width: 1400, height: 900 },
    launchOptions: {
      executablePath: chromium,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
