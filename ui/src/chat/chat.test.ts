import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { parseCollections, newCollection } from './collections';
import { appendPrompt, compactTokens, countdown, elapsed, sendKeyAction, snippetName, toolSummary } from './format';
import { Markdown } from './Markdown';
import { defaultModel, localModelEntries, modelGroups, replacementModel } from './models';
import { connectedDevices, listedDevices, scopeSummary, toggleScope } from './scope';
import * as st from './stream';
import type { TabRecord } from '../store';

const run = (...steps: Array<(s: st.ChatStreamState) => st.ChatStreamState>) =>
  steps.reduce((s, f) => f(s), st.initialStream);
const shape = (s: st.ChatStreamState) =>
  s.messages.map((m) => (m.role === 'tool_use' ? `tool:${m.name}:${String(m.input && JSON.stringify(m.input))}` : `${m.role}:${m.text}`));

describe('the stream of a turn', () => {
  it('puts text before a tool call ahead of its bubble and starts a new answer after it', () => {
    const s = run(
      (s) => st.sent(s, 'why is bgp down', 1),
      (s) => st.textDelta(s, 'Let me '),
      (s) => st.textDelta(s, 'look.'),
      (s) => st.toolBegin(s, 't1', { tool: 'propose_command', command: 'show bgp summary' }),
      (s) => st.toolEnd(s, { id: 't1', output: 'Idle', is_error: false }),
      (s) => st.textDelta(s, 'The peer is idle.'),
      (s) => st.completed(s, { usage: { input_uncached: 1, input_cache_write: 0, input_cache_read: 0, output: 2 }, stop_reason: 'end_turn', rounds: 0 }),
    );
    expect(shape(s)).toEqual([
      'user:why is bgp down',
      'assistant:Let me look.',
      'tool:propose_command:{"command":"show bgp summary"}',
      'assistant:The peer is idle.',
    ]);
    expect(s.isStreaming).toBe(false);
    expect(s.begun).toEqual({});
    expect(s.lastUsage?.output).toBe(2);
  });

  it('gives a finished answer the key it streamed under, and the next answer a new one', () => {
    const streaming = run((s) => st.sent(s, 'go', 1), (s) => st.textDelta(s, 'first'));
    const afterTool = st.toolEnd(streaming, { id: 't1', output: '', is_error: false });
    expect(afterTool.messages.at(-2)).toMatchObject({ role: 'assistant', text: 'first', key: streaming.liveKey });
    const next = st.textDelta(afterTool, 'second');
    expect(next.liveKey).not.toBe(streaming.liveKey);
    const done = st.completed(next, { usage: null, stop_reason: 'end_turn', rounds: 0 });
    expect(done.messages.at(-1)).toMatchObject({ text: 'second', key: next.liveKey });
    expect(new Set(done.messages.map((m) => m.key)).size).toBe(done.messages.length);
  });

  it('names a tool end without a begin "tool" with no input', () => {
    const s = run((s) => st.sent(s, 'x', 1), (s) => st.toolEnd(s, { id: 'nope', output: 'boom', is_error: true }));
    const last = s.messages.at(-1)!;
    expect(last).toMatchObject({ role: 'tool_use', name: 'tool', input: null, output: 'boom', is_error: true });
  });

  it('keeps the words shown at Stop as the answer, drops late text of the stopped turn, says so until the next send', () => {
    const s = run(
      (s) => st.sent(s, 'go', 1),
      (s) => st.textDelta(s, 'half an ans'),
      st.stopped,
      (s) => st.textDelta(s, 'wer'),
      (s) => st.completed(s, { usage: null, stop_reason: 'user_aborted', rounds: 0 }),
    );
    expect(shape(s)).toEqual(['user:go', 'assistant:half an ans']);
    expect(s.stopped).toBe(true);
    // The next turn streams again, and the note goes.
    const next = st.textDelta(st.sent(s, 'again', 2), 'ok');
    expect(next.streamingText).toBe('ok');
    expect(next.stopped).toBe(false);
    // Stop before any text adds no empty answer.
    expect(shape(run((s) => st.sent(s, 'go', 1), st.stopped))).toEqual(['user:go']);
  });

  it('stops at a checkpoint with the rounds and the sum of the four counters', () => {
    const usage = { input_uncached: 1000, input_cache_write: 200, input_cache_read: 250, output: 50 };
    const s = run((s) => st.sent(s, 'go', 1), (s) => st.completed(s, { usage, stop_reason: 'checkpoint', rounds: 1 }));
    expect(s.pausedAtCheckpoint).toEqual({ rounds: 1, tokens: 1500 });
    expect(compactTokens(s.pausedAtCheckpoint!.tokens)).toBe('1.5k');
    expect(st.sent(s, 'continue', 2).pausedAtCheckpoint).toBeNull();
  });

  it.each([
    ['spend_paused', null],
    ['provider_transient', null],
    ['provider_error', 'bad key'],
  ])('an error of kind %s discards the live text; the error box shows %s', (kind, shown) => {
    const s = run((s) => st.sent(s, 'go', 1), (s) => st.textDelta(s, 'partial'), (s) => st.errored(s, kind, 'bad key'));
    expect(s).toMatchObject({ streamingText: '', isStreaming: false, error: shown });
  });

  it('reads the history, leaving out records it does not know', () => {
    const list = [
      { role: 'user', text: 'hi' },
      { role: 'tool_use', id: 'a', name: 'read_scrollback', input: null, output: 'x', is_error: false },
      { role: 'system', text: 'ignored' },
      null,
      { role: 'assistant' },
    ];
    expect(shape(st.loaded(st.initialStream, st.fromWire(list)))).toEqual(['user:hi', 'tool:read_scrollback:null']);
  });
});

