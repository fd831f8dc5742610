// The button-string notation: text with escapes for Enter, ESC, octal bytes, a
// one-second delay and the clipboard.
import * as cmd from '../ipc/commands';
import { bytesToB64 } from './bytes';

export type ButtonStep = { kind: 'bytes'; bytes: Uint8Array } | { kind: 'delay'; ms: number } | { kind: 'paste' };

const encoder = new TextEncoder();
const isOctal = (c: string | undefined) => c !== undefined && c >= '0' && c <= '7';

export function parseButtonString(value: string): ButtonStep[] {
  const steps: ButtonStep[] = [];
  let buf: number[] = [];
  const push = (s: string) => buf.push(...encoder.encode(s));
  const endBytes = () => {
    if (buf.length > 0) steps.push({ kind: 'bytes', bytes: Uint8Array.from(buf) });
    buf = [];
  };
  const chars = Array.from(value);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c !== '\\') {
      push(c);
      continue;
    }
    const next = chars[i + 1];
    if (next === undefined) {
      push('\\');
      break;
    }
    i++;
    switch (next) {
      case 'r':
        buf.push(13);
        break;
      case 'n':
        buf.push(10);
        break;
      case 'e':
        buf.push(27);
        break;
      case '\\':
        buf.push(92);
        break;
      case 'p':
        endBytes();
        steps.push({ kind: 'delay', ms: 1000 });
        break;
      case 'v':
        endBytes();
        steps.push({ kind: 'paste' });
        break;
      default:
        if (isOctal(next)) {
          let digits = next;
          while (digits.length < 3 && isOctal(chars[i + 1])) digits += chars[++i];
          buf.push(parseInt(digits, 8) & 0xff);
        } else {
          push(next);
        }
    }
  }
  endBytes();
  return steps;
}

export interface RunOptions {
  readClipboard(): Promise<string>;
  // Stands between a clipboard text and the session; answers the text to send,
  // or null to stop the run (the multi-line paste guard).
  guardPaste?(text: string): Promise<string | null>;
  sleep?(ms: number): Promise<void>;
}

const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Runs the steps in order, each finished before the next; the first failed send
// ends the run without a word.
export async function sendButtonString(sessionId: string, value: string, opts: RunOptions): Promise<void> {
  const sleep = opts.sleep ?? realSleep;
  try {
    for (const step of parseButtonString(value)) {
      if (step.kind === 'bytes') {
        await cmd.sendInput(sessionId, bytesToB64(step.bytes));
      } else if (step.kind === 'delay') {
        await sleep(step.ms);
      } else {
        let text = await opts.readClipboard().catch(() => '');
        if (text === '') continue;
        if (opts.guardPaste) {
          const kept = await opts.guardPaste(text);
          if (kept === null) return;
          text = kept;
          if (text === '') continue;
        }
        await cmd.sendInput(sessionId, bytesToB64(encoder.encode(text)));
      }
    }
  } catch {
    // A failed send ends the run; the terminal shows what arrived.
  }
}
