import { useRef } from 'react';
import { widthForKey, widthForPointer, clampWidth, type PanelLimits } from './resize';

interface Props {
  label: string;
  edge: 'left' | 'right';
  limits: PanelLimits;
  width: number;
  onWidth(px: number): void;
}

// A vertical separator that resizes its panel by pointer, double-click or keys.
export function PanelResizeHandle({ label, edge, limits, width, onWidth }: Props) {
  const dragging = useRef(false);
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dragging.current = true;
    document.body.classList.add('is-col-resizing');
    const move = (ev: PointerEvent) => {
      if (dragging.current) onWidth(widthForPointer(ev.clientX, window.innerWidth, limits, edge));
    };
    const up = () => {
      dragging.current = false;
      document.body.classList.remove('is-col-resizing');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={width}
      tabIndex={0}
      title="Drag to resize · double-click to reset"
      className={`resize-handle resize-handle--${edge === 'left' ? 'right-edge' : 'left-edge'}`}
      onPointerDown={onPointerDown}
      onDoubleClick={() => onWidth(clampWidth(limits.defaultPx, window.innerWidth, limits))}
      onKeyDown={(e) => {
        const next = widthForKey(e.key, e.shiftKey, width, window.innerWidth, limits, edge);
        if (next === null) return;
        e.preventDefault();
        onWidth(next);
      }}
    />
  );
}
