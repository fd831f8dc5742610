import { describe, expect, it } from 'vitest';
import { OutputHighlighter, patternsForVendor } from './highlighter';
import {
  FLUSH_MS,
  FRAME_FALLBACK_MS,
  MAX_IN_FLIGHT,
  PENDING_LIMIT,
  RESTING_BUFFER,
  TerminalOutput,
  WRITE_CHUNK,
  type Timing,
} from './output';

import { terminalPayload } from '../bridge/core';

const bytesOf = (text: Uint8Array | string) => new Uint8Array(Buffer.from(text));
// An event of the script route as the bridge hands it over.
const fromScript = (bytes: Uint8Array) =>
  (terminalPayload('pty:s:output', { session_id: 's', data_b64: Buffer.from(bytes).toString('base64').replace(/=+$/, '') })!.payload as { data: Uint8Array }).data;

// Frames and timers run when the test says so.
function manualTiming() {
  let now = 0;
  const frames = new Set<() => void>();
  const timers = new Set<{ at: number; run: () => void }>();
  const timing: Timing = {
    frame(run) {
      frames.add(run);
      return () => frames.delete(run);
    },
    after(ms, run) {
      const t = { at: now + ms, run };
      timers.add(t);
      return () => timers.delete(t);
    },
    now: () => now,
  };
  return {
    timing,
    frame() {
      const due = [...frames];
      frames.clear();
      due.forEach((f) => f());
    },
    advance(ms: number) {
      now += ms;
      for (const t of [...timers].sort((a, b) => a.at - b.at)) {
        if (t.at <= now && timers.delete(t)) t.run();
      }
    },
  };
}

// An emulator that parses a write when the test lets it.
function emulator(ready = true) {
  const e = {
    ready,
    written: [] as string[],
    unparsed: [] as Array<() => void>,
    parsed: 0,
    sink: {
      ready: () => e.ready,
      write: (text: string, done: () => void) => {
        e.written.push(text);
        e.unparsed.push(done);
      },
    },
    parseAll() {
      while (e.unparsed.length) e.unparsed.shift()!();
    },
    text: () => e.written.join(''),
  };
  return e;
}

function setup({ highlight = false, ready = true } = {}) {
  const clock = manualTiming();
  const emu = emulator(ready);
  const out = new TerminalOutput(emu.sink, new OutputHighlighter(patternsForVendor(null)), () => highlight, (n) => (emu.parsed += n), clock.timing);
  return { clock, emu, out };
}

