import { useEffect } from 'react';
import * as cmd from '../ipc/commands';
import { useEvent } from '../ipc/useEvent';
import { clearFocusedPane } from '../session/ops';
import { ui, useInterface } from '../store';

// Native menu events become store actions; the menu's check marks follow the
// preferences.
export function MenuBridge() {
  useEvent('menu:toggle-button-bar', () => ui().setShowButtonBar(!ui().preferences.showButtonBar));
  useEvent('menu:toggle-broadcast-bar', () => ui().setShowBroadcastBar(!ui().preferences.showBroadcastBar));
  useEvent('menu:clear-terminal', () => clearFocusedPane());
  useEvent('menu:jump-to-session', () => ui().openCommandPalette('sessions'));
  useEvent('menu:sort-tabs', () => ui().sortSessionsByLabel());
  useEvent('menu:about', () => ui().openSettingsDialog('about'));
  useEvent('menu:settings', () => ui().openSettingsDialog());

  const showButtonBar = useInterface((s) => s.preferences.showButtonBar);
  const showBroadcastBar = useInterface((s) => s.preferences.showBroadcastBar);
  useEffect(() => {
    cmd.setMenuChecked('view-button-bar', showButtonBar).catch(() => {});
  }, [showButtonBar]);
  useEffect(() => {
    cmd.setMenuChecked('view-broadcast-bar', showBroadcastBar).catch(() => {});
  }, [showBroadcastBar]);
  return null;
}
