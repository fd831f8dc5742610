import type { Page } from '@playwright/test';
import type { FakeCaptureShape } from '../src/bridge/fake/fixtures';
import { boot, calls, emitEvent, expect, storeState, test } from './fixtures';

const pane = (page: Page) => page.locator('.tab-content:not([hidden])').getByTestId('pcap-pane');
const filterField = (page: Page) => pane(page).getByLabel('View filter');
const pager = (page: Page) => pane(page).getByTestId('pcap-pager');
const sidebar = (page: Page) => page.getByTestId('captures-sidebar');

function setCaptureFile(page: Page, path: string, shape: FakeCaptureShape) {
  return page.evaluate(([p, s]) => window.__corvaneFake!.setCaptureFile(p as string, s as FakeCaptureShape), [path, shape] as const);
}

async function showCaptures(page: Page) {
  await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'pcaps' }).click();
  await expect(sidebar(page)).toBeVisible();
}

// Opens a capture file through the sidebar's file dialog; resolves once its tab shows rows.
async function openCapture(page: Page, path: string) {
  await page.evaluate((p) => window.__corvaneFake!.plugins['dialog.open'] = { ok: p }, path);
  await showCaptures(page);
  await sidebar(page).getByRole('button', { name: 'Open capture file…' }).click();
  await expect(pane(page).getByTestId('pcap-row').first()).toBeVisible();
}

async function lastRowsCall(page: Page) {
  return (await calls(page, 'pcap_rows')).at(-1)!.args;
}

