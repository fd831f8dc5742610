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
  const result = useMemo(() => (isError ? null : readToolResult(name, input, output)), [name, input, output, isError]);
  const verdict = result?.verdict ?? null;
  const summary = isError ? plainTerminalText(output).slice(0, 80) : toolSummary(input, output, isError);
  return (
    <div
      className={`tool-bubble${isError ? ' tool-bubble--error' : ''}${verdict ? ' tool-bubble--refused' : ''}${far ? ' chat-far' : ''}`}
      data-key={rowKey}
      data-testid="tool-bubble"
    >
      <button
        type="button"
        className="tool-bubble-header"
        aria-expanded={open}
        aria-label={`${label} ${isError ? 'failed' : 'succeeded'} — toggle details`}
        onClick={() => setOpen(!open)}
      >
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        {isError ? (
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
                {isError ? 'Error' : 'Output'}
                {result?.session && (
                  <span className="mono">
                    {' '}
                    · {result.session.device ?? result.session.id}
                  </span>
                )}
              </div>
              {isError ? (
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
