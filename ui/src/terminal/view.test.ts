// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { canExport } from './ExportScrollbackDialog';
import { exportFileName } from './lifecycle';
import { fontFamilyFor, fontSizeFor } from './TerminalView';

describe('terminal font', () => {
  it.each([
    [null, null, 13],
    [null, 15, 15],
    [7, 15, 15],
    [8, 15, 8],
    [40, 15, 32],
    [0, null, 13],
  ])('device size %s with preference %s uses %i', (device, preferred, expected) => {
    expect(fontSizeFor(device, preferred)).toBe(expected);
  });

  it('puts a family before the fallback list, a blank one leaves the list alone', () => {
    expect(fontFamilyFor(' JetBrains Mono ')).toBe('JetBrains Mono, ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace');
    expect(fontFamilyFor('  ')).toBe('ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace');
  });
});

describe('scrollback export', () => {
  const now = new Date('2026-12-14T04:05:06.789Z');
  it.each([
    ['core sw/1', false, 'corvane-core-sw-1-2026-12-14T04-05-06.txt'],
    ['edge.r1', true, 'corvane-edge.r1-2026-12-14T04-05-06.age'],
    ['///', false, 'corvane---2026-12-14T04-05-06.txt'],
    ['日本', false, 'corvane---2026-12-14T04-05-06.txt'],
    ['x'.repeat(50), false, `corvane-${'x'.repeat(40)}-2026-12-14T04-05-06.txt`],
  ])('%j makes %s', (label, encrypted, expected) => {
    expect(exportFileName(label, encrypted, now)).toBe(expected);
  });

  it.each([
    [false, '', '', true],
    [true, '1234567', '1234567', false],
    [true, '12345678', '12345678', true],
    [true, '12345678', '12345679', false],
  ])('encrypt %s, passphrase %j / %j: export allowed %s', (encrypt, pass, confirm, allowed) => {
    expect(canExport(false, encrypt, pass, confirm)).toBe(allowed);
    expect(canExport(true, encrypt, pass, confirm)).toBe(false);
  });
});
