// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../test/fake';
import { patternError, settle } from './ApprovalDialogs';

const core = fakeCore();
beforeEach(() => core.reset());

describe('answering an approval', () => {
  it.each([
    ['an accepted answer', { ok: null }, null, true],
    ['a request the core withdrew', { err: 'no pending approval for r1' }, null, true],
    ['a request answered elsewhere', { err: 'responder consumed' }, null, true],
    ['any other failure', { err: 'invalid regex: unclosed group' }, 'invalid regex: unclosed group', false],
  ])('%s: error %j, cleared %s', async (_name, reply, shown, cleared) => {
    core.setReply('respond_propose_command', reply);
    const clearedFor: string[] = [];
    const result = await settle({ request_id: 'r1', chat_id: 'c1' }, { kind: 'approve' }, (id) => clearedFor.push(id));
    expect(result).toBe(shown);
    expect(clearedFor).toEqual(cleared ? ['c1'] : []);
    expect(core.callsOf('respond_propose_command').map((c) => c.args)).toEqual([
      { args: { request_id: 'r1', verdict: { kind: 'approve' } } },
    ]);
  });

  it('refuses a pattern that does not compile, with the compiler message', () => {
    expect(patternError('^show(')).toMatch(/Invalid regular expression/);
    expect(patternError('^show ')).toBeNull();
  });
});
