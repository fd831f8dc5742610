// The fifteen built-in themes: chrome colours as HSL triples (the stylesheet wraps
// them in hsl()), the terminal palette as hex.
import { MARK_NAMES, markColours, TEXT_NAMES, textColours } from './contrast';

export const CHROME_NAMES = [
  'background',
  'foreground',
  'card',
  'card-foreground',
  'popover',
  'popover-foreground',
  'primary',
  'primary-foreground',
  'secondary',
  'secondary-foreground',
  'muted',
  'muted-foreground',
  'accent',
  'accent-foreground',
  'destructive',
  'destructive-foreground',
  'border',
  'input',
  'ring',
] as const;

export type ChromeName = (typeof CHROME_NAMES)[number];
export type Chrome = Record<ChromeName, string>;

export interface TerminalPalette {
  background: string;
  foreground: string;
  cursor: string;
  selectionBackground: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

export interface Theme {
  id: string;
  name: string;
  mode: 'dark' | 'light';
  license: 'Proprietary' | 'MIT';
  upstream: string | null;
  chrome: Chrome;
  terminal: TerminalPalette;
}

const SELECTION = '#FFEB3B66';

// [black, red, green, yellow, blue, magenta, cyan, white] then the bright eight.
function palette(background: string, foreground: string, cursor: string, ansi: string[]): TerminalPalette {
  const [black, red, green, yellow, blue, magenta, cyan, white] = ansi.slice(0, 8);
  const [brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan, brightWhite] =
    ansi.slice(8, 16);
  return {
    background,
    foreground,
    cursor,
    selectionBackground: SELECTION,
    black,
    red,
    green,
    yellow,
    blue,
    magenta,
    cyan,
    white,
    brightBlack,
    brightRed,
    brightGreen,
    brightYellow,
    brightBlue,
    brightMagenta,
    brightCyan,
    brightWhite,
  };
}

// The nineteen chrome values, in their order.
function chrome(v: string[]): Chrome {
  return Object.fromEntries(CHROME_NAMES.map((n, i) => [n, v[i]])) as Chrome;
}

// Chrome of a published palette from its telling values; cards and popovers sit on
// the background, inputs share the border, the ring is the primary colour.
function derived(t: {
  background: string;
  foreground: string;
  primary: string;
  primaryForeground: string;
  secondary: string;
  mutedForeground: string;
  accent: string;
  accentForeground?: string;
  destructive: string;
  border: string;
}): Chrome {
  return chrome([
    t.background,
    t.foreground,
    t.background,
    t.foreground,
    t.background,
    t.foreground,
    t.primary,
    t.primaryForeground,
    t.secondary,
    t.foreground,
    t.secondary,
    t.mutedForeground,
    t.accent,
    t.accentForeground ?? t.foreground,
    t.destructive,
    '0 0% 98%',
    t.border,
    t.border,
    t.primary,
  ]);
}

export const DEFAULT_THEME_ID = 'corvane-default';

export const THEMES: Theme[] = [
  {
    id: 'corvane-default',
    name: 'Corvane Default',
    mode: 'dark',
    license: 'Proprietary',
    upstream: null,
    chrome: chrome([
      '240 5% 4.1%', '0 0% 98%', '240 11% 9.2%', '0 0% 98%', '240 11% 9.2%', '0 0% 98%',
      '215 99% 58%', '240 5% 4.1%', '240 3.7% 15.9%', '0 0% 98%', '240 3.7% 15.9%', '240 4% 56%',
      '215 20% 12%', '0 0% 98%', '0 62.8% 30.6%', '0 0% 98%', '240 3.7% 15.9%', '240 3.7% 15.9%', '215 99% 58%',
    ]),
    terminal: palette('#0a0a0b', '#fafafa', '#2a83fe', [
      '#1a1a1a', '#ef4444', '#22c55e', '#eab308', '#2a83fe', '#d946ef', '#2ab9fe', '#fafafa',
      '#5f5f5f', '#f87171', '#4ade80', '#facc15', '#5ba6fe', '#e879f9', '#54ead8', '#ffffff',
    ]),
  },
  {
    id: 'corvane-classic',
    name: 'Corvane Classic',
    mode: 'dark',
    license: 'Proprietary',
    upstream: null,
    chrome: chrome([
      '240 10% 3.9%', '0 0% 98%', '240 10% 3.9%', '0 0% 98%', '240 10% 3.9%', '0 0% 98%',
      '0 0% 98%', '240 5.9% 10%', '240 3.7% 15.9%', '0 0% 98%', '240 3.7% 15.9%', '240 5% 64.9%',
      '240 3.7% 15.9%', '0 0% 98%', '0 62.8% 30.6%', '0 0% 98%', '240 3.7% 15.9%', '240 3.7% 15.9%', '240 4.9% 83.9%',
    ]),
    terminal: palette('#0a0a0a', '#fafafa', '#fafafa', [
      '#1a1a1a', '#ef4444', '#22c55e', '#eab308', '#3b82f6', '#d946ef', '#06b6d4', '#fafafa',
      '#5f5f5f', '#f87171', '#4ade80', '#facc15', '#60a5fa', '#e879f9', '#22d3ee', '#ffffff',
    ]),
  },
  {
    id: 'one-dark-pro',
    name: 'One Dark Pro',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://github.com/Binaryify/OneDark-Pro',
    chrome: derived({
      background: '220 13% 18%',
      foreground: '220 14% 71%',
      primary: '220 14% 71%',
      primaryForeground: '220 13% 18%',
      secondary: '220 13% 23%',
      mutedForeground: '220 9% 55%',
      accent: '220 13% 23%',
      destructive: '355 65% 65%',
      border: '220 13% 26%',
    }),
    terminal: palette('#282c34', '#abb2bf', '#528bff', [
      '#3f4451', '#e56f79', '#8cc265', '#d18f52', '#4aa5f0', '#c873e2', '#42b3c2', '#d7dae0',
      '#6c768b', '#ff616e', '#a5e075', '#f0a45d', '#4dc4ff', '#de73ff', '#4cd1e0', '#e6e6e6',
    ]),
  },
  {
    id: 'dracula',
    name: 'Dracula',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://draculatheme.com',
    chrome: derived({
      background: '231 15% 18%',
      foreground: '60 30% 96%',
      primary: '265 89% 78%',
      primaryForeground: '231 15% 18%',
      secondary: '232 14% 24%',
      mutedForeground: '225 27% 51%',
      accent: '326 100% 74%',
      accentForeground: '231 15% 18%',
      destructive: '0 100% 67%',
      border: '232 14% 31%',
    }),
    terminal: palette('#282a36', '#f8f8f2', '#f8f8f2', [
      '#21222c', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9', '#ff79c6', '#8be9fd', '#f8f8f2',
      '#6272a4', '#ff6e6e', '#69ff94', '#ffffa5', '#d6acff', '#ff92df', '#a4ffff', '#ffffff',
    ]),
  },
  {
    id: 'github-dark',
    name: 'GitHub Dark',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://github.com/primer/github-vscode-theme',
    chrome: derived({
      background: '215 28% 6%',
      foreground: '213 13% 82%',
      primary: '213 100% 74%',
      primaryForeground: '215 28% 6%',
      secondary: '215 14% 12%',
      mutedForeground: '212 9% 58%',
      accent: '215 14% 15%',
      destructive: '3 93% 63%',
      border: '215 14% 21%',
    }),
    terminal: palette('#0d1117', '#c9d1d9', '#c9d1d9', [
      '#484f58', '#ff7b72', '#3fb950', '#d29922', '#58a6ff', '#bc8cff', '#39c5cf', '#b1bac4',
      '#6e7681', '#ffa198', '#56d364', '#e3b341', '#79c0ff', '#d2a8ff', '#56d4dd', '#f0f6fc',
    ]),
  },
  {
    id: 'github-light',
    name: 'GitHub Light',
    mode: 'light',
    license: 'MIT',
    upstream: 'https://github.com/primer/github-vscode-theme',
    chrome: derived({
      background: '0 0% 100%',
      foreground: '220 14% 16%',
      primary: '212 92% 45%',
      primaryForeground: '0 0% 100%',
      secondary: '210 17% 95%',
      mutedForeground: '212 8% 40%',
      accent: '210 17% 95%',
      destructive: '356 72% 47%',
      border: '210 18% 87%',
    }),
    terminal: palette('#ffffff', '#24292f', '#24292f', [
      '#24292f', '#cf222e', '#116329', '#4d2d00', '#0969da', '#8250df', '#1b7c83', '#6e7781',
      '#57606a', '#a40e26', '#1a7f37', '#633c01', '#0071ed', '#8a4ef7', '#2a7d92', '#8c959f',
    ]),
  },
  {
    id: 'tokyo-night',
    name: 'Tokyo Night',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://github.com/enkia/tokyo-night-vscode-theme',
    chrome: derived({
      background: '234 26% 13%',
      foreground: '230 75% 86%',
      primary: '217 92% 76%',
      primaryForeground: '234 26% 13%',
      secondary: '234 20% 18%',
      mutedForeground: '229 24% 55%',
      accent: '266 86% 79%',
      accentForeground: '234 26% 13%',
      destructive: '349 89% 72%',
      border: '234 20% 21%',
    }),
    terminal: palette('#1a1b26', '#c0caf5', '#c0caf5', [
      '#15161e', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#a9b1d6',
      '#5c6694', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#c0caf5',
    ]),
  },
  {
    id: 'catppuccin-mocha',
    name: 'Catppuccin Mocha',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://github.com/catppuccin/catppuccin',
    chrome: derived({
      background: '240 21% 15%',
      foreground: '226 64% 88%',
      primary: '267 84% 81%',
      primaryForeground: '240 21% 15%',
      secondary: '237 16% 23%',
      mutedForeground: '228 24% 72%',
      accent: '189 71% 73%',
      accentForeground: '240 21% 15%',
      destructive: '343 81% 75%',
      border: '234 13% 31%',
    }),
    terminal: palette('#1e1e2e', '#cdd6f4', '#f5e0dc', [
      '#45475a', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#bac2de',
      '#686b84', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#a6adc8',
    ]),
  },
  {
    id: 'catppuccin-latte',
    name: 'Catppuccin Latte',
    mode: 'light',
    license: 'MIT',
    upstream: 'https://github.com/catppuccin/catppuccin',
    chrome: derived({
      background: '220 23% 95%',
      foreground: '234 16% 35%',
      primary: '266 85% 58%',
      primaryForeground: '220 23% 95%',
      secondary: '223 16% 83%',
      mutedForeground: '233 10% 47%',
      accent: '183 74% 35%',
      accentForeground: '220 23% 95%',
      destructive: '347 87% 44%',
      border: '225 14% 77%',
    }),
    terminal: palette('#eff1f5', '#4c4f69', '#dc8a78', [
      '#5c5f77', '#d20f39', '#327c21', '#976014', '#145ff5', '#c31e97', '#13797e', '#acb0be',
      '#6c6f85', '#d20f39', '#327c21', '#976014', '#145ff5', '#c31e97', '#13797e', '#bcc0cc',
    ]),
  },
  {
    id: 'nord',
    name: 'Nord',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://github.com/nordtheme/nord',
    chrome: derived({
      background: '220 16% 22%',
      foreground: '219 28% 88%',
      primary: '210 34% 63%',
      primaryForeground: '220 16% 22%',
      secondary: '222 16% 28%',
      mutedForeground: '220 16% 60%',
      accent: '179 25% 65%',
      accentForeground: '220 16% 22%',
      destructive: '354 42% 56%',
      border: '220 17% 32%',
    }),
    terminal: palette('#2e3440', '#d8dee9', '#d8dee9', [
      '#3b4252', '#d18d93', '#a3be8c', '#ebcb8b', '#81a1c1', '#b691af', '#88c0d0', '#e5e9f0',
      '#72809a', '#d18d93', '#a3be8c', '#ebcb8b', '#81a1c1', '#b691af', '#8fbcbb', '#eceff4',
    ]),
  },
  {
    id: 'gruvbox-dark',
    name: 'Gruvbox Dark',
    mode: 'dark',
    license: 'MIT',
    upstream: 'https://github.com/morhetz/gruvbox',
    chrome: derived({
      background: '0 0% 16%',
      foreground: '44 87% 81%',
      primary: '60 56% 44%',
      primaryForeground: '0 0% 16%',
      secondary: '20 5% 22%',
      mutedForeground: '35 17% 59%',
      accent: '32 90% 59%',
      accentForeground: '0 0% 16%',
      destructive: '2 75% 46%',
      border: '28 13% 32%',
    }),
    terminal: palette('#282828', '#ebdbb2', '#ebdbb2', [
      '#282828', '#e96761', '#98971a', '#d79921', '#519ca0', '#be7d9b', '#689d6a', '#a89984',
      '#928374', '#fb5643', '#b8bb26', '#fabd2f', '#83a598', '#d3869b', '#8ec07c', '#ebdbb2',
    ]),
  },
  {
    id: 'geaux-tigers',
    name: 'Geaux Tigers',
    mode: 'dark',
    license: 'Proprietary',
    upstream: null,
    chrome: chrome([
      '266 62% 13%', '48 71% 80%', '266 62% 13%', '48 71% 80%', '266 62% 13%', '48 71% 80%',
      '265 62% 30%', '48 71% 80%', '265 30% 22%', '48 71% 80%', '265 30% 22%', '48 50% 65%',
      '47 98% 56%', '266 62% 13%', '0 75% 50%', '0 0% 98%', '265 35% 30%', '265 35% 30%', '47 98% 56%',
    ]),
    terminal: palette('#1F0D38', '#F5E5A0', '#FDD023', [
      '#1F0D38', '#d25e46', '#7FB069', '#FDD023', '#9D8DF1', '#D77BCE', '#65C9C9', '#F5E5A0',
      '#8041d3', '#E37C68', '#A0CE91', '#FFE066', '#B4A8F4', '#E5A2DC', '#8FDADA', '#FFF7D0',
    ]),
  },
  {
    id: 'corvane-twilight',
    name: 'Corvane Twilight',
    mode: 'dark',
    license: 'Proprietary',
    upstream: null,
    chrome: chrome([
      '222 30% 11%', '220 24% 90%', '222 30% 11%', '220 24% 90%', '222 30% 11%', '220 24% 90%',
      '176 60% 52%', '222 30% 11%', '222 24% 18%', '220 24% 90%', '222 24% 18%', '220 14% 62%',
      '38 92% 60%', '222 30% 11%', '0 70% 55%', '0 0% 98%', '222 20% 22%', '222 20% 22%', '176 60% 52%',
    ]),
    terminal: palette('#0e1322', '#dce2f0', '#43d6c4', [
      '#1a2236', '#e8617a', '#5fc98a', '#e6b05a', '#5b9cf0', '#b98bf0', '#43d6c4', '#dce2f0',
      '#536191', '#f2829a', '#7fd9a4', '#f2c878', '#82b6f5', '#cfa9f5', '#6ee5d6', '#f2f5fc',
    ]),
  },
  {
    id: 'larkspur',
    name: 'Larkspur',
    mode: 'light',
    license: 'Proprietary',
    upstream: 'https://corvane.app/themes/larkspur',
    chrome: chrome([
      '40 33% 98%', '216 45% 19%', '40 33% 98%', '216 45% 19%', '40 33% 98%', '216 45% 19%',
      '95 47% 49%', '0 0% 100%', '33 25% 91%', '216 45% 19%', '33 25% 91%', '216 16% 42%',
      '33 25% 91%', '216 45% 19%', '0 72% 45%', '0 0% 100%', '30 20% 85%', '30 20% 85%', '196 100% 33%',
    ]),
    terminal: palette('#faf8f3', '#1c2b44', '#4e7c2d', [
      '#41506a', '#cf2e3e', '#417e22', '#946a17', '#1565c0', '#a347c4', '#087aa3', '#8a93a3',
      '#5b6675', '#d82a44', '#4e7c2d', '#926a1c', '#2571c4', '#a943ca', '#0077a3', '#aab2bf',
    ]),
  },
  {
    id: 'larkspur-dark',
    name: 'Larkspur Dark',
    mode: 'dark',
    license: 'Proprietary',
    upstream: 'https://corvane.app/themes/larkspur',
    chrome: chrome([
      '214 20% 10%', '210 17% 90%', '214 20% 10%', '210 17% 90%', '214 20% 10%', '210 17% 90%',
      '95 47% 49%', '214 20% 10%', '214 14% 17%', '210 17% 90%', '214 14% 17%', '210 12% 62%',
      '214 14% 17%', '210 17% 90%', '0 70% 55%', '0 0% 98%', '214 13% 22%', '214 13% 22%', '196 100% 50%',
    ]),
    terminal: palette('#14181e', '#dce0e6', '#74b843', [
      '#2a313a', '#e85c6a', '#74b843', '#e0b341', '#4f9be6', '#c07ad6', '#00baff', '#c7ccd4',
      '#5a6774', '#ff7884', '#8fd15c', '#f2c95e', '#6fb0f0', '#d394e6', '#5fd0ff', '#f0f3f7',
    ]),
  },
];

const BY_ID = new Map(THEMES.map((t) => [t.id, t]));

export function themeFor(id: string | null | undefined): Theme {
  return (id ? BY_ID.get(id) : undefined) ?? BY_ID.get(DEFAULT_THEME_ID)!;
}

// Writes the nineteen variables, the readable text colours derived from them, the
// "dark" class and the theme id on the root element; every coloured element reads
// the variables, so nothing re-renders.
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  for (const name of CHROME_NAMES) root.style.setProperty(`--${name}`, theme.chrome[name]);
  const text = textColours(theme.chrome);
  for (const name of TEXT_NAMES) root.style.setProperty(`--${name}`, text[name]);
  const marks = markColours(theme.chrome);
  for (const name of MARK_NAMES) root.style.setProperty(`--${name}`, marks[name]);
  root.classList.toggle('dark', theme.mode === 'dark');
  root.setAttribute('data-theme-id', theme.id);
}
