import { ChevronDown, ChevronRight, CircleCheck, CircleX } from 'lucide-react';
import { memo, useState } from 'react';
import { toolLabel, toolSummary } from './format';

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
  return (
    <div
      className={`tool-bubble${isError ? ' tool-bubble--error' : ''}${far ? ' chat-far' : ''}`}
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
        {isError ? <CircleX size={12} className="text-destructive" /> : <CircleCheck size={12} />}
        <span className="font-medium">{label}</span>
        <span className="tool-bubble-summary mono">{toolSummary(input, output, isError)}</span>
      </button>
      {open && (
        <div className="tool-bubble-body">
          {input !== null && input !== undefined && (
            <>
              <div className="text-xs text-muted">Input</div>
              <pre className="tool-bubble-pre">{JSON.stringify(input, null, 2)}</pre>
            </>
          )}
          <div className="text-xs text-muted">{isError ? 'Error' : 'Output'}</div>
          <pre className="tool-bubble-pre tool-bubble-output">{output}</pre>
        </div>
      )}
    </div>
  );
});
