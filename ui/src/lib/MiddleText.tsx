// A text cut in the middle when it does not fit, so both its start and its end
// (a file's extension, an address's last part) stay in view; the whole text is
// the tooltip. Pure layout: the start shrinks with an ellipsis, the end does not.
export function MiddleText({ text, tail = 10, className }: { text: string; tail?: number; className?: string }) {
  const cut = Math.max(0, text.length - tail);
  return (
    <span className={`middle-text${className ? ` ${className}` : ''}`} title={text}>
      <span className="middle-text-head">{text.slice(0, cut)}</span>
      <span className="middle-text-tail">{text.slice(cut)}</span>
    </span>
  );
}