test.describe('capture pane', () => {
  test('pages through 650 packets 300 at a time', async ({ page }) => {
    const { errors } = await boot(page);
    await openCapture(page, '/home/engineer/lab.pcapng');
    const [open] = await calls(page, 'pcap_open_file');
    expect(open.args).toEqual({ path: '/home/engineer/lab.pcapng' });
    await expect(sidebar(page).getByRole('button', { name: /^lab\.pcapng/ })).toContainText(/^lab\.pcapng650 packets · 51\.5\d KB · 2 findings$/);
    await expect(pane(page).getByTestId('pcap-matched')).toHaveText('650 packets');
    // The core's time carries a date; the list shows the time of day.
    await expect(pane(page).getByTestId('pcap-row').first()).toContainText('17:05:09.001');
    await expect(pane(page).getByTestId('pcap-row').first()).not.toContainText('2026-12-12');

    const previous = pager(page).getByRole('button', { name: '← previous' });
    const next = pager(page).getByRole('button', { name: 'next →' });
    const pages = [
      { text: '1–300 of 650', offset: 0, previous: false, next: true },
      { text: '301–600 of 650', offset: 300, previous: true, next: true },
      { text: '601–650 of 650', offset: 600, previous: true, next: false },
    ];
    for (const [i, p] of pages.entries()) {
      if (i > 0) await next.click();
      await expect(pager(page)).toContainText(p.text);
      expect(await lastRowsCall(page)).toEqual({ captureId: 'cap-1', filter: null, offset: p.offset, limit: 300 });
      await expect(previous).toBeEnabled({ enabled: p.previous });
      await expect(next).toBeEnabled({ enabled: p.next });
    }
    await previous.click();
    await expect(pager(page)).toContainText('301–600 of 650');
    // A page already seen comes from the cache.
    expect((await calls(page, 'pcap_rows')).length).toBe(3);
    expect(errors).toEqual([]);
  });

  test('a 20-byte packet shows two hex lines and its fields', async ({ page }) => {
    await boot(page);
    await setCaptureFile(page, '/tmp/twenty.pcap', { packets: 3, frameBytes: 20 });
    await openCapture(page, '/tmp/twenty.pcap');
    await expect(pane(page).getByText('Select a packet to see its fields.')).toBeVisible();
    await expect(pane(page).getByTestId('pcap-hex-line')).toHaveCount(0);
    await pane(page).locator('[data-testid="pcap-row"][data-number="1"]').click();
    // The fake's packet 1 holds the bytes 0x31 to 0x44.
    const lines = pane(page).getByTestId('pcap-hex-line');
    await expect(lines).toHaveCount(2);
    expect(await lines.allTextContents()).toEqual([
      '0000  31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40  123456789:;<=>?@',
      `0010  ${'41 42 43 44'.padEnd(47, ' ')}  ABCD`,
    ]);
    await expect(pane(page).locator('[data-testid="pcap-row"][data-number="1"]')).toHaveAttribute('aria-selected', 'true');
    await expect(pane(page).getByLabel('Packet fields')).toContainText('Source: 10.0.0.2 (ip.src)');
    expect((await calls(page, 'pcap_packet_bytes')).map((c) => c.args)).toEqual([{ captureId: 'cap-1', number: 1 }]);
  });

  test('the hex view of a 1 MiB packet draws only the lines in view', async ({ page }) => {
    await boot(page);
    await setCaptureFile(page, '/tmp/jumbo.pcap', { packets: 1, frameBytes: 1 << 20 });
    await openCapture(page, '/tmp/jumbo.pcap');
    await pane(page).getByTestId('pcap-row').first().click();
    const lines = pane(page).getByTestId('pcap-hex-line');
    await expect(lines.first()).toHaveText(/^0000  31 32 /);
    expect(await lines.count()).toBeLessThan(200);
    await pane(page).getByTestId('pcap-hex').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await expect(lines.filter({ hasText: /^ffff0  / })).toHaveCount(1);
    expect(await lines.count()).toBeLessThan(200);
  });

  test('the analysis tabs: overview, conversations and protocols', async ({ page }) => {
    await boot(page);
    await openCapture(page, '/home/engineer/lab.pcapng');
    const analysis = pane(page).getByRole('tablist', { name: 'Capture analysis' });
    const body = pane(page).getByRole('tabpanel');
    await analysis.getByRole('tab', { name: 'Overview' }).click();
    expect(await body.locator('pre').textContent()).toBe('Capture lab.pcapng\n  650 packets');
    await analysis.getByRole('tab', { name: 'Conversations' }).click();
    await expect(body.getByRole('row')).toHaveText([
      ['endpoints', 'bytes', 'pkts', 'rtt', 'retx'].join(''),
      ['10.0.0.2:51514 ↔ 10.0.1.1:443', '2.35 MB', '1,200', '12.3ms', '0.3%'].join(''),
      ['10.0.0.3:5353 ↔ 10.0.1.1:53', '180 B', '2', '–', '0.0%'].join(''),
    ]);
    expect((await calls(page, 'pcap_conversations')).map((c) => c.args)).toEqual([{ captureId: 'cap-1', by: 'bytes', limit: 100 }]);
    await analysis.getByRole('tab', { name: 'Protocols' }).click();
    await expect(body.getByRole('row')).toHaveText(['TCP40040.00 KB', 'DNS25025.00 KB']);
  });

  test('opening a file: a failure and a partly indexed capture are toasts', async ({ page }) => {
    await boot(page);
    await setCaptureFile(page, '/tmp/huge.pcap', { packets: 4, indexTruncated: true });
    await openCapture(page, '/tmp/huge.pcap');
    await expect(page.getByText('Capture partially indexed')).toBeVisible();
    await page.evaluate(() => (window.__corvaneFake!.plugins['dialog.open'] = { ok: '/tmp/gone.pcap' }));
    await sidebar(page).getByRole('button', { name: 'Open capture file…' }).click();
    await expect(page.getByText('Could not open capture')).toBeVisible();
    await expect(page.getByText('/tmp/gone.pcap: No such file or directory')).toBeVisible();
    const [dialog] = (await calls(page)).filter((c) => c.kind === 'plugin' && c.op === 'open');
    expect(dialog.args).toMatchObject({ multiple: false, filters: [{ name: 'Packet captures', extensions: ['pcap', 'pcapng', 'cap', 'gz'] }] });
  });

  test('a check overtaken by newer typing is ignored', async ({ page }) => {
    await boot(page, { config: { hold: ['pcap_validate_filter'] } });
    await openCapture(page, '/home/engineer/lab.pcapng');
    const held = () => page.evaluate(() => window.__corvaneFake!.heldCount('pcap_validate_filter'));
    await filterField(page).fill('tcp.port ==');
    await expect.poll(held).toBe(1);
    await filterField(page).fill('dns');
    await expect.poll(held).toBe(2);
    // The newer answer first, then the stale one's error, which must not count.
    await page.evaluate(() => window.__corvaneFake!.release('pcap_validate_filter', undefined, 'newest'));
    await page.evaluate(() => window.__corvaneFake!.release('pcap_validate_filter'));
    await filterField(page).press('Enter');
    await expect(pane(page).getByTestId('pcap-matched')).toHaveText('130 packets');
    await expect(pane(page).getByRole('alert')).toHaveCount(0);
    await expect(filterField(page)).toHaveAttribute('aria-invalid', 'false');
    expect(await lastRowsCall(page)).toEqual({ captureId: 'cap-1', filter: 'dns', offset: 0, limit: 300 });
    expect((await calls(page, 'pcap_validate_filter')).map((c) => c.args)).toEqual([{ expr: 'tcp.port ==' }, { expr: 'dns' }]);
  });

  test('Enter does nothing while the filter has an error; clearing it removes the error at once', async ({ page }) => {
    await boot(page);
    await openCapture(page, '/home/engineer/lab.pcapng');
    await filterField(page).fill('tcp.port ==');
    const error = pane(page).getByRole('alert');
    await expect(error).toHaveText('expected a value here, found the end of the filter (at character 12)');
    await expect(filterField(page)).toHaveAttribute('aria-invalid', 'true');
    const before = (await calls(page, 'pcap_rows')).length;
    await filterField(page).press('Enter');
    await filterField(page).fill('');
    await expect(error).toHaveCount(0);
    expect((await calls(page, 'pcap_rows')).length).toBe(before);
    // A text typed and entered before its check ran is checked first, never sent unchecked.
    await filterField(page).fill('udp and');
    await filterField(page).press('Enter');
    await expect(error).toContainText('expected a value here');
    await filterField(page).fill(' udp ');
    await filterField(page).press('Enter');
    await expect(pane(page).getByTestId('pcap-matched')).toHaveText('130 packets');
    expect((await calls(page, 'pcap_rows')).map((c) => c.args!.filter)).toEqual([null, 'udp']);
  });

  test("a finding's link applies its filter at once: first page, no selection", async ({ page }) => {
    await boot(page);
    await openCapture(page, '/home/engineer/lab.pcapng');
    await pager(page).getByRole('button', { name: 'next →' }).click();
    await expect(pager(page)).toContainText('301–600 of 650');
    await pane(page).locator('[data-testid="pcap-row"][data-number="303"]').click();
    await expect(pane(page).getByLabel('Packet fields')).toBeVisible();
    await filterField(page).fill('tcp.port ==');
    await expect(pane(page).getByRole('alert')).toBeVisible();

    const analysis = pane(page).getByRole('tablist', { name: 'Capture analysis' });
    await expect(analysis.getByRole('tab', { name: 'Findings (2)' })).toHaveAttribute('aria-selected', 'true');
    const findings = pane(page).getByTestId('pcap-finding');
    await expect(findings.first()).toContainText('HIGH');
    await expect(findings.nth(1).getByRole('button')).toHaveCount(0);
    const checks = (await calls(page, 'pcap_validate_filter')).length;
    await findings.first().getByRole('button', { name: 'show me → dns' }).click();

    await expect(filterField(page)).toHaveValue('dns');
    await expect(pane(page).getByRole('alert')).toHaveCount(0);
    await expect(pane(page).getByTestId('pcap-matched')).toHaveText('130 packets');
    await expect(pager(page)).toHaveCount(0);
    await expect(pane(page).getByText('Select a packet to see its fields.')).toBeVisible();
    expect(await lastRowsCall(page)).toEqual({ captureId: 'cap-1', filter: 'dns', offset: 0, limit: 300 });
    expect((await calls(page, 'pcap_validate_filter')).length).toBe(checks);
  });

  test('packet texts are shown as text, never as markup', async ({ page }) => {
    const { errors } = await boot(page);
    const hostile = '<img src=x onerror=alert(1)>';
    await page.evaluate(() => {
      (window as unknown as { alerted: boolean }).alerted = false;
      window.alert = () => ((window as unknown as { alerted: boolean }).alerted = true);
    });
    await setCaptureFile(page, '/tmp/hostile.pcap', { packets: 2, info: hostile });
    await openCapture(page, '/tmp/hostile.pcap');
    const first = pane(page).locator('[data-testid="pcap-row"][data-number="1"]');
    await expect(first).toContainText(hostile);
    await first.click();
    await expect(pane(page).getByLabel('Packet fields')).toContainText(`Info: ${hostile}`);
    await expect(pane(page).locator('img')).toHaveCount(0);
    expect(await page.evaluate(() => (window as unknown as { alerted: boolean }).alerted)).toBe(false);
    expect(errors).toEqual([]);
  });

  test('closing a capture in the sidebar closes it in the core and removes its tab', async ({ page }) => {
    await boot(page);
    await openCapture(page, '/home/engineer/small.pcap');
    const row = sidebar(page).getByRole('listitem').filter({ hasText: 'small.pcap' });
    // A capture already open re-activates its tab.
    await openCapture(page, '/home/engineer/lab.pcapng');
    await expect.poll(() => storeState(page, 'activeTabId')).toBe('cap-2');
    await row.getByRole('button', { name: /^small\.pcap/ }).click();
    await expect.poll(() => storeState(page, 'activeTabId')).toBe('cap-1');
    await expect(page.getByTestId('pcap-pane')).toHaveCount(2);
    await row.hover();
    await row.getByRole('button', { name: 'Close small.pcap' }).click();
    await expect(sidebar(page).getByRole('listitem')).toHaveCount(1);
    await expect(page.getByTestId('pcap-pane')).toHaveCount(1);
    expect((await calls(page, 'pcap_close')).map((c) => c.args)).toEqual([{ captureId: 'cap-1' }]);
  });
});

