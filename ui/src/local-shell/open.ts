// Opening a local shell in a new tab of its own.
import * as cmd from '../ipc/commands';
import { notifyFailure } from '../notify/toast';
import { ui } from '../store';
import type { ShellInfo } from '../ipc/types';

export async function openShell(shell: ShellInfo): Promise<void> {
  let opened: { session_id: string; label: string };
  try {
    opened = await cmd.openLocalShell({ program: shell.program, label: shell.label, args: shell.args });
  } catch (e) {
    notifyFailure('Failed to open local shell', e);
    return;
  }
  ui().openShellTab(opened.session_id, opened.label);
}
