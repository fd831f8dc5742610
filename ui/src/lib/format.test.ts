import { describe, expect, it } from 'vitest';
import { CHAT_PANEL, SIDEBAR, clampWidth, widthForKey, widthForPointer } from '../frame/resize';
import { colorCss } from './colors';
import { fileStamp, relativeTime } from './relativeTime';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (s: number) => new Date(NOW - s * 1000).toISOString();

describe('relative times', () => {
  it.each([
    [ago(0), '0s ago'],
    [ago(59), '59s ago'],
    [ago(60), '1m ago'],
    [ago(3599), '59m ago'],
    [ago(3600), '1h ago'],
    [ago(86399), '23h ago'],
    [ago(86400), '1d ago'],
    [ago(6 * 86400 + 86399), '6d ago'],
    [ago(7 * 86400), '2026-03-03'],
    [new Date(NOW + 60_000).toISOString(), '0s ago'],
    ['yesterday-ish', 'yesterday-ish'],
  ])('%s → %s', (when, text) => {
    expect(relativeTime(when, NOW)).toBe(text);
  });

  it('file stamps are UTC, dashed and 19 characters', () => {
    expect(fileStamp(new Date('2026-03-10T09:08:07.654Z'))).toBe('2026-03-10T09-08-07');
  });
});

describe('panel widths', () => {
  it.each([
    { name: 'a sidebar drag to the far right stops at half the window', px: widthForPointer(1390, 1400, SIDEBAR, 'left'), want: 700 },
    { name: 'a sidebar drag to the left stops at the minimum', px: widthForPointer(20, 1400, SIDEBAR, 'left'), want: 180 },
    { name: 'the chat panel is measured from the right edge', px: widthForPointer(900, 1400, CHAT_PANEL, 'right'), want: 500 },
    { name: 'the chat panel stops at 70 % of the window', px: widthForPointer(0, 1401, CHAT_PANEL, 'right'), want: 980 },
    { name: 'a default wider than half a small window is clamped', px: clampWidth(SIDEBAR.defaultPx, 500, SIDEBAR), want: 250 },
  ])('$name', ({ px, want }) => {
    expect(px).toBe(want);
  });

  it.each([
    { key: 'ArrowRight', shift: false, edge: 'left' as const, want: 316 },
    { key: 'ArrowRight', shift: true, edge: 'left' as const, want: 364 },
    { key: 'ArrowLeft', shift: false, edge: 'left' as const, want: 284 },
    { key: 'ArrowLeft', shift: false, edge: 'right' as const, want: 316 },
    { key: 'ArrowRight', shift: true, edge: 'right' as const, want: 236 },
    { key: 'Home', shift: false, edge: 'left' as const, want: 280 },
    { key: 'Enter', shift: false, edge: 'left' as const, want: null },
  ])('$key (shift $shift) on the $edge panel gives $want', ({ key, shift, edge, want }) => {
    const limits = { ...SIDEBAR, minPx: 100 };
    expect(widthForKey(key, shift, 300, 1400, limits, edge)).toBe(want);
  });
});

describe('colour tags', () => {
  it.each([
    ['blue', 'hsl(var(--device-blue))'],
    ['#ABCDEF', '#abcdef'],
    ['pink', null],
    [null, null],
  ])('%s → %s', (tag, css) => {
    expect(colorCss(tag)).toBe(css);
  });
});
