// Model text as Markdown with the GFM extensions, at react-markdown's safe
// defaults: raw HTML stays literal text and only relative URLs and the http(s),
// irc(s), mailto and xmpp schemes survive (any other URL becomes empty).
import { memo, type ComponentProps } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { CodeBlock } from './CodeBlock';

const plugins = [remarkGfm];

const components: Components = {
  // Opened by the shell's URL opener; a refused URL (emptied above) is no link at
  // all, since an empty one would point at the interface itself.
  a: ({ node: _node, href, ...props }: ComponentProps<'a'> & { node?: unknown }) =>
    href ? <a {...props} href={href} target="_blank" rel="noopener noreferrer" /> : <a {...props} />,
  // Same for an image: an empty source would load the interface itself.
  img: ({ node: _node, src, ...props }: ComponentProps<'img'> & { node?: unknown }) =>
    src ? <img {...props} src={src} /> : <img {...props} />,
  // A fenced block is drawn by its code element: a CodeBlock with a language,
  // otherwise inline-code style with its line breaks kept.
  pre: ({ children }) => <div className="md-pre">{children}</div>,
  code: ({ className, children }) => {
    const lang = /(?:^|\s)language-(\w[\w+#.-]*)/.exec(className ?? '')?.[1];
    const text = String(children ?? '').replace(/\n$/, '');
    if (lang) return <CodeBlock language={lang} code={text} />;
    return <code className="md-code">{children}</code>;
  },
};

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={plugins} components={components}>
      {text}
    </ReactMarkdown>
  );
});

// Splits text at blank lines outside fenced code, so a growing answer re-parses
// only its last block; the finished blocks keep their rendering.
export function markdownBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let start = 0;
  let pos = 0;
  while (pos < text.length) {
    const end = text.indexOf('\n', pos);
    const lineEnd = end < 0 ? text.length : end;
    const line = text.slice(pos, lineEnd);
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (m) {
      if (fence === null) fence = m[1]!;
      else if (m[1]![0] === fence[0] && m[1]!.length >= fence.length && line.trim() === m[1]) fence = null;
    } else if (fence === null && line.trim() === '' && lineEnd > start) {
      const block = text.slice(start, lineEnd);
      if (block.trim() !== '') {
        blocks.push(block);
        start = lineEnd;
      }
    }
    if (end < 0) break;
    pos = end + 1;
  }
  if (start < text.length) blocks.push(text.slice(start));
  return blocks;
}

// A growing answer: every finished block is parsed once and kept; the block still
// being written is shown as plain text until its blank line arrives, so a frame
// costs no Markdown parse however fast the text streams.
export function StreamingMarkdown({ text }: { text: string }) {
  const blocks = markdownBlocks(text);
  const tail = blocks.pop() ?? '';
  return (
    <>
      {blocks.map((b, i) => (
        <Markdown key={i} text={b} />
      ))}
      <p className="md-tail">{tail.replace(/^\n+/, '')}</p>
    </>
  );
}
