// Model text as Markdown with the GFM extensions, at react-markdown's safe
// defaults: raw HTML stays literal text and only relative URLs and the http(s),
// irc(s), mailto and xmpp schemes survive (any other URL becomes empty).
import { createContext, Fragment, memo, useContext, useMemo, useRef, type ComponentProps } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { CodeBlock } from './CodeBlock';

const plugins = [remarkGfm];

// True inside text that is still streaming: its code is drawn plain and
// highlighted once, when its block is finished, not again on every frame.
const Growing = createContext(false);

function Code({ className, children }: ComponentProps<'code'>) {
  const growing = useContext(Growing);
  const lang = /(?:^|\s)language-(\w[\w+#.-]*)/.exec(className ?? '')?.[1];
  const text = String(children ?? '').replace(/\n$/, '');
  if (lang) return <CodeBlock language={lang} code={text} plain={growing} />;
  return <code className="md-code">{children}</code>;
}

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
  code: ({ node: _node, ...props }: ComponentProps<'code'> & { node?: unknown }) => <Code {...props} />,
};

export const Markdown = memo(function Markdown({ text, growing = false }: { text: string; growing?: boolean }) {
  const md = (
    <ReactMarkdown remarkPlugins={plugins} components={components}>
      {text}
    </ReactMarkdown>
  );
  return growing ? <Growing.Provider value>{md}</Growing.Provider> : md;
});

// ---- streaming: finished blocks parsed once, only the last one again per frame ----

const blockParser = unified().use(remarkParse).use(remarkGfm);

// How far a growing text has been cut into top-level blocks. Every block but the
// last one is finished: CommonMark closes a block for good once the next one
// begins, so its rendering on its own equals its part of the whole text's.
// Definitions of links and footnotes reach across blocks: a text with any is
// rendered whole.
export interface Split {
  source: string;
  blocks: string[];
  // Where the unfinished rest begins, how far whole lines were looked at, and
  // where the last parse ended.
  tail: number;
  checked: number;
  parsed: number;
  // The rest is one fenced code block still open: nothing to cut until it closes.
  fence: { char: string; size: number; lang: string } | null;
  whole: boolean;
}

export const emptySplit: Split = { source: '', blocks: [], tail: 0, checked: 0, parsed: 0, fence: null, whole: false };

const fenceOpen = /^ {0,3}(`{3,}|~{3,})[ \t]*([^`\s]*)[^\n]*$/;

function openingFence(line: string): Split['fence'] {
  const m = fenceOpen.exec(line);
  if (!m) return null;
  if (m[1]![0] === '`' && line.slice(line.indexOf('`') + m[1]!.length).includes('`')) return null;
  return { char: m[1]![0]!, size: m[1]!.length, lang: m[2] ?? '' };
}

function closesFence(line: string, fence: NonNullable<Split['fence']>): boolean {
  const m = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
  return !!m && m[1]![0] === fence.char && m[1]!.length >= fence.size;
}

type Node = { type: string; children?: Node[]; position?: { start: { offset?: number }; end: { offset?: number } } };

function hasDefinitions(n: Node): boolean {
  if (n.type === 'definition' || n.type === 'footnoteDefinition' || n.type === 'footnoteReference') return true;
  return n.children?.some(hasDefinitions) ?? false;
}

const lineStart = (text: string, at: number) => text.lastIndexOf('\n', at - 1) + 1;

// Without a blank line, the rest is parsed again after this much more text.
const REPARSE_BYTES = 2048;

// Carries `prev` forward to `text`, looking only at the lines added since. With
// `final` the text is complete and all of it ends up in blocks.
export function splitMarkdown(prev: Split, text: string, final = false): Split {
  let s = text.startsWith(prev.source) ? prev : emptySplit;
  if (s.whole) return { ...s, source: text };
  const end = final ? text.length : text.lastIndexOf('\n') + 1;
  if (end <= s.checked && !final) return { ...s, source: text };
  if (!final) {
    let due: boolean;
    if (s.fence) {
      // Only a closing line can end an open fence.
      due = false;
      for (let at = s.checked; at < end && !due; ) {
        const nl = text.indexOf('\n', at);
        due = closesFence(text.slice(at, nl), s.fence);
        at = nl + 1;
      }
    } else {
      // A block can only end where a line does, and mostly ends at a blank line;
      // a parse is dear, so look again at one, or after a good piece without.
      due = /\n[ \t]*\r?\n/.test(text.slice(Math.max(0, s.checked - 1), end)) || end - s.parsed >= REPARSE_BYTES;
    }
    if (!due) return { ...s, source: text, checked: end };
  }
  const rest = text.slice(s.tail, end);
  const tree = blockParser.parse(rest) as Node;
  if (hasDefinitions(tree)) return { ...emptySplit, source: text, whole: true };
  const kids = tree.children ?? [];
  const starts = kids.map((k) => lineStart(rest, k.position?.start.offset ?? 0));
  const done = final ? kids.length : kids.length - 1;
  const blocks = done > 0 ? [...s.blocks] : s.blocks;
  for (let i = 0; i < done; i++) blocks.push(rest.slice(starts[i], i + 1 < kids.length ? starts[i + 1] : rest.length));
  let tail = s.tail;
  let fence: Split['fence'] = null;
  if (final) tail = text.length;
  else if (kids.length > 0) {
    tail = s.tail + starts[kids.length - 1]!;
    const last = kids[kids.length - 1]!;
    if (last.type === 'code') {
      const lines = rest.slice(starts[kids.length - 1]).trimEnd().split('\n');
      const open = openingFence(lines[0]!);
      if (open && (lines.length === 1 || !closesFence(lines[lines.length - 1]!, open))) fence = open;
    }
  }
  return { source: text, blocks, tail, checked: end, parsed: end, fence, whole: false };
}

// An assistant answer. While it streams, its finished blocks keep their
// rendering and only the unfinished last one is drawn again per frame; an answer
// that never streamed here is rendered in one piece.
export function AssistantText({ text, live }: { text: string; live: boolean }) {
  const seen = useRef<Split | null>(null);
  const split = useMemo(
    () => (live || seen.current ? splitMarkdown(seen.current ?? emptySplit, text, !live) : null),
    [text, live],
  );
  seen.current = split;
  if (!split) return <Markdown text={text} />;
  if (split.whole) return <Markdown text={text} growing={live} />;
  const rest = text.slice(split.tail);
  return (
    <>
      {split.blocks.map((b, i) => (
        <Fragment key={i}>
          {i > 0 && '\n'}
          <Markdown text={b} />
        </Fragment>
      ))}
      {live && rest.trim() !== '' && (
        <>
          {split.blocks.length > 0 && '\n'}
          {split.fence ? <OpenFence fence={split.fence} text={rest} /> : <Markdown text={rest} growing />}
        </>
      )}
    </>
  );
}

// A fenced block still being written, drawn as its finished form will be but
// without parsing or highlighting the growing code on every frame.
function OpenFence({ fence, text }: { fence: NonNullable<Split['fence']>; text: string }) {
  const nl = text.indexOf('\n');
  const code = nl < 0 ? '' : text.slice(nl + 1).replace(/\n$/, '');
  const lang = /^\w[\w+#.-]*/.exec(fence.lang)?.[0];
  return (
    <div className="md-pre">
      {lang ? <CodeBlock language={lang} code={code} plain /> : <code className="md-code">{code}</code>}
    </div>
  );
}
