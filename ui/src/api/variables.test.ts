import { describe, expect, it } from 'vitest';
import {
  applyCaptureRules,
  isSecretVariableName,
  isStorableVariableName,
  missingVariables,
  needsConfirmation,
  scrubCredentials,
  scrubHeaderValue,
  sendBlockedMessage,
  singlePlaceholders,
  substituteVariables,
  type CaptureRule,
} from './variables';

describe('credential names', () => {
  it.each([
    // name, masked (secret-looking), may be stored
    ['apiSecret', true, false],
    ['db_password', true, false],
    ['wifiPsk', true, false],
    ['userPIN', true, false],
    ['otpCount', true, false],
    ['mypasswordhash', true, false],
    ['adminPassword', true, false],
    ['api_secret', true, false],
    ['apiKey', false, false],
    ['accessToken', false, false],
    ['xsrftoken', false, false],
    ['apstraToken', false, false],
    ['jsessionid', false, false],
    ['fmg_session', false, false],
    ['session_token', false, false],
    ['authHeader', false, false],
    ['bearer', false, false],
    ['Cookie', false, false],
    ['pinned', false, true],
    ['spin', false, true],
    ['siteId', false, true],
    ['author', false, true],
    ['ipskId', false, true],
  ])('%s: secret %s, storable %s', (name, secret, storable) => {
    expect(isSecretVariableName(name)).toBe(secret);
    expect(isStorableVariableName(name)).toBe(storable);
  });
});

describe('placeholders', () => {
  it.each([
    ['/sites/{{siteId}}/x', { siteId: 'abc' }, '/sites/abc/x'],
    ['/sites/{{siteId}}', { siteId: '' }, '/sites/{{siteId}}'],
    ['/sites/{{siteId}}', {}, '/sites/{{siteId}}'],
    ['{{ site Id }} {{a}}{{a}}', { a: '1', 'site Id': 'x' }, '{{ site Id }} 11'],
    ['{{toString}}', {}, '{{toString}}'],
  ])('substitutes %s', (text, values, out) => {
    expect(substituteVariables(text, values as Record<string, string>)).toBe(out);
  });

  it('lists double-brace names before single-brace ones, each once', () => {
    expect(missingVariables('/s/{siteId}/d/{{deviceId}}/{siteId}', {})).toEqual(['deviceId', 'siteId']);
    expect(missingVariables('/s/{{a}}/{{b}}', { a: '  ', b: 'x' })).toEqual(['a']);
    // a double-brace placeholder holds no single-brace name
    expect(singlePlaceholders('{{siteId}} {x}')).toEqual(['x']);
  });

  it.each([
    ['/s/{siteId}', {}, [], 'Set a value for {siteId} before sending.'],
    ['/s/{{siteId}}', { siteId: '  ' }, [], 'Set a value for {{siteId}} before sending.'],
    ['/s/{{siteId}}', { siteId: 'a' }, [], null],
    ['{"u":"{{username}}","p":"{{password}}"}', {}, ['username', 'password'], null],
    ['{{b}}/{a}/{{c}}', { c: 'x' }, [], 'Set a value for {{b}}, {a} before sending.'],
  ])('sending %s is blocked with %s', (text, values, login, message) => {
    expect(sendBlockedMessage(text, values as Record<string, string>, login)).toBe(message);
  });

  it.each([
    ['GET', false],
    ['head', false],
    ['OPTIONS', false],
    ['POST', true],
    ['DELETE', true],
    ['PURGE', true],
  ])('%s asks first: %s', (m, ask) => expect(needsConfirmation(m)).toBe(ask));
});

