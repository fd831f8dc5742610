// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { themeFor } from '../theme/themes';
import { TerminalText } from './TerminalText';
import { parseTerminalText, plainTerminalText, PLAIN } from './terminalText';
import { readToolResult } from './toolResult';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const E = '\x1b';

describe('terminal text', () => {
  it.each([
    { name: 'plain text and line ends', input: 'a\r\nb\n\tc', text: 'a\nb\n\tc' },
    { name: 'a window title (OSC ended by BEL)', input: `${E}]0;pwned\x07prompt#`, text: 'prompt#' },
    { name: 'a hyperlink (OSC 8 ended by ST) keeps only its text', input: `${E}]8;;https://evil.example/${E}\\click${E}]8;;${E}\\ here`, text: 'click here' },
    { name: 'an OSC left open ends with its line', input: `${E}]0;never ended\nnext line`, text: '\nnext line' },
    { name: 'cursor moves, erases and private modes', input: `${E}[2J${E}[H${E}[?25l${E}[10;20Hx${E}[K${E}(B${E}7y`, text: 'xy' },
    { name: 'device queries are not answered or shown', input: `${E}[6n${E}[c${E}P+q544e${E}\\ok`, text: 'ok' },
    { name: '8-bit CSI and OSC', input: '\x9b31mred\x9d0;title\x07!', text: 'red!' },
    { name: 'a carriage return starts the line again', input: 'line1\n 10%\r 55%\r100%\ndone', text: 'line1\n100%\ndone' },
    { name: 'backspace and stray controls', input: 'abx\bc\x00\x07\x7fd', text: 'abcd' },
    { name: 'an ESC at the very end', input: `tail${E}`, text: 'tail' },
    { name: 'a CSI cut off at the end', input: `tail${E}[12;`, text: 'tail' },
  ])('$name', ({ input, text }) => {
    expect(plainTerminalText(input)).toBe(text);
  });

  it('turns SGR sequences into styled runs', () => {
    const runs = parseTerminalText(`${E}[1;31mDOWN${E}[0m up ${E}[38;5;208mamber${E}[38;2;1;2;3mrgb${E}[39;7mX${E}[m`);
    expect(runs.map((r) => [r.text, r.style.fg, r.style.bold, r.style.inverse])).toEqual([
      ['DOWN', 1, true, false],
      [' up ', null, false, false],
      ['amber', 208, false, false],
      ['rgb', '#010203', false, false],
      ['X', null, false, true],
    ]);
  });

  it('a CSI with a huge or hostile parameter list costs a scan and changes nothing', () => {
    const huge = `${E}[${'9'.repeat(200_000)}mA${E}[${'1;'.repeat(100_000)}31mB${E}[38;2;999;0;0mC${E}[38;5;300mD${E}[99999999999mE`;
    const runs = parseTerminalText(huge);
    expect(runs.map((r) => r.text).join('')).toBe('ABCDE');
    expect(runs[0].style).toEqual(PLAIN);
    // Only the first parameters of a long list count, so the trailing 31 is ignored.
    expect(runs.every((r) => r.style.fg === null)).toBe(true);
  });
});

