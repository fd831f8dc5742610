import { describe, expect, it } from 'vitest';
import { movedTo, TypeAhead, TYPE_AHEAD_MS } from './listKeys';

const key = (k: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean }> = {}) => ({
  key: k,
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  ...mods,
});

describe('list movement', () => {
  it.each([
    ['ArrowDown from no cursor', 'ArrowDown', -1, 0],
    ['ArrowDown at the end stays', 'ArrowDown', 9, 9],
    ['ArrowUp at the top stays', 'ArrowUp', 0, 0],
    ['End', 'End', 3, 9],
    ['Home', 'Home', 7, 0],
    ['PageDown moves a screen less one row', 'PageDown', 1, 4],
    ['PageDown stops at the end', 'PageDown', 8, 9],
    ['PageUp stops at the top', 'PageUp', 2, 0],
  ])('%s', (_name, k, at, want) => {
    expect(movedTo(key(k), at, 10, 4)).toBe(want);
  });

  it('leaves other keys, modified arrows and empty lists alone', () => {
    expect(movedTo(key('Enter'), 0, 10, 4)).toBeNull();
    expect(movedTo(key('ArrowDown', { ctrlKey: true }), 0, 10, 4)).toBeNull();
    expect(movedTo(key('ArrowDown'), -1, 0, 4)).toBeNull();
  });
});

describe('type-ahead', () => {
  const names = ['backup', 'Config.txt', 'core.log', 'firmware.bin', 'FIRMWARE-old.bin'];

  it('narrows by a quick prefix, cycles one letter, and starts over after a pause', () => {
    let t = 0;
    const ahead = new TypeAhead(() => t);
    expect(ahead.find('c', names, -1)).toBe(1);
    t += 100;
    expect(ahead.find('o', names, 1)).toBe(1);
    t += 100;
    expect(ahead.find('r', names, 1)).toBe(2);
    t += TYPE_AHEAD_MS + 1;
    expect(ahead.find('f', names, 2)).toBe(3);
    t += 100;
    expect(ahead.find('f', names, 3)).toBe(4);
    t += 100;
    expect(ahead.find('f', names, 4)).toBe(3);
    t += TYPE_AHEAD_MS + 1;
    expect(ahead.find('z', names, 3)).toBeNull();
  });
});
