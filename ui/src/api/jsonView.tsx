// Response bodies: pretty-printed once, coloured by a small tokenizer that
// builds elements (never an HTML string).
import type { ReactNode } from 'react';

export const COLOUR_LIMIT = 200_000;

// The body as shown: pretty JSON when it parses, else the text as received.
export function prettyBody(body: string): { text: string; json: boolean } {
  const t = body.trim();
  if (t === '' || !'{["-0123456789tfn'.includes(t[0])) return { text: body, json: false };
  try {
    return { text: JSON.stringify(JSON.parse(body), null, 2), json: true };
  } catch {
    return { text: body, json: false };
  }
}

const TOKEN = /("(?:[^"\\\n]|\\.)*")(\s*:)?|\b(true|false|null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/g;

export function highlightJson(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  let k = 0;
  for (const m of text.matchAll(TOKEN)) {
    const at = m.index;
    if (at > last) out.push(text.slice(last, at));
    if (m[1] !== undefined) {
      out.push(
        <span key={k++} className={m[2] !== undefined ? 'json-key' : 'json-string'}>
          {m[1]}
        </span>,
      );
      if (m[2] !== undefined) out.push(m[2]);
    } else if (m[3] !== undefined) {
      out.push(
        <span key={k++} className="json-literal">
          {m[3]}
        </span>,
      );
    } else {
      out.push(
        <span key={k++} className="json-number">
          {m[4]}
        </span>,
      );
    }
    last = at + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}
