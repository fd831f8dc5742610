import { QueryClient } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dropCaptureQueries } from './cache';
import { FilterCheck } from './filterCheck';
import { captureRequest, decimalBytes, hexBytesPerLine, hexLine, hexLineCount, interfaceLabel, pager, protoFamily, rttText, timeOfDay } from './format';

describe('capture pane texts', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.00 KB'],
    [1_536_000, '1.54 MB'],
    [999_999_999, '1000.00 MB'],
    [2_500_000_000, '2.50 GB'],
  ])('%d bytes read %s', (n, text) => expect(decimalBytes(n)).toBe(text));

  it.each([
    ['2026-12-12 17:05:09.042', '17:05:09.042'],
    ['2026-12-12T17:05:09.042Z', '17:05:09.042Z'],
    ['17:05:09', '17:05:09'],
  ])('the time of %s is %s', (time, shown) => expect(timeOfDay(time)).toBe(shown));

  it.each([
    ['DNS', 'name'],
    ['quic', 'secure'],
    ['Syslog', 'app'],
    ['hsrp', 'routing'],
    ['stp', 'link'],
    ['icmpv6', 'control'],
    ['udp', 'transport'],
    ['sctp', null],
  ])('%s is coloured as %s', (proto, family) => expect(protoFamily(proto)).toBe(family));

  it('hex lines: offset, bytes padded to the character column, printable characters only', () => {
    const bytes = Uint8Array.from({ length: 20 }, (_, i) => [0x00, 0x1f, 0x20, 0x7e, 0x7f, 0xff][i % 6] ?? 0);
    expect(hexLineCount(20)).toBe(2);
    expect(hexLine(bytes, 0)).toBe('0000  00 1f 20 7e 7f ff 00 1f 20 7e 7f ff 00 1f 20 7e  .. ~.... ~.... ~');
    expect(hexLine(bytes, 1)).toBe(`0010  ${'7f ff 00 1f'.padEnd(47)}  ....`);
    // Offsets past 64 KiB keep growing rather than wrapping.
    expect(hexLine(new Uint8Array(0x10010), 0x1000).slice(0, 7)).toBe('10000  ');
    expect(hexLineCount(16 * 1024 * 1024)).toBe(1_048_576);
    // A narrow view takes 8 or 4 bytes a line, so no byte is cut off.
    expect(hexLine(bytes, 1, 8)).toBe('0008  20 7e 7f ff 00 1f 20 7e   ~.... ~');
    expect(hexLineCount(20, 8)).toBe(3);
    expect([71, 70, 39, 38].map(hexBytesPerLine)).toEqual([16, 8, 8, 4]);
  });

  it.each([
    { offset: 0, shown: 300, total: 300, want: null },
    { offset: 0, shown: 300, total: 650, want: { text: '1–300 of 650', previous: null, next: 300 } },
    { offset: 300, shown: 300, total: 650, want: { text: '301–600 of 650', previous: 0, next: 600 } },
    { offset: 600, shown: 50, total: 650, want: { text: '601–650 of 650', previous: 300, next: null } },
    { offset: 100, shown: 300, total: 650, want: { text: '101–400 of 650', previous: 0, next: 400 } },
  ])('pager at $offset with $shown of $total', ({ offset, shown, total, want }) => {
    expect(pager(offset, shown, total, 300)).toEqual(want);
  });

  it('interface labels', () => {
    expect(interfaceLabel({ name: 'lo', description: 'Loopback', loopback: true })).toBe('lo (loopback) — Loopback');
    expect(interfaceLabel({ name: 'eth0', description: '', loopback: false })).toBe('eth0');
  });

  it('a live capture request: trimmed filter or null, snaplen by headers-only', () => {
    expect(captureRequest('eth0', '  \t', true)).toEqual({
      interface: 'eth0',
      bpf: null,
      snaplen: 128,
      max_file_mb: 256,
      max_files: 8,
      max_duration_secs: 3600,
    });
    expect(captureRequest('eth0', ' port 53 ', false)).toMatchObject({ bpf: 'port 53', snaplen: 262144 });
  });

  it('round-trip time in milliseconds, or a dash', () => {
    expect(rttText(12_345)).toBe('12.3ms');
    expect(rttText(null)).toBe('–');
  });
});