describe('texts of the chat view', () => {
  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [1500, '1.5k'],
    [999_999, '1000.0k'],
    [1_000_000, '1.0M'],
    [12_345_678, '12.3M'],
  ])('%i tokens read %s', (n, text) => expect(compactTokens(n)).toBe(text));

  it.each([
    [0, '0s'],
    [59_999, '59s'],
    [60_000, '1m00s'],
    [125_000, '2m05s'],
  ])('%i ms elapsed reads %s', (ms, text) => expect(elapsed(ms)).toBe(text));

  it('counts a spend pause down in whole seconds, rounded up', () => {
    expect(countdown(1000, 1000 * 1000 - 90_500)).toBe('1:31');
    expect(countdown(1000, 1000 * 1000 + 5)).toBe('0:00');
  });

  it.each([
    ['bash', 'snippet.sh'],
    ['Python', 'snippet.py'],
    ['yml', 'snippet.yaml'],
    ['kotlin', 'snippet.kt'],
    ['text', 'snippet.txt'],
    ['constructor', 'snippet.txt'],
  ])('a %s block is saved as %s', (lang, name) => expect(snippetName(lang)).toBe(name));

  it.each([
    [{ command: 'show ver', session_id: 's1' }, 'out', false, 'show ver'],
    [{ session_id: 's1' }, 'out', false, 's1'],
    [{ command: 42 }, 'out', false, ''],
    [null, 'x'.repeat(100), true, 'x'.repeat(80)],
  ])('tool input %j sums up as %j', (input, output, isError, summary) => {
    expect(toolSummary(input, output, isError)).toBe(summary);
  });

  const key = (k: Partial<Parameters<typeof sendKeyAction>[0]>) => ({
    key: 'Enter',
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ctrlKey: false,
    isComposing: false,
    ...k,
  });
  it.each([
    ['Enter, send-on-Enter on', key({}), true, false, 'send'],
    ['Enter, send-on-Enter off', key({}), false, false, 'none'],
    ['Shift+Enter, on', key({ shiftKey: true }), true, false, 'none'],
    ['Alt+Enter, on', key({ altKey: true }), true, false, 'none'],
    ['Ctrl+Enter, off', key({ ctrlKey: true }), false, false, 'send'],
    ['Meta+Enter, off', key({ metaKey: true }), false, false, 'send'],
    ['Enter while composing', key({ isComposing: true }), true, false, 'none'],
    ['Enter while running: a line break', key({}), true, true, 'none'],
    ['Ctrl+Enter while running: swallowed', key({ ctrlKey: true }), true, true, 'swallow'],
    ['another key', key({ key: 'a' }), true, false, 'none'],
  ])('%s', (_name, e, onEnter, blocked, action) => expect(sendKeyAction(e, onEnter, blocked)).toBe(action));

  it.each([
    ['show ver  ', 'prompt', 'show ver prompt'],
    ['   ', 'prompt', 'prompt'],
    ['', 'prompt', 'prompt'],
  ])('box %j takes a prompt as %j', (box, prompt, result) => expect(appendPrompt(box, prompt)).toBe(result));
});