describe('TerminalText', () => {
  let root: Root;
  let host: HTMLElement;
  beforeEach(() => {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it('draws colours as styled elements and markup in the output as literal text', () => {
    const palette = themeFor(null).terminal;
    const output = `${E}[31m<img src=x onerror="window.__pwned=1">${E}[0m <b>bold?</b> ${E}]8;;javascript:alert(1)${E}\\link${E}]8;;${E}\\`;
    act(() => root.render(createElement(TerminalText, { text: output })));
    const pre = host.querySelector('pre')!;
    expect(pre.querySelector('img, b, a, script')).toBeNull();
    expect(pre.textContent).toBe('<img src=x onerror="window.__pwned=1"> <b>bold?</b> link');
    const red = pre.querySelector('span')!;
    expect(red.textContent).toBe('<img src=x onerror="window.__pwned=1">');
    expect(red.style.color).not.toBe('');
    expect(red.getAttribute('style')).toContain(hexToRgb(palette.red));
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });
});

function hexToRgb(hex: string): string {
  const n = parseInt(hex.slice(1, 7), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

describe('tool results', () => {
  const record = (tool: string, fields: Record<string, unknown>) => JSON.stringify({ tool, ...fields });
  const cmd = { session_id: 's1', command: 'show run' };

  it.each([
    {
      name: 'the user denied the command',
      tool: 'propose_command',
      output: record('propose_command', { output: 'user denied execution', executed: false }),
      verdict: { by: 'user', text: 'You denied “show run”.' },
    },
    {
      name: 'the policy gate refused it, with its reason',
      tool: 'propose_command',
      output: record('propose_command', {
        output:
          "Corvane's policy gate denied this command — the device never received it. configuration mode is not allowed on junos. See Policies §junos in your instructions for what this vendor allows.",
        executed: false,
      }),
      verdict: { by: 'policy', text: 'Policy refused “show run”: configuration mode is not allowed on junos' },
    },
    {
      name: 'Corvane held it back while the last command runs',
      tool: 'propose_command',
      output: record('propose_command', {
        output: 'Corvane refused this command — the device never received it. The previous command on s1 has not returned.',
        executed: false,
      }),
      verdict: { by: 'corvane', text: 'Corvane refused “show run”: The previous command on s1 has not returned.' },
    },
    {
      name: 'an API call the user denied',
      tool: 'propose_api_call',
      input: { session_id: 'a1', path: '/api/devices' },
      output: record('propose_api_call', { output: 'user denied execution', executed: false }),
      verdict: { by: 'user', text: 'You denied “/api/devices”.' },
    },
  ])('$name', ({ tool, input, output, verdict }) => {
    const view = readToolResult(tool, input ?? cmd, output);
    expect(view.verdict).toMatchObject(verdict);
    expect(view.body).toBeNull();
  });

  it('unwraps a command’s output from its session frame, defused tags restored', () => {
    const framed = `<session id="s1" device="core-sw1" capture="silence">\n${E}[32mup${E}[0m &lt;b&gt;\nrouter#\n</session>`;
    const view = readToolResult('propose_command', cmd, record('propose_command', { output: framed, executed: true }));
    expect(view).toEqual({ verdict: null, body: `${E}[32mup${E}[0m <b&gt;\nrouter#`, session: { id: 's1', device: 'core-sw1' } });
  });

  it('unwraps a frame whose tags carry the turn’s mark, and only when both carry the same one', () => {
    const marked = (close: string) =>
      record('propose_command', { output: `<session id="s1" device="r1" mark="0a1b">\nup\n${close}`, executed: true });
    expect(readToolResult('propose_command', cmd, marked('</session mark="0a1b">'))).toEqual({
      verdict: null,
      body: 'up',
      session: { id: 's1', device: 'r1' },
    });
    expect(readToolResult('propose_command', cmd, marked('</session mark="ffff">')).session).toBeNull();
    expect(readToolResult('propose_command', cmd, marked('</session>')).session).toBeNull();
  });

  it('lists open sessions, passes text through and keeps unknown shapes as they are', () => {
    const sessions = record('list_open_sessions', {
      sessions: [{ session_id: 's1', device_id: 'core-sw1', vendor: 'junos', kind: 'ssh', opened_at: 'x' }],
    });
    expect(readToolResult('list_open_sessions', null, sessions).body).toBe('s1  core-sw1  junos  ssh');
    expect(readToolResult('ask_user', null, record('ask_user', { answer: 'yes' })).body).toBe('yes');
    expect(readToolResult('tool', null, 'not json {').body).toBe('not json {');
    expect(readToolResult('read_scrollback', null, record('read_scrollback', { text: 'abc', truncated: true })).body).toBe(
      'abc\n… (truncated)',
    );
  });
});
