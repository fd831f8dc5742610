import { describe, expect, it } from 'vitest';
import {
  contextWarning,
  EMPTY_ENDPOINT_FORM,
  endpointRecord,
  endpointSlug,
  keepAliveChoices,
  sizeText,
  withName,
} from './providerForms';

describe('endpoint form', () => {
  it.each([
    ['8192', "A window of 8,192 tokens is too small for Corvane's instructions and an answer — use at least 12,288, or the first message will be refused."],
    ['12287', "A window of 12,287 tokens is too small for Corvane's instructions and an answer — use at least 12,288, or the first message will be refused."],
    ['12288', null],
    [EMPTY_ENDPOINT_FORM.context_length, null],
    ['', null],
    ['abc', null],
  ])('a context size of %j warns %j', (size, warning) => expect(contextWarning(size)).toBe(warning));

  it.each([
    ['Lab vLLM #2', 'lab-vllm-2'],
    ['  --Édge GPU--  ', 'dge-gpu'],
    ['A'.repeat(40), 'a'.repeat(32)],
    ['###', ''],
  ])('the name %j proposes the id %j', (name, id) => expect(endpointSlug(name)).toBe(id));

  it('follows the name with the id until the id is edited by hand', () => {
    let f = withName(EMPTY_ENDPOINT_FORM, 'Lab');
    f = withName(f, 'Lab vLLM #2');
    expect(f.id).toBe('lab-vllm-2');
    f = { ...f, id: 'gpu1' };
    expect(withName(f, 'Other').id).toBe('gpu1');
  });

  it.each([
    ['8192', 8192],
    [' 32768 ', 32768],
    ['lots', 0],
    ['', 0],
  ])('a context length typed as %j is sent as %i', (typed, sent) => {
    const r = endpointRecord({ ...EMPTY_ENDPOINT_FORM, name: ' Lab ', base_url: ' https://gpu.lan:8000/v1 ', context_length: typed });
    expect(r).toEqual({ id: '', name: 'Lab', kind: 'openai_compat', base_url: 'https://gpu.lan:8000/v1', context_length: sent });
  });

  it('lists a stored keep-alive outside the choices as one more choice', () => {
    expect(keepAliveChoices('2h')).toEqual(['5m', '15m', '30m', '1h', '2h']);
    expect(keepAliveChoices('15m')).toEqual(['5m', '15m', '30m', '1h']);
  });

  it.each([
    [4_700_000_000, '4.7 GB'],
    [0, ''],
    [-1, ''],
    [undefined, ''],
  ])('%s bytes read %j', (bytes, text) => expect(sizeText(bytes)).toBe(text));
});