describe('model text as Markdown', () => {
  const html = (text: string) =>
    renderToStaticMarkup(
      createElement(QueryClientProvider, { client: new QueryClient() }, createElement(Markdown, { text })),
    );

  it('shows raw HTML as text and empties unsafe link targets', () => {
    const out = html('<img src=x onerror="alert(1)"> [click](javascript:alert(2)) ![i](data:image/png;base64,AA)');
    expect(out).not.toMatch(/<[^>]*onerror/);
    expect(out).toContain('&lt;img src=x onerror=&quot;alert(1)&quot;&gt;');
    expect(out).toContain('<img alt="i"/>');
    expect(out).not.toContain('javascript:');
    expect(out).not.toContain('href');
    expect(out).not.toContain('data:image');
  });

  it.each([
    ['https://example.com/a', 'https://example.com/a'],
    ['mailto:noc@example.com', 'mailto:noc@example.com'],
    ['/relative/path', '/relative/path'],
    ['vbscript:msgbox', null],
    ['file:///etc/passwd', null],
  ])('a link to %s keeps the target %j', (url, href) => {
    const out = html(`[x](${url})`);
    if (href === null) {
      expect(out).toBe('<p><a>x</a></p>');
      return;
    }
    expect(out).toContain(`href="${href}"`);
    expect(out).toContain('target="_blank"');
    expect(out).toContain('rel="noopener noreferrer"');
  });

  it('highlights a named language and leaves an unnamed block alone', () => {
    const named = html('```bash\necho hi\n```');
    expect(named).toContain('data-testid="code-block"');
    expect(named).toContain('hljs-built_in');
    const bare = html('```\nshow ip route\n```');
    expect(bare).not.toContain('code-block');
    expect(bare).toContain('class="md-code"');
  });

  it('renders GFM tables, task lists and strikethrough', () => {
    const out = html('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~old~~');
    expect(out).toContain('<table>');
    expect(out).toContain('type="checkbox"');
    expect(out).toContain('<del>old</del>');
  });
});