describe('TerminalOutput', () => {
  // Events come as base64 on the script route, which the bridge turns into
  // bytes, or as bytes from the window's web process module.
  const forms = {
    base64: (out: TerminalOutput, bytes: Uint8Array) => out.push(fromScript(bytes)),
    bytes: (out: TerminalOutput, bytes: Uint8Array) => out.push(new Uint8Array(bytes)),
  };
  it.each([
    ['base64', 'base64'],
    ['bytes', 'bytes'],
    ['base64', 'bytes'],
  ] as const)('writes the events of one frame in one write, joining a character split between them (%s, then %s)', (first, second) => {
    const { clock, emu, out } = setup();
    const bytes = Buffer.from('hello wörld\r\nrouter# ', 'utf8');
    const cut = bytes.indexOf(0xc3) + 1;
    forms[first](out, bytes.subarray(0, cut));
    forms[second](out, bytes.subarray(cut));
    expect(emu.written).toEqual([]);
    clock.frame();
    expect(emu.written).toEqual(['hello wörld\r\nrouter# ']);
    emu.parseAll();
    expect(emu.parsed).toBe(bytes.length);
  });

  it.each(['base64', 'bytes'] as const)('never hands the emulator more than its bound unparsed, and loses nothing (%s)', (form) => {
    const { clock, emu, out } = setup();
    const line = 'interface GigabitEthernet1/0/1 — switchport trunk allowed vlan 10,20\r\n';
    const chunk = line.repeat(4000);
    const events = 16;
    for (let i = 0; i < events; i++) forms[form](out, Buffer.from(chunk, 'utf8'));
    for (let round = 0; round < 200 && (out.waiting > 0 || emu.unparsed.length > 0); round++) {
      expect(out.unparsed).toBeLessThanOrEqual(MAX_IN_FLIGHT);
      clock.frame();
      expect(out.unparsed).toBeLessThanOrEqual(MAX_IN_FLIGHT + (1 << 20));
      emu.unparsed.shift()?.();
    }
    emu.parseAll();
    // Compared as a flag: a failure would print megabytes.
    expect(emu.text() === chunk.repeat(events)).toBe(true);
    expect(emu.parsed).toBe(Buffer.byteLength(chunk) * events);
    expect(out.waiting).toBe(0);
  }, 30_000);

  it('writes what arrived while the emulator parsed as soon as it has parsed, in one write', () => {
    const { clock, emu, out } = setup();
    out.push(bytesOf('first\r\n'));
    clock.frame();
    out.push(bytesOf('second\r\n'));
    out.push(bytesOf('third\r\n'));
    clock.frame();
    expect(emu.written).toEqual(['first\r\n']);
    // No frame in between: an emulator that has caught up is never left idle.
    emu.unparsed.shift()!();
    expect(emu.written).toEqual(['first\r\n', 'second\r\nthird\r\n']);
    emu.parseAll();
    expect(emu.parsed).toBe('first\r\nsecond\r\nthird\r\n'.length);
  });

  it('writes at once what comes just after the emulator ran dry, and on a frame what comes after a quiet spell', () => {
    const { clock, emu, out } = setup();
    out.push(bytesOf('a'));
    clock.frame();
    emu.parseAll();
    // A flood that outran its sender: the emulator waits for no frame.
    clock.advance(FRAME_FALLBACK_MS - 1);
    out.push(bytesOf('b'));
    expect(emu.written).toEqual(['a', 'b']);
    emu.parseAll();
    clock.advance(FRAME_FALLBACK_MS);
    out.push(bytesOf('c'));
    out.push(bytesOf('d'));
    expect(emu.written).toEqual(['a', 'b']);
    clock.frame();
    expect(emu.written).toEqual(['a', 'b', 'cd']);
    emu.parseAll();
    expect(emu.parsed).toBe(4);
  });

  it('writes without a frame when the engine sends none, once, and not again when the frame comes late', () => {
    const { clock, emu, out } = setup();
    out.push(bytesOf('show me\r\n'));
    clock.advance(FRAME_FALLBACK_MS - 1);
    expect(emu.written).toEqual([]);
    clock.advance(1);
    expect(emu.written).toEqual(['show me\r\n']);
    emu.parseAll();
    clock.frame();
    // A prompt after a quiet spell, still no frames: the same way.
    out.push(bytesOf('router# '));
    clock.advance(FRAME_FALLBACK_MS);
    expect(emu.written).toEqual(['show me\r\n', 'router# ']);
    // A frame first: the timer of that round does nothing more.
    out.push(bytesOf('x'));
    clock.frame();
    emu.parseAll();
    clock.advance(FRAME_FALLBACK_MS);
    expect(emu.written).toEqual(['show me\r\n', 'router# ', 'x']);
  });

  it('keeps output until the emulator exists', () => {
    const { clock, emu, out } = setup({ ready: false });
    out.push(bytesOf('banner\r\n'));
    clock.frame();
    expect(emu.written).toEqual([]);
    emu.ready = true;
    out.start();
    expect(emu.text()).toBe('banner\r\n');
  });

  it('shows a highlighted partial line after output has been quiet, not before', () => {
    const { clock, emu, out } = setup({ highlight: true });
    out.push(bytesOf('link up\r\nrouter# '));
    clock.frame();
    expect(emu.text()).toBe('link \x1b[32mup\x1b[0m\r\n');
    emu.parseAll();
    clock.advance(FLUSH_MS - 10);
    out.push(bytesOf('sh'));
    clock.frame();
    clock.advance(FLUSH_MS - 10);
    expect(emu.text()).toBe('link \x1b[32mup\x1b[0m\r\n');
    clock.advance(10);
    expect(emu.text()).toBe('link \x1b[32mup\x1b[0m\r\nrouter# sh');
  });

  it('at the close writes what waits, the held line and an incomplete character as U+FFFD, then goes on afresh', () => {
    const { clock, emu, out } = setup({ highlight: true });
    out.push(bytesOf(Buffer.from([0x6f, 0x6b, 0x20, 0xe2, 0x82])));
    out.close();
    expect(emu.text()).toBe('ok \ufffd');
    emu.parseAll();
    // A restarted shell under the same id: a fresh decoder.
    out.push(bytesOf(Buffer.from([0xac, 0x0a])));
    clock.frame();
    expect(emu.text()).toBe('ok \ufffd\ufffd\n');
  });

  // A tab keeps no more than a small buffer once a burst has gone through,
  // whichever way the burst was written.
  it.each([
    ['written frame by frame', 3 << 20, false],
    ['written at once past the pending bound', PENDING_LIMIT + (1 << 20), false],
    ['ended by the session closing', 3 << 20, true],
  ])('goes back to a small buffer after a burst %s', (_, size, closing) => {
    const { clock, emu, out } = setup({ highlight: true });
    const line = 'interface Gi1/0/1 vlan 10 up\r\n';
    out.push(bytesOf(line.repeat(Math.ceil(size / line.length))));
    expect(out.capacity).toBeGreaterThan(RESTING_BUFFER);
    if (closing) out.close();
    for (let round = 0; round < 100 && (out.waiting > 0 || emu.unparsed.length > 0); round++) {
      clock.frame();
      emu.parseAll();
    }
    clock.advance(FLUSH_MS);
    expect(out.waiting).toBe(0);
    expect(out.capacity).toBe(RESTING_BUFFER);
    // And still takes output afterwards.
    out.push(bytesOf('router# '));
    clock.frame();
    clock.advance(FLUSH_MS);
    expect(emu.text().endsWith('router# ')).toBe(true);
  }, 30_000);

  it('writes without waiting for a frame once much is waiting (a window that draws none)', () => {
    const { clock, emu, out } = setup();
    const big = 'x'.repeat(PENDING_LIMIT);
    out.push(bytesOf(big));
    expect(emu.text().length).toBe(MAX_IN_FLIGHT);
    emu.parseAll();
    clock.frame();
    emu.parseAll();
    expect(emu.text().length).toBe(big.length);
  }, 30_000);

  // Blocks coloured elsewhere (a worker) come back later: what follows them
  // waits behind them, their bytes count as handed over meanwhile, and nothing
  // is written once the output is gone.
  describe('colouring that comes later', () => {
    function later() {
      const clock = manualTiming();
      const emu = emulator();
      const hl = new OutputHighlighter(patternsForVendor(null));
      const pending: Array<() => void> = [];
      const highlighter = {
        feed(text: string, enabled: boolean) {
          const [block, after] = hl.split(text, enabled);
          if (block === '') return after;
          return new Promise<string>((done) => pending.push(() => done(hl.paint(block) + after)));
        },
        flush: () => hl.flush(),
      };
      const out = new TerminalOutput(emu.sink, highlighter, () => true, (n) => (emu.parsed += n), clock.timing);
      // Lets the colouring of the oldest block finish.
      const colour = async () => {
        pending.shift()!();
        await new Promise((r) => setTimeout(r, 0));
      };
      return { clock, emu, out, pending, colour };
    }

    it('writes what comes after a block behind it, the quiet flush of the held line included', async () => {
      const { clock, emu, out, pending, colour } = later();
      out.push(bytesOf('link up\r\nrouter# '));
      clock.frame();
      expect(pending.length).toBe(1);
      clock.advance(FLUSH_MS);
      expect(emu.written).toEqual([]);
      await colour();
      expect(emu.written).toEqual(['link \x1b[32mup\x1b[0m\r\n', 'router# ']);
      emu.parseAll();
      expect(emu.parsed).toBe('link up\r\nrouter# '.length);
    });

    it('counts bytes being coloured as handed over, within the bound, and loses none', async () => {
      const { clock, emu, out, pending, colour } = later();
      const line = 'interface Gi1/0/1 vlan 10 up\r\n';
      const text = line.repeat(Math.ceil((3 * WRITE_CHUNK) / line.length));
      out.push(bytesOf(text));
      const taken = out.handedOver();
      clock.frame();
      expect(out.unparsed).toBeLessThanOrEqual(MAX_IN_FLIGHT);
      expect(pending.length).toBe(MAX_IN_FLIGHT / WRITE_CHUNK);
      expect(emu.written).toEqual([]);
      for (let round = 0; round < 20 && (pending.length > 0 || emu.unparsed.length > 0 || out.waiting > 0); round++) {
        while (pending.length > 0) await colour();
        expect(out.unparsed).toBeLessThanOrEqual(MAX_IN_FLIGHT);
        emu.unparsed.shift()?.();
        clock.frame();
      }
      await taken;
      const plain = emu.text().replace(/\x1b\[[0-9;]*m/g, '');
      expect(plain === text).toBe(true);
      expect(emu.parsed).toBe(text.length);
    }, 30_000);

    it('writes nothing once disposed, and takes what waits', async () => {
      const { clock, emu, out, colour } = later();
      out.push(bytesOf('link up\r\n'));
      const taken = out.handedOver();
      clock.frame();
      out.dispose();
      await colour();
      await taken;
      expect(emu.written).toEqual([]);
    });

    it("writes a closed session's last block, coloured later, once the emulator exists", async () => {
      const { emu, out, colour } = later();
      emu.ready = false;
      out.push(bytesOf('link up\r\nbye'));
      out.close();
      emu.ready = true;
      out.start();
      expect(emu.written).toEqual([]);
      await colour();
      expect(emu.text()).toBe('link \x1b[32mup\x1b[0m\r\nbye');
    });
  });

  // The page's side of the core's flow control: an event is taken once its
  // bytes are in the emulator.
  describe('taking events', () => {
    const settled = async (p: Promise<void> | undefined) => {
      let done = p === undefined;
      void p?.then(() => (done = true));
      await new Promise((r) => setTimeout(r, 0));
      return done;
    };

    it('takes an event once its bytes are written, in order, and a waiting one only when the emulator has parsed', async () => {
      const { clock, emu, out } = setup();
      out.push(bytesOf('one\r\n'));
      const first = out.handedOver();
      out.push(bytesOf('two\r\n'));
      const second = out.handedOver();
      expect([await settled(first), await settled(second)]).toEqual([false, false]);
      clock.frame();
      expect([await settled(first), await settled(second)]).toEqual([true, true]);
      out.push(bytesOf('three\r\n'));
      const third = out.handedOver();
      clock.frame();
      expect(await settled(third)).toBe(false);
      emu.parseAll();
      expect(await settled(third)).toBe(true);
      expect(out.handedOver()).toBeUndefined();
      expect(emu.text()).toBe('one\r\ntwo\r\nthree\r\n');
    });

    // A full write goes at once, behind the one the emulator parses, so the
    // core can send on; less than that waits for the parse or the frame.
    it.each([
      ['a full write while the emulator parses', WRITE_CHUNK, 1],
      ['less than a full write while the emulator parses', WRITE_CHUNK - 1, 0],
      ['a full write without room for it', WRITE_CHUNK, 0, MAX_IN_FLIGHT],
      ['a full write to an idle emulator', WRITE_CHUNK, 1, 0],
      ['less than a full write to an idle emulator', WRITE_CHUNK - 1, 0, 0],
    ])('%s', async (_, size, more, inFlight = WRITE_CHUNK) => {
      const { clock, emu, out } = setup();
      out.push(bytesOf('x'.repeat(inFlight)));
      clock.frame();
      const before = emu.written.length;
      out.push(bytesOf('y'.repeat(size)));
      expect(emu.written.length - before).toBe(more);
      expect(await settled(out.handedOver())).toBe(more > 0);
      emu.parseAll();
      clock.frame();
      emu.parseAll();
      expect(emu.text()).toBe('x'.repeat(inFlight) + 'y'.repeat(size));
    }, 30_000);

    it.each([
      ['the output is disposed', (o: TerminalOutput) => o.dispose()],
      ['the session closes', (o: TerminalOutput) => o.close()],
    ])('takes what waits when %s', async (_, end) => {
      const { clock, out } = setup();
      out.push(bytesOf('x'.repeat(WRITE_CHUNK)));
      clock.frame();
      out.push(bytesOf('left over\r\n'));
      const left = out.handedOver();
      expect(await settled(left)).toBe(false);
      end(out);
      expect(await settled(left)).toBe(true);
    });

    it('takes nothing before the emulator exists', async () => {
      const { clock, emu, out } = setup({ ready: false });
      out.push(bytesOf('banner\r\n'));
      const banner = out.handedOver();
      clock.frame();
      expect(await settled(banner)).toBe(false);
      emu.ready = true;
      out.start();
      expect(await settled(banner)).toBe(true);
    });

    // A sender like the core's bridge, which keeps at most IN_FLIGHT events
    // untaken: a stalled emulator stops it with bounded memory on the page, and
    // once the emulator parses again everything arrives, in order.
    it('holds a flood at the sender while the emulator is stalled, and loses nothing after', async () => {
      const IN_FLIGHT = 8;
      const EVENT = 256 << 10;
      const { clock, emu, out } = setup();
      const block = Array.from({ length: 400 }, (_, i) => `interface Gi1/0/${i} — vlan ${i % 4000}\r\n`).join('');
      const body = block.repeat(Math.ceil(EVENT / Buffer.byteLength(block)));
      const sentTexts: string[] = [];
      let untaken = 0;
      let sent = 0;
      const send = () => {
        while (untaken < IN_FLIGHT && sent < 32) {
          const text = `event ${sent}\r\n${body}`;
          sentTexts.push(text);
          sent++;
          out.push(bytesOf(text));
          const taken = out.handedOver();
          if (!taken) continue;
          untaken++;
          void taken.then(() => {
            untaken--;
            send();
          });
        }
      };
      const settle = async () => {
        for (let i = 0; i < 20; i++) {
          clock.frame();
          clock.advance(FRAME_FALLBACK_MS);
          await new Promise((r) => setTimeout(r, 0));
        }
      };
      send();
      await settle();
      // Stalled: nothing parses, and the sender has stopped.
      const stalledAt = sent;
      expect(stalledAt).toBeLessThan(32);
      await settle();
      expect(sent).toBe(stalledAt);
      expect(out.unparsed).toBeLessThanOrEqual(MAX_IN_FLIGHT);
      expect(out.waiting).toBeLessThanOrEqual(IN_FLIGHT * (EVENT + 64));
      // Parsing again: the rest comes, all of it in order.
      for (let round = 0; round < 200 && (sent < 32 || out.waiting > 0 || emu.unparsed.length > 0); round++) {
        emu.unparsed.shift()?.();
        await settle();
      }
      emu.parseAll();
      expect(sent).toBe(32);
      // Compared as a flag: a failure would print megabytes.
      expect(emu.text() === sentTexts.join('')).toBe(true);
    }, 60_000);
  });
});
