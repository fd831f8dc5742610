// What a tool call's result says, read from the record the core sends: who
// refused a command (the user or the policy gate), and the text worth showing.

export type Verdict =
  | { by: 'user'; text: string }
  | { by: 'policy'; text: string; reason: string }
  | { by: 'corvane'; text: string; reason: string };

export interface ToolResultView {
  verdict: Verdict | null;
  // The output shown as terminal text; null when there is none to show.
  body: string | null;
  // Set when the body came from a session: the session id and device.
  session: { id: string; device: string | null } | null;
}

function parseRecord(output: string): Record<string, unknown> | null {
  if (!output.startsWith('{')) return null;
  try {
    const v: unknown = JSON.parse(output);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const unquoteAttr = (v: string) => v.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&amp;/g, '&');

// `<session id="…" device="…" …>\n…\n</session>`: the frame the agent reads a
// session's text in; tags inside were defused with "&lt;". A turn's frame
// carries its mark on both tags, and ends only at the tag with that mark.
function unframe(text: string): { body: string; session: ToolResultView['session'] } | null {
  const m = /^<session((?: [a-z_]+="[^"]*")*)>\n([\s\S]*)\n<\/session(?: mark="([^"]*)")?>$/.exec(text);
  if (!m) return null;
  const attrs = new Map<string, string>();
  for (const a of m[1].matchAll(/ ([a-z_]+)="([^"]*)"/g)) attrs.set(a[1], unquoteAttr(a[2]));
  if ((attrs.get('mark') ?? null) !== (m[3] ?? null)) return null;
  return {
    body: m[2].replace(/&lt;/g, '<'),
    session: { id: attrs.get('id') ?? '', device: attrs.get('device') ?? null },
  };
}

const quoted = (command: string) => `“${command}”`;

function verdictOf(output: string, command: string | null, what: 'command' | 'request'): Verdict | null {
  const target = command ? ` ${quoted(command)}` : ` this ${what}`;
  if (output === 'user denied execution') return { by: 'user', text: `You denied${target}.` };
  const policy = /^Corvane's policy gate denied this (?:command|request) — the (?:device|controller) never received it\. ([\s\S]*?)(?:\. See Policies §[\s\S]*)?$/.exec(
    output,
  );
  if (policy) {
    const reason = policy[1].replace(/\.$/, '');
    return { by: 'policy', reason, text: `Policy refused${target}: ${reason}` };
  }
  const refused = /^Corvane refused this (?:command|request) — the (?:device|controller) never received it\. ([\s\S]*)$/.exec(output);
  if (refused) return { by: 'corvane', reason: refused[1], text: `Corvane refused${target}: ${refused[1]}` };
  return null;
}

export function readToolResult(name: string, input: unknown, output: string): ToolResultView {
  const record = parseRecord(output);
  const args = input && typeof input === 'object' ? (input as Record<string, unknown>) : {};
  if (!record) return { verdict: null, body: output === '' ? null : output, session: null };
  const text = (k: string) => (typeof record[k] === 'string' ? (record[k] as string) : null);

  if (name === 'propose_command' || name === 'propose_api_call' || 'executed' in record) {
    const out = text('output') ?? '';
    if (record.executed === false) {
      const command = typeof args.command === 'string' ? args.command : typeof args.path === 'string' ? args.path : null;
      const verdict = verdictOf(out, command, name === 'propose_api_call' ? 'request' : 'command');
      return { verdict, body: verdict ? null : out, session: null };
    }
    const framed = unframe(out);
    return framed ? { verdict: null, ...framed } : { verdict: null, body: out, session: null };
  }
  if (Array.isArray(record.sessions)) {
    const rows = (record.sessions as Record<string, unknown>[]).map((s) =>
      [s.session_id, s.device_id, s.vendor, s.kind].map((v) => (typeof v === 'string' ? v : '')).join('  '),
    );
    return { verdict: null, body: rows.length > 0 ? rows.join('\n') : 'No open sessions.', session: null };
  }
  const answer = text('answer');
  if (answer !== null) return { verdict: null, body: answer, session: null };
  const body = text('text');
  if (body !== null) {
    const framed = unframe(body);
    const more = record.truncated === true ? '\n… (truncated)' : '';
    return framed
      ? { verdict: null, body: framed.body + more, session: framed.session }
      : { verdict: null, body: body + more, session: null };
  }
  return { verdict: null, body: output, session: null };
}