// A validate whose answers the test gives, in any order.
function controlled() {
  const pending: Array<{ expr: string; ok(): void; fail(e: string): void }> = [];
  const validate = vi.fn(
    (expr: string) => new Promise<void>((ok, fail) => pending.push({ expr, ok: () => ok(), fail: (e) => fail(e) })),
  );
  const errors: Array<string | null> = [];
  const check = new FilterCheck(validate, (e) => errors.push(e), 200);
  return { pending, validate, errors, check };
}

describe('view filter check', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks 200 ms after the last change, once', async () => {
    const { validate, check } = controlled();
    check.change('t');
    await vi.advanceTimersByTimeAsync(150);
    check.change('tcp');
    await vi.advanceTimersByTimeAsync(199);
    expect(validate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(validate.mock.calls).toEqual([['tcp']]);
  });

  it('drops an answer overtaken by newer typing, whichever arrives first', async () => {
    const { pending, check } = controlled();
    check.change('tcp.port ==');
    await vi.advanceTimersByTimeAsync(200);
    check.change('dns');
    await vi.advanceTimersByTimeAsync(200);
    pending[1].ok();
    pending[0].fail('expected a value here');
    await vi.runAllTimersAsync();
    expect(check.error).toBeNull();
    await expect(check.submit()).resolves.toBe('dns');
  });

  it('a blank text clears the error at once and applies as null', async () => {
    const { pending, errors, check } = controlled();
    check.change('tcp.port ==');
    await vi.advanceTimersByTimeAsync(200);
    pending[0].fail('expected a value here');
    await vi.runAllTimersAsync();
    expect(check.error).toBe('expected a value here');
    await expect(check.submit()).resolves.toBeUndefined();
    check.change('  ');
    expect(errors.at(-1)).toBeNull();
    await expect(check.submit()).resolves.toBeNull();
  });

  it('Enter before the check has answered checks first and never passes a bad filter', async () => {
    const { pending, validate, check } = controlled();
    check.change('udp and');
    const submitted = check.submit();
    expect(validate.mock.calls).toEqual([['udp and']]);
    pending[0].fail('expected a value here');
    await expect(submitted).resolves.toBeUndefined();
    expect(check.error).toBe('expected a value here');
    // The timer of the change was replaced by the immediate check.
    await vi.runAllTimersAsync();
    expect(validate).toHaveBeenCalledTimes(1);

    check.change(' udp ');
    const again = check.submit();
    pending[1].ok();
    await expect(again).resolves.toBe('udp');
  });

  it('Enter pressed while typing goes on is dropped', async () => {
    const { pending, check } = controlled();
    check.change('udp');
    const submitted = check.submit();
    check.change('udp or');
    pending[0].ok();
    await expect(submitted).resolves.toBeUndefined();
  });

  it("a finding's filter is taken without a check", async () => {
    const { validate, check } = controlled();
    check.change('tcp.port ==');
    check.accept('dns');
    await vi.runAllTimersAsync();
    await expect(check.submit()).resolves.toBe('dns');
    expect(validate).not.toHaveBeenCalled();
  });
});

describe('closed capture', () => {
  it("drops every cached answer of that capture and nothing else's", () => {
    const client = new QueryClient();
    const keys = (id: string) => [
      ['pcapRows', id, null, 0],
      ['pcapRows', id, 'dns', 300],
      ['pcapDetail', id, 4],
      ['pcapBytes', id, 4],
      ['pcapOverview', id],
      ['pcapFindings', id],
      ['pcapFlows', id],
      ['pcapProtos', id],
    ];
    for (const key of [...keys('a'), ...keys('b'), ['pcapOpenCaptures']]) client.setQueryData(key, 1);
    dropCaptureQueries('a', client);
    const left = client
      .getQueryCache()
      .getAll()
      .map((q) => q.queryKey);
    expect(left).toEqual(expect.arrayContaining([...keys('b'), ['pcapOpenCaptures']]));
    expect(left).toHaveLength(keys('b').length + 1);
  });
});
