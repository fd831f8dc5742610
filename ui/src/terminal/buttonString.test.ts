// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../test/fake';
import { b64ToBytes } from '../bridge/base64';
import { parseButtonString, sendButtonString, type ButtonStep } from './buttonString';

// Steps written compactly: byte steps as their byte values, "delay" and "paste".
function shape(steps: ButtonStep[]): Array<number[] | string> {
  return steps.map((s) => (s.kind === 'bytes' ? [...s.bytes] : s.kind === 'delay' ? `delay ${s.ms}` : 'paste'));
}
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));

describe('parseButtonString', () => {
  it.each<[string, string, Array<number[] | string>]>([
    ['Enter after the text', 'show version\\r', [[...ascii('show version'), 13]]],
    ['line feed', 'a\\nb', [[97, 10, 98]]],
    ['escape', '\\e[A', [[27, ...ascii('[A')]]],
    ['backslash', 'a\\\\b', [[97, 92, 98]]],
    ['octal, greedy up to three digits', '\\101', [[65]]],
    ['octal beyond a byte keeps the low 8 bits', '\\777', [[255]]],
    ['a fourth digit is text', '\\1015', [[65, 53]]],
    ['one octal digit', '\\3', [[3]]],
    ['8 is not octal', '\\8', [[56]]],
    ['escapes are case-sensitive', '\\R', [[82]]],
    ['a trailing backslash stays', 'ab\\', [[97, 98, 92]]],
    ['delay between two commands', 'one\\r\\ptwo\\r', [[...ascii('one'), 13], 'delay 1000', [...ascii('two'), 13]]],
    ['paste with nothing around it', '\\v', ['paste']],
    ['paste between text', 'x\\vy', [[120], 'paste', [121]]],
    ['multi-byte text is UTF-8', 'é', [[0xc3, 0xa9]]],
    ['empty', '', []],
  ])('%s', (_, value, expected) => {
    expect(shape(parseButtonString(value))).toEqual(expected);
  });
});

describe('sendButtonString', () => {
  const sent = () => fakeCore().callsOf('send_input').map((c) => new TextDecoder().decode(b64ToBytes(String(c.args!.dataB64))));
  const noSleep = { sleep: async () => {} };

  beforeEach(() => {
    fakeCore().reset();
    fakeCore().setOk('send_input', null);
  });

  it('sends each byte step as its own send_input, the clipboard in place of \\v', async () => {
    await sendButtonString('s1', 'conf t\\r\\pint \\v\\r', { ...noSleep, readClipboard: async () => 'gi0/1' });
    expect(sent()).toEqual(['conf t\r', 'int ', 'gi0/1', '\r']);
    expect(fakeCore().callsOf('send_input').every((c) => c.args!.sessionId === 's1' && !/=/.test(String(c.args!.dataB64)))).toBe(true);
  });

  it('an empty clipboard sends nothing for its step', async () => {
    await sendButtonString('s1', 'a\\vb', { ...noSleep, readClipboard: async () => '' });
    expect(sent()).toEqual(['a', 'b']);
  });

  it('a multi-line clipboard passes the guard, which may edit it or stop the run', async () => {
    const guard = async (t: string) => (t.includes('reload') ? null : t.replace(/\r?\n/g, ' ; '));
    await sendButtonString('s1', '\\v\\r', { ...noSleep, readClipboard: async () => 'a\r\nb', guardPaste: guard });
    await sendButtonString('s1', '\\v\\r', { ...noSleep, readClipboard: async () => 'x\nreload', guardPaste: guard });
    expect(sent()).toEqual(['a ; b', '\r']);
  });

  it('the first failed send ends the run', async () => {
    fakeCore().setErr('send_input', 'session s1 not found');
    await sendButtonString('s1', 'a\\pb', { ...noSleep, readClipboard: async () => '' });
    expect(fakeCore().callsOf('send_input')).toHaveLength(1);
  });

  it('waits a second at \\p', async () => {
    const waits: number[] = [];
    await sendButtonString('s1', 'a\\pb', { readClipboard: async () => '', sleep: async (ms) => void waits.push(ms) });
    expect(waits).toEqual([1000]);
  });
});