describe('scrubCredentials', () => {
  it.each([
    ['blank', '   ', '   ', []],
    [
      'JSON literal password',
      '{"user":"a","password":"hunter2"}',
      JSON.stringify({ user: 'a', password: '{{password}}' }, null, 2),
      ['password'],
    ],
    ['JSON already a placeholder', '{"password":" {{password}} "}', '{"password":" {{password}} "}', []],
    [
      'nested and in arrays, token words too',
      '{"a":[{"apiKey":"k"}],"session":"s","x":{"pwd":1}}',
      JSON.stringify({ a: [{ apiKey: '{{apiKey}}' }], session: '{{session}}', x: { pwd: 1 } }, null, 2),
      ['apiKey', 'session'],
    ],
    ['form', 'user=a&password=p%20w', 'user=a&password={{password}}', ['password']],
    ['percent-encoded key keeps its spelling', 'pass%77ord=x&b=1', 'pass%77ord={{password}}&b=1', ['password']],
    ['form placeholders', 'j_username={{username}}&j_password={{password}}', 'j_username={{username}}&j_password={{password}}', []],
    ['bad escape stays as written', 'k%zz=1&password=', 'k%zz=1&password=', []],
    ['plain text', 'hello password=1 world', 'hello password=1 world', []],
  ])('%s', (_, body, out, names) => {
    expect(scrubCredentials(body)).toEqual({ body: out, scrubbed: names });
  });

  it('refuses a hostile nesting depth with a message instead of a stack overflow', () => {
    const deep = '['.repeat(100000) + '{"password":"x"}' + ']'.repeat(100000);
    expect(() => scrubCredentials(deep)).toThrow('The body is nested too deeply to be saved.');
    const clean = '['.repeat(100000) + '1' + ']'.repeat(100000);
    expect(scrubCredentials(clean).body).toBe(clean);
  });

  it.each([
    ['Cookie', 'APIC-cookie={{apicToken}}', 'APIC-cookie={{apicToken}}'],
    ['Cookie', 'JSESSIONID=abc; theme=dark', 'JSESSIONID={{JSESSIONID}}; theme={{theme}}'],
    ['AuthToken', 'eyJhbGciOi', '{{AuthToken}}'],
    ['X-Auth-Token', 'Bearer {{tok}}', 'Bearer {{tok}}'],
    ['X-Auth-Token', 'Bearer abc', '{{X_Auth_Token}}'],
    ['Accept', 'application/json', 'application/json'],
  ])('header %s: %s', (name, value, out) => expect(scrubHeaderValue(name, value).value).toBe(out));
});

describe('applyCaptureRules', () => {
  const rule = (from: CaptureRule['from'], key: string, into = 'v'): CaptureRule => ({ from, key, into });
  const aci = JSON.stringify({ imdata: [{ aaaLogin: { attributes: { token: 'T1' } } }] });
  it.each([
    ['dotted path through an array', [rule('body', 'imdata.0.aaaLogin.attributes.token')], aci, [], ['T1']],
    ['"$." prefix', [rule('body', '$.imdata.0.aaaLogin.attributes.token')], aci, [], ['T1']],
    ['"$" prefix', [rule('body', '$imdata.0.aaaLogin.attributes.token')], aci, [], ['T1']],
    ['missing element', [rule('body', 'imdata.0.aaaLogin.attributes.token')], '{"imdata":[]}', [], []],
    ['non-index step into an array', [rule('body', 'imdata.x')], aci, [], []],
    ['number and boolean', [rule('body', 'n', 'a'), rule('body', 'b', 'b')], '{"n":5,"b":false}', [], ['5', 'false']],
    ['object value gives nothing', [rule('body', 'o')], '{"o":{}}', [], []],
    ['not JSON', [rule('body', 'token')], 'token=1', [], []],
    ['header ignoring case', [rule('header', 'x-token')], '', [['X-Token', 'h1']], ['h1']],
    [
      'Set-Cookie with attributes',
      [rule('cookie', 'JSESSIONID')],
      '',
      [
        ['Content-Type', 'text/html'],
        ['set-cookie', 'XJSESSIONID=no; Path=/'],
        ['Set-Cookie', 'JSESSIONID=abc123; Path=/; HttpOnly'],
      ],
      ['abc123'],
    ],
    ['cookie after a comma', [rule('cookie', 'sid')], '', [['Set-Cookie', 'a=1, sid=zz;Path=/']], ['zz']],
    ['blank rule skipped', [rule('body', ' ', 'x'), rule('body', 'a', ' ')], '{"a":1}', [], []],
  ])('%s', (_, rules, body, headers, values) => {
    const got = applyCaptureRules(rules, { body, headers: headers as Array<[string, string]> });
    expect(got.map((e) => e.value)).toEqual(values);
  });
});
