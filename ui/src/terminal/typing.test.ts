import { describe, expect, it } from 'vitest';
import { b64ToBytes } from '../bridge/base64';
import { createTypingQueue } from './typing';

const text = (b64: string) => new TextDecoder().decode(b64ToBytes(b64));

describe('typing queue', () => {
  it('keeps one call in flight per session and sends what was typed meanwhile next, in order', async () => {
    const calls: Array<{ session: string; text: string; done: () => void }> = [];
    let inFlight = 0;
    let most = 0;
    const type = createTypingQueue(
      (session, b64) =>
        new Promise<void>((resolve) => {
          inFlight += 1;
          most = Math.max(most, inFlight);
          calls.push({ session, text: text(b64), done: () => ((inFlight -= 1), resolve()) });
        }),
    );
    const errors: unknown[] = [];
    for (const key of ['e', 'c', 'h', 'o', ' ', 'é']) type('a', key, (e) => errors.push(e));
    type('b', 'x', (e) => errors.push(e));
    expect(calls.map((c) => [c.session, c.text])).toEqual([
      ['a', 'e'],
      ['b', 'x'],
    ]);
    calls[0]!.done();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => c.text)).toEqual(['e', 'x', 'cho é']);
    calls[2]!.done();
    calls[1]!.done();
    await new Promise((r) => setTimeout(r, 0));
    type('a', '\r', (e) => errors.push(e));
    expect(calls.at(-1)!.text).toBe('\r');
    expect(most).toBe(2); // one per session
    expect(errors).toEqual([]);
  });

  it('reports a failed send and goes on with what was typed after it', async () => {
    const sent: string[] = [];
    let fail = true;
    const type = createTypingQueue(async (_session, b64) => {
      sent.push(text(b64));
      if (fail) {
        fail = false;
        throw new Error('session s not found');
      }
    });
    const errors: string[] = [];
    type('s', 'a', (e) => errors.push(String(e)));
    type('s', 'b', (e) => errors.push(String(e)));
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'b']);
    expect(errors).toEqual(['Error: session s not found']);
  });
});
