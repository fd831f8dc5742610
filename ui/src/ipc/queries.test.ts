// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../test/fake';
import {
  accountDataQuery,
  devicesQuery,
  listUsableMonospaceFonts,
  queryKeys,
  renderableFamilies,
  terminalEnabledQuery,
} from './queries';
import { createQueryClient } from './queryClient';

const core = fakeCore();
beforeEach(() => core.reset());

describe('the query cache', () => {
  it('serves a second read of the devices from the cache and reads again once marked stale', async () => {
    const client = createQueryClient();
    await client.fetchQuery(devicesQuery);
    await client.fetchQuery(devicesQuery);
    expect(core.callsOf('list_devices')).toHaveLength(1);
    await client.invalidateQueries({ queryKey: queryKeys.devices });
    await client.fetchQuery(devicesQuery);
    expect(core.callsOf('list_devices')).toHaveLength(2);
  });

  it('never retries the account data, so a signed-out state shows at once', async () => {
    const client = createQueryClient();
    const e = await client.fetchQuery(accountDataQuery).catch((x) => x);
    expect(e).toBe('Not signed in — complete the sign-in flow first');
    expect(core.callsOf('cloud_me')).toHaveLength(1);
  });

  it('reads a feature switch once and keeps it', async () => {
    const client = createQueryClient();
    core.setOk('terminal_enabled', false);
    await client.fetchQuery(terminalEnabledQuery);
    await client.fetchQuery(terminalEnabledQuery);
    expect(client.getQueryData(queryKeys.terminalEnabled)).toBe(false);
    expect(core.callsOf('terminal_enabled')).toHaveLength(1);
  });
});

describe('usable monospace families', () => {
  // A fake renderer: families it has draw 10 px wider than the generic fallback.
  const installed = new Set(['Fira Code', 'Hack "Nerd"']);
  const measure = (font: string) => {
    const m = /^16px "([^"]*)", (monospace|serif)$/.exec(font);
    const generic = font.endsWith('serif') ? 100 : 80;
    return m && installed.has(m[1]) ? generic + 10 : generic;
  };

  it.each([
    { label: 'drops families that fall back', listed: ['Fira Code', 'Gone Mono'], width: measure, usable: ['Fira Code'] },
    // The quote inside the name is removed before quoting, so the name still measures.
    { label: 'quotes a name without its own quotes', listed: ['Hack "Nerd"'], width: (f: string) => (f.includes('"Hack Nerd"') ? 1 : 0), usable: ['Hack "Nerd"'] },
    { label: 'keeps all when none measures apart', listed: ['Gone Mono', 'Lost Mono'], width: measure, usable: ['Gone Mono', 'Lost Mono'] },
    { label: 'keeps all without a measuring surface', listed: ['Gone Mono'], width: null, usable: ['Gone Mono'] },
  ])('$label', ({ listed, width, usable }) => {
    expect(renderableFamilies(listed, width)).toEqual(usable);
  });

  it('counts a family as usable when only the serif pair differs (it is the monospace default)', () => {
    const width = (font: string) => (font === '16px serif' ? 90 : 80);
    expect(renderableFamilies(['DejaVu Sans Mono'], width)).toEqual(['DejaVu Sans Mono']);
  });

  it('puts the two shipped fonts first, once', async () => {
    core.setOk('list_monospace_fonts', ['Fira Code', 'JetBrains Mono', 'Gone Mono']);
    expect(await listUsableMonospaceFonts(measure)).toEqual(['JetBrains Mono', 'Cascadia Mono', 'Fira Code']);
  });
});
