import { memo, useMemo, type CSSProperties } from 'react';
import { useInterface } from '../store';
import { themeFor, type TerminalPalette } from '../theme/themes';
import { parseTerminalText, type Style } from './terminalText';

const ANSI_NAMES: (keyof TerminalPalette)[] = [
  'black',
  'red',
  'green',
  'yellow',
  'blue',
  'magenta',
  'cyan',
  'white',
  'brightBlack',
  'brightRed',
  'brightGreen',
  'brightYellow',
  'brightBlue',
  'brightMagenta',
  'brightCyan',
  'brightWhite',
];

// The xterm 256-colour table past the sixteen the theme draws.
function extended(n: number): string {
  if (n >= 232) {
    const v = (8 + (n - 232) * 10).toString(16).padStart(2, '0');
    return `#${v}${v}${v}`;
  }
  const i = n - 16;
  const level = (x: number) => (x === 0 ? 0 : 55 + x * 40).toString(16).padStart(2, '0');
  return `#${level(Math.floor(i / 36))}${level(Math.floor(i / 6) % 6)}${level(i % 6)}`;
}

export function colourOf(c: number | string | null, palette: TerminalPalette): string | undefined {
  if (c === null) return undefined;
  if (typeof c === 'string') return c;
  return c < 16 ? palette[ANSI_NAMES[c]] : extended(c);
}

function styleOf(s: Style, palette: TerminalPalette): CSSProperties | undefined {
  // Bold text in a basic colour is drawn in its bright form, as terminals do.
  const fgIndex = s.bold && typeof s.fg === 'number' && s.fg < 8 ? s.fg + 8 : s.fg;
  let fg = colourOf(fgIndex, palette);
  let bg = colourOf(s.bg, palette);
  if (s.inverse) [fg, bg] = [bg ?? palette.background, fg ?? palette.foreground];
  const css: CSSProperties = {};
  if (fg) css.color = fg;
  if (bg) css.backgroundColor = bg;
  if (s.bold) css.fontWeight = 600;
  if (s.dim) css.opacity = 0.7;
  if (s.italic) css.fontStyle = 'italic';
  if (s.underline) css.textDecoration = 'underline';
  return Object.keys(css).length > 0 ? css : undefined;
}

// Output drawn on the terminal's own background and colours, so the device's
// colours stay legible whatever the window's theme.
export const TerminalText = memo(function TerminalText({ text, className }: { text: string; className?: string }) {
  const palette = useInterface((s) => themeFor(s.preferences.themeId).terminal);
  const runs = useMemo(() => parseTerminalText(text), [text]);
  return (
    <pre
      className={`terminal-text${className ? ` ${className}` : ''}`}
      style={{ background: palette.background, color: palette.foreground }}
      data-testid="terminal-text"
    >
      {runs.map((r, i) => {
        const css = styleOf(r.style, palette);
        return css ? (
          <span key={i} style={css}>
            {r.text}
          </span>
        ) : (
          r.text
        );
      })}
    </pre>
  );
});