test.describe('live capture', () => {
  const requests = [
    { name: 'headers only and a blank filter', headersOnly: true, bpf: '   ', sent: { bpf: null, snaplen: 128 } },
    { name: 'full packets and a filter', headersOnly: false, bpf: ' udp port 53 ', sent: { bpf: 'udp port 53', snaplen: 262144 } },
  ];
  for (const r of requests) {
    test(`start sends the request: ${r.name}`, async ({ page }) => {
      await boot(page);
      await showCaptures(page);
      const select = sidebar(page).getByLabel('Interface');
      await expect(select.locator('option')).toHaveText(['Choose an interface', 'eth0', 'lo (loopback) — Loopback']);
      const start = sidebar(page).getByRole('button', { name: 'Start capture' });
      await expect(start).toBeDisabled();
      await select.selectOption('lo');
      await sidebar(page).getByLabel('Capture filter (BPF, optional)').fill(r.bpf);
      await sidebar(page).getByLabel('Headers only (128 bytes per packet)').setChecked(r.headersOnly);
      await start.click();
      await expect(page.getByText('Recording on lo.')).toBeVisible();
      const [call] = await calls(page, 'pcap_capture_start');
      expect(call.args).toEqual({
        request: { interface: 'lo', ...r.sent, max_file_mb: 256, max_files: 8, max_duration_secs: 3600 },
      });
    });
  }

  test('progress, the note after 10 s with nothing written, and stop opening the capture', async ({ page }) => {
    await boot(page);
    await showCaptures(page);
    await sidebar(page).getByLabel('Interface').selectOption('eth0');
    await sidebar(page).getByRole('button', { name: 'Start capture' }).click();
    const progress = sidebar(page).getByTestId('pcap-progress');
    await expect(progress).toHaveText('…');
    const note = sidebar(page).getByText('Nothing written yet. The capture filter may match no traffic, or the interface may be seeing none.');
    const update = (over: Record<string, unknown>) =>
      emitEvent(page, 'pcap:capture:update', { capture_id: 'live-1', state: 'running', file_bytes: 0, elapsed_secs: 0, packets: null, error: null, ...over });

    await emitEvent(page, 'pcap:capture:update', { capture_id: 'other', state: 'running', file_bytes: 5, elapsed_secs: 30 });
    await update({ elapsed_secs: 9 });
    await expect(progress).toHaveText('0 B · 9s');
    await expect(note).toHaveCount(0);
    await update({ elapsed_secs: 10 });
    await expect(note).toBeVisible();
    // The recording and the form outlive a visit to another view.
    await page.getByRole('tablist', { name: 'Sidebar view' }).getByRole('tab', { name: 'SSH' }).click();
    await showCaptures(page);
    await expect(note).toBeVisible();
    await expect(sidebar(page).getByLabel('Interface')).toHaveValue('eth0');
    await update({ elapsed_secs: 11, file_bytes: 1500 });
    await expect(progress).toHaveText('1.50 KB · 11s');
    await expect(note).toHaveCount(0);

    // The process ended by itself: the reason shows, and Stop still opens what was written.
    await update({ state: 'stopped', elapsed_secs: 12, file_bytes: 1500, error: 'tcpdump: lo: No such device exists' });
    await expect(sidebar(page).getByRole('alert')).toHaveText('tcpdump: lo: No such device exists');

    // Collapsed, the sidebar keeps a stop button.
    await sidebar(page).getByRole('button', { name: 'Collapse sidebar' }).click();
    const collapsed = page.getByRole('complementary', { name: 'Packet captures (collapsed)' });
    await collapsed.getByRole('button', { name: 'Stop capture' }).click();
    await expect(page.getByRole('tab', { name: /capture-live-1\.pcap/ })).toBeVisible();
    await expect(collapsed.getByRole('button', { name: 'Stop capture' })).toHaveCount(0);
    expect((await calls(page, 'pcap_capture_stop')).map((c) => c.args)).toEqual([{ captureId: 'live-1' }]);
    await expect(pane(page).getByTestId('pcap-matched')).toHaveText('12 packets');
  });

  test('a failed start and a failed stop are toasts with the core text', async ({ page }) => {
    await boot(page);
    await showCaptures(page);
    await page.evaluate(() => window.__corvaneFake!.setErr('pcap_capture_start', 'tcpdump: permission denied'));
    await sidebar(page).getByLabel('Interface').selectOption('eth0');
    await sidebar(page).getByRole('button', { name: 'Start capture' }).click();
    await expect(page.getByText('Could not start capture')).toBeVisible();
    await expect(page.getByText('tcpdump: permission denied')).toBeVisible();
    await page.evaluate(() => {
      const f = window.__corvaneFake!;
      f.setOk('pcap_capture_start', 'live-9');
      f.setErr('pcap_capture_stop', 'could not read the capture file');
    });
    await sidebar(page).getByRole('button', { name: 'Start capture' }).click();
    await sidebar(page).getByRole('button', { name: 'Stop capture' }).click();
    await expect(page.getByText('Capture stopped, but could not be opened')).toBeVisible();
    await expect(sidebar(page).getByRole('button', { name: 'Start capture' })).toBeEnabled();
  });
});
