// Opening a serial console in a new tab named after its cable.
import * as cmd from '../ipc/commands';
import { notifyFailure } from '../notify/toast';
import { ui } from '../store';
import type { ConsoleConnectArgs } from '../ipc/types';

// Rethrows after the toast, so the dialog can show the same text.
export async function openConsole(args: ConsoleConnectArgs): Promise<void> {
  let opened: { session_id: string; label: string };
  try {
    opened = await cmd.connectConsoleCable(args);
  } catch (e) {
    notifyFailure('Failed to open console session', e);
    throw e;
  }
  const s = ui();
  s.addSession(opened.session_id, `console-${opened.label}`, opened.label);
  s.setSessionLabel(opened.session_id, opened.label);
}
