// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../test/fake';
import { describeRule, exactRule, patternError, settle, visibleCommand } from './ApprovalDialogs';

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

describe('remembered rules', () => {
  it.each([
    ['show version', '^show version$'],
    ['show run | include a.b', '^show run \\| include a\\.b$'],
    ['show x (y) [z] {1} $v ^w *+? \\', '^show x \\(y\\) \\[z\\] \\{1\\} \\$v \\^w \\*\\+\\? \\\\$'],
  ])('%j is pre-filled as %j, which admits it and nothing longer', (command, rule) => {
    expect(exactRule(command)).toBe(rule);
    const re = new RegExp(rule);
    expect(re.test(command)).toBe(true);
    expect(re.test(`${command} ; reload`)).toBe(false);
    expect(re.test(`x${command}`)).toBe(false);
  });

  it.each([
    ['^show version$', 'show version', 'This rule admits exactly this command and nothing else.'],
    [
      '^show',
      'show version',
      'This rule admits every command of this session that contains a match anywhere — longer commands included, without asking you, as long as the policy gate allows it.',
    ],
    [
      '^show (version|clock)$',
      'show version',
      'This rule admits every command of this session that it matches from start to end, without asking you, as long as the policy gate allows it.',
    ],
    [
      '^uname',
      'show version',
      'This rule admits every command of this session that contains a match anywhere — longer commands included, without asking you, as long as the policy gate allows it. It does not match the command above.',
    ],
    ['^show(', 'show version', ''],
  ])('rule %j for %j reads %j', (pattern, command, words) => {
    expect(describeRule(pattern, command)).toBe(words);
  });

  it('shows hidden and line-breaking characters by their code', () => {
    expect(visibleCommand('show\u00a0version\u2028reload\u200b x')).toBe(
      'show⟨U+00A0⟩version⟨U+2028⟩reload⟨U+200B⟩ x',
    );
    expect(visibleCommand('show ip route | include 10.0')).toBe('show ip route | include 10.0');
  });
});