describe('models on offer', () => {
  const ollama = {
    reachable: true,
    models: [
      { id: 'ollama:qwen3:8b', name: 'qwen3:8b', tools_capable: true },
      { id: 'ollama:llama2', name: 'llama2', tools_capable: false },
    ],
  };
  const endpoints = [
    {
      name: 'Lab vLLM',
      reachable: true,
      models: [
        { id: 'endpoint:lab:a', name: 'a', tools_capable: true },
        { id: 'endpoint:lab:b', name: 'b', tools_capable: null },
        { id: 'endpoint:lab:c', name: 'c', tools_capable: false },
      ],
    },
    { name: 'down', reachable: false, models: [{ id: 'endpoint:down:x', name: 'x', tools_capable: true }] },
  ];

  it('lists tool-capable local models, and endpoint models not known to lack tools as unverified', () => {
    const local = localModelEntries(ollama, endpoints);
    expect(local).toEqual([
      { id: 'ollama:qwen3:8b', label: 'qwen3:8b · local', verified: true },
      { id: 'endpoint:lab:a', label: 'a · Lab vLLM', verified: true },
      { id: 'endpoint:lab:b', label: 'b · Lab vLLM', verified: false },
    ]);
    expect(modelGroups(false, local).map((g) => [g.heading, g.options.map((o) => o.label)])).toEqual([
      ['Local — your hardware', ['qwen3:8b · local', 'a · Lab vLLM', 'b · Lab vLLM (tools unverified)']],
    ]);
    expect(localModelEntries({ reachable: false, models: ollama.models }, undefined)).toEqual([]);
  });

  it('offers the cloud levels in order and picks the default', () => {
    expect(modelGroups(true, []).map((g) => g.heading)).toEqual([
      'Easy — fast & cheap',
      'Medium — balanced',
      'Advanced — deep reasoning',
    ]);
    expect(defaultModel(true, [])).toBe('claude-haiku-4-5-20251001');
    expect(defaultModel(false, localModelEntries(ollama, []))).toBe('ollama:qwen3:8b');
    expect(defaultModel(false, [])).toBeNull();
  });

  const base = { model: 'ollama:gone', localEnabled: true, statusesLoaded: true, local: [], defaultModel: 'gpt-5.5' };
  it.each([
    ['a vanished local model', base, 'gpt-5.5'],
    ['local models switched off', { ...base, localEnabled: false }, null],
    ['statuses not both in', { ...base, statusesLoaded: false }, null],
    ['a cloud model', { ...base, model: 'gpt-5.5x' }, null],
    ['a local model still there', { ...base, local: [{ id: 'ollama:gone', label: '', verified: true }] }, null],
    ['no other default', { ...base, defaultModel: 'ollama:gone' }, null],
  ])('%s: switch to %s', (_n, args, expected) => expect(replacementModel(args)).toBe(expected));
});

describe('device scope', () => {
  const rec = (sessionId: string, deviceId: string, extra: Partial<TabRecord> = {}): TabRecord => ({
    sessionId,
    deviceId,
    ended: false,
    ...extra,
  });
  it('lists each live device once, in tab order, by its agent id when set', () => {
    const sessions = [
      rec('1', 'edge-r1'),
      rec('2', 'core-sw1'),
      rec('3', 'edge-r1'),
      rec('4', 'old', { ended: true }),
      rec('5', 'shell', { kind: 'local' }),
      rec('6', 'files', { kind: 'files' }),
      rec('7', 'console', { agentDeviceId: 'console-ttyUSB0' }),
    ];
    expect(connectedDevices(sessions)).toEqual(['edge-r1', 'core-sw1', 'console-ttyUSB0']);
  });

  it('toggles from "all", adds and removes, and keeps scoped devices that went away', () => {
    const listed = listedDevices(['a', 'b'], ['b', 'gone']);
    expect(listed).toEqual([
      { id: 'a', disconnected: false },
      { id: 'b', disconnected: false },
      { id: 'gone', disconnected: true },
    ]);
    expect(toggleScope(null, listedDevices(['a', 'b', 'c'], null), 'b')).toEqual(['a', 'c']);
    expect(toggleScope(['a'], listed, 'a')).toEqual([]);
    expect(toggleScope([], listed, 'b')).toEqual(['b']);
    expect(scopeSummary(null, 3)).toBe('All devices');
    expect(scopeSummary([], 3)).toBe('0 of 3 devices');
  });
});

describe('command collections', () => {
  it('keeps the trimmed, non-blank lines of a new collection', () => {
    expect(newCollection(' Daily ', 'show version\n\n  show ip route \r\n')).toMatchObject({
      name: 'Daily',
      commands: ['show version', 'show ip route'],
    });
    expect(newCollection('  ', 'show version')).toBeNull();
    expect(newCollection('x', ' \n ')).toBeNull();
  });

  it.each([
    [null, []],
    ['not json', []],
    ['{"id":"a"}', []],
    [
      JSON.stringify([
        { id: 'a', name: 'ok', commands: ['show a', 3, null] },
        { id: 1, name: 'bad id', commands: [] },
        { id: 'b', name: 'no list', commands: 'show b' },
        'junk',
      ]),
      [{ id: 'a', name: 'ok', commands: ['show a'] }],
    ],
  ])('stored %j reads as %j', (raw, expected) => expect(parseCollections(raw)).toEqual(expected));
});
