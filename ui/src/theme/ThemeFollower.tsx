import { useEffect } from 'react';
import { useInterface } from '../store';
import { applyTheme, themeFor } from './themes';

export function ThemeFollower() {
  const themeId = useInterface((s) => s.preferences.themeId);
  useEffect(() => applyTheme(themeFor(themeId)), [themeId]);
  return null;
}

export function useTerminalPalette() {
  const themeId = useInterface((s) => s.preferences.themeId);
  return themeFor(themeId).terminal;
}
