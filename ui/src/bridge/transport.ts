// What the bridge needs from the page's way to the shell: a message post that
// answers with the shell's reply, and whether the channel is there yet.
export interface Transport {
  ready(): boolean;
  // Resolves to the shell's reply: a JSON text (or an already parsed object) of
  // {"ok": value} or {"err": value}.
  post(message: string): Promise<unknown>;
}

export type BridgeMessage =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { kind: 'plugin'; plugin: string; op: string; args: Record<string, unknown> }
  | { kind: 'emit'; event: string; payload: unknown };
