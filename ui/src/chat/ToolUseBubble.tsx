import { ChevronDown, ChevronRight, CircleCheck, CircleX, ShieldX, UserX } from 'lucide-react';
import { memo, useMemo, useState } from 'react';
import { toolLabel, toolSummary } from './format';
import { TerminalText } from './TerminalText';
import { plainTerminalText } from './terminalText';
import { readToolResult } from './toolResult';

const VERDICT_BADGE = { user: 'You denied', policy: 'Policy refused', corvane: 'Corvane refused' } as const;

export const ToolUseBubble = memo(function ToolUseBubble({
  rowKey,
  far = false,
  name,
  input,
  output,
  isError,
}: {
  rowKey?: string;
  far?: boolean;
  name: string;
  input: unknown;
  output: string;
  isError: boolean;
}) {
  const [open, setOpen] = useState(false);
  const label = toolLabel(name);
  // A command that was refused or denied comes flagged as an error with the
  // record the model reads; the user is shown the verdict in words instead.
  const read = useMemo(() => readToolResult(name, input, output), [name, input, output]);
  const verdict = read.verdict;
  const failed = isError && verdict === null;
  const result = failed ? null : read;
  const summary = verdict ? verdict.text : failed ? plainTerminalText(output).slice(0, 80) : toolSummary(input, output, false);
  return (
    <div
      className={`tool-bubble${failed ? ' tool-bubble--error' : ''}${verdict ? ' tool-bubble--refused' : ''}${far ? ' chat-far' : ''}`}
      data-key={rowKey}
      data-testid="tool-bubble"
    >
      <button
        type="button"
        className="tool-bubble-header"
        aria-expanded={open}
        aria-label={`${label} ${failed ? 'failed' : verdict ? 'refused' : 'succeeded'} — toggle details`}
        onClick={() => setOpen(!open)}
      >
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        {failed ? (
          <CircleX size={12} className="text-destructive" />
        ) : verdict?.by === 'user' ? (
          <UserX size={12} aria-hidden />
        ) : verdict ? (
          <ShieldX size={12} aria-hidden />
        ) : (
          <CircleCheck size={12} />
        )}
        <span className="font-medium">{label}</span>
        {verdict && (
          <span className={`badge tool-verdict tool-verdict--${verdict.by}`} data-testid="tool-verdict">
            {VERDICT_BADGE[verdict.by]}
          </span>
        )}
        <span className="tool-bubble-summary mono">{summary}</span>
      </button>
      {open && (
        <div className="tool-bubble-body">
          {input !== null && input !== undefined && (
            <>
              <div className="text-xs text-muted">Input</div>
              <pre className="tool-bubble-pre">{JSON.stringify(input, null, 2)}</pre>
            </>
          )}
          {verdict ? (
            <p className="tool-verdict-text" data-testid="tool-verdict-text">
              {verdict.text}
            </p>
          ) : (
            <>
              <div className="text-xs text-muted">
                {failed ? 'Error' : 'Output'}
                {result?.session && (
                  <span className="mono">
                    {' '}
                    · {result.session.device ?? result.session.id}
                  </span>
                )}
              </div>
              {failed ? (
                <TerminalText text={output} className="tool-bubble-pre tool-bubble-output" />
              ) : result?.body != null ? (
                <TerminalText text={result.body} className="tool-bubble-pre tool-bubble-output" />
              ) : (
                <p className="text-xs text-muted">No output.</p>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
});
