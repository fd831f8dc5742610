// @vitest-environment jsdom
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, createElement, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AssistantText, emptySplit, Markdown, splitMarkdown } from './Markdown';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
const client = new QueryClient();
const show = (el: ReactElement) => act(() => root.render(createElement(QueryClientProvider, { client }, el)));

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

async function fullRender(text: string) {
  await show(createElement(Markdown, { text }));
  const html = host.innerHTML;
  await act(() => root.render(null));
  return html;
}

// Streams `text` into one AssistantText `size` characters per frame, then finishes it.
async function streamedRender(text: string, size: number) {
  for (let at = size; at < text.length; at += size)
    await show(createElement(AssistantText, { text: text.slice(0, at), live: true }));
  await show(createElement(AssistantText, { text, live: true }));
  await show(createElement(AssistantText, { text, live: false }));
  return host.innerHTML;
}

const sample =
  '## Uplink check\n\nThe **core** switch shows `Te1/1` up; see the table:\n\n| port | state |\n|---|---|\n| Te1/1 | up |\n\n- item one\n- item two\n\n```bash\nshow interfaces status\n```\n\n';

describe('a streamed answer renders as the whole text does', () => {
  // Each text streamed 1, 4 and 37 characters a frame, a long one 9 and 64.
  const cases: Array<[string, string]> = [
    ['a fenced block with blank lines and a language', 'Run this:\n\n```bash\nshow ver\n\nshow run | i hostname\n```\n\nThen compare.'],
    ['a table', 'Ports:\n\n| port | state | speed |\n|:---|:---:|---:|\n| Te1/1 | up | 10G |\n| Te1/2 | down | - |\n\nTwo ports.'],
    ['a loose list', '- first\n\n- second\n\n  still second\n\n- third\n\nAfter the list.'],
    ['a list item whose fence body is not indented', '1. Run:\n   ```\nshow ver\n```\n\nAfter.\n\n```\ncode\n\nmore\n```\n\nEnd.'],
    ['indented code with a blank line', 'Config:\n\n    interface Te1/1\n\n     shutdown\n\nDone.'],
    ['a comment block spanning blank lines', 'Before.\n\n<!--\n\nhidden\n\n-->\n\nAfter.'],
    ['raw HTML and unsafe links', 'Look: <img src="x" onerror="alert(1)">\n\n[click](javascript:alert(2)) <a href="javascript:alert(3)">raw</a>\n\n<script>alert(4)</script>\n\n[ok](https://example.com)'],
    ['a setext heading and a rule', 'Title\n=====\n\nbody\n\n***\n\nSub\n---\n\n> quoted\n>\n> still quoted\n\n> another'],
    ['a link defined after its use', 'See [the docs] and [x][docs].\n\nMore text.\n\n[docs]: https://example.com/docs\n[the docs]: https://example.com'],
    ['footnotes', 'A claim[^1] and another[^b].\n\nMiddle.\n\n[^1]: First source.\n[^b]: Second source.'],
    ['a fence that is never closed', 'Intro.\n\n```python\nprint(1)\n\nprint(2)\n'],
    ['fences of tildes and longer closers', '~~~~\n```\n\n~~~\n~~~~\n\nafter\n\n````text\n```\n\n````\n\nend'],
    ['Windows line ends', 'Line one\r\n\r\n```sh\r\necho hi\r\n```\r\n\r\n- a\r\n- b\r\n'],
    ['task lists, strikethrough and autolinks', '- [x] done\n- [ ] open\n\n~~old~~ new, see www.example.com or https://example.org.'],
    ['the benchmark text', sample.repeat(3)],
    [
      'headings and lists without blank lines, past a reparse',
      Array.from({ length: 50 }, (_, i) => `### Step ${i}\nCheck port Te1/${i} now.\n- up\n- down\n`).join('') + '```\nend',
    ],
  ];

  it.each(cases)('%s', async (_name, text) => {
    const whole = await fullRender(text);
    for (const size of text.length > 1000 ? [9, 64] : [1, 4, 37]) expect(await streamedRender(text, size), `${size} characters a frame`).toBe(whole);
  }, 60_000);
});

describe('streaming Markdown', () => {
  it('keeps finished blocks out of the part drawn again per frame', () => {
    const text = sample.repeat(20);
    let s = emptySplit;
    for (let at = 5; at <= text.length; at += 5) s = splitMarkdown(s, text.slice(0, at));
    expect(s.blocks).toHaveLength(20 * 5 - 1);
    expect(text.length - s.tail).toBeLessThan(40);
    expect(s.blocks.join('') + text.slice(s.tail)).toBe(text);
  });

  it('draws growing code plain, highlights it once finished and keeps the finished blocks', async () => {
    const text = '## Steps\n\n```bash\necho one\necho two\n';
    await show(createElement(AssistantText, { text, live: true }));
    const heading = host.querySelector('h2');
    expect(host.querySelector('[data-testid="code-block"]')?.textContent).toContain('echo one\necho two');
    expect(host.innerHTML).not.toContain('hljs-');
    await show(createElement(AssistantText, { text: text + '```\n', live: true }));
    await show(createElement(AssistantText, { text: text + '```\n', live: false }));
    expect(host.innerHTML).toContain('hljs-built_in');
    expect(host.querySelector('h2')).toBe(heading);
  });
});
