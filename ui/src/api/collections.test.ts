import { describe, expect, it } from 'vitest';
import { builtinCollectionFor } from './builtin';
import {
  countRequests,
  endpointList,
  headerTemplateFor,
  importPostmanCollection,
  requestsOf,
  urlToPath,
  type ApiCollection,
  type ApiRequest,
} from './collections';
import { createCollectionStore, createVariableStore } from './store';

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

const req = (id: string, method: string, path: string, headers: ApiRequest['headers'] = []): ApiRequest => ({
  id,
  name: id,
  method,
  path,
  headers,
  body: null,
  destructive: false,
});

const two: ApiCollection[] = [
  {
    id: 'a',
    name: 'A',
    variables: [],
    root: {
      id: 'ra',
      name: 'A',
      requests: [req('a1', 'GET', 'x')],
      folders: [
        { id: 'f1', name: 'F1', requests: [req('a2', 'post', 'y'), req('a3', 'get', 'z')], folders: [] },
        { id: 'f2', name: 'F2', requests: [req('a4', 'GET', 'x', [{ key: 'AuthToken', value: '{{tok}}' }])], folders: [] },
      ],
    },
  },
  {
    id: 'b',
    name: 'B',
    variables: [],
    root: { id: 'rb', name: 'B', requests: [req('b1', 'GET', 'w', [{ key: 'Cookie', value: 'c={{tok}}' }])], folders: [] },
  },
];

describe('collection walks', () => {
  it('lists GET endpoints depth first, each path once', () => {
    expect(endpointList(two)).toEqual([
      ['a1', 'x'],
      ['a3', 'z'],
      ['b1', 'w'],
    ]);
  });
  it('finds the first header template in visiting order', () => {
    expect(headerTemplateFor(two, 'tok')).toEqual({ header: 'AuthToken', template: '{{tok}}' });
    expect(headerTemplateFor(two, 'to')).toBeNull();
  });
  it('a generic controller has no built-in tree, so only saved GETs register', () => {
    expect(builtinCollectionFor('generic', 'generic')).toBeNull();
    expect(endpointList([two[1]])).toEqual([['b1', 'w']]);
  });
});

describe('importPostmanCollection', () => {
  it.each([
    [[], 'Not a Postman collection: expected a JSON object.'],
    [{ requests: [] }, 'This looks like a Postman v1 collection. Export it as Collection v2.1 and try again.'],
    [{ info: {} }, 'Not a Postman collection: missing an `item` array.'],
  ])('refuses %j', (json, message) => {
    expect(() => importPostmanCollection(json)).toThrow(message);
  });

  it('keeps the first 2000 of 2500 requests and warns', () => {
    const item = Array.from({ length: 2500 }, (_, i) => ({ name: `r${i}`, request: `https://h/r/${i}` }));
    const { collection, warnings } = importPostmanCollection({ info: { name: ' Big ' }, item });
    expect(collection.name).toBe('Big');
    expect(countRequests(collection.root)).toBe(2000);
    expect(collection.root.requests[1999].path).toBe('/r/1999');
    expect(warnings).toEqual(['Collection exceeded 2000 requests or 20 folders deep; the rest was skipped.']);
  });

  it('leaves folders deeper than 20 empty', () => {
    let item: unknown[] = [{ name: 'leaf', request: '/leaf' }];
    for (let i = 0; i < 25; i++) item = [{ name: `f${i}`, item }];
    const { collection, warnings } = importPostmanCollection({ item });
    expect(countRequests(collection.root)).toBe(0);
    expect(warnings[0]).toMatch(/20 folders deep/);
  });

  it.each([
    ['https://{{host}}/api/v1/sites?limit=5#frag', '/api/v1/sites?limit=5'],
    ['{{baseUrl}}/devices/{{id}}', '/devices/{{id}}'],
    ['{{baseUrl}}', '/'],
    ['http://host', '/'],
    ['sites', '/'],
    ['/x#y', '/x'],
  ])('raw URL %s → %s', (raw, path) => expect(urlToPath(raw)).toBe(path));

  it('converts requests: object URLs, auth headers, bodies, credentials and variables', () => {
    const { collection, warnings } = importPostmanCollection({
      info: { name: 'C', schema: 'https://schema.getpostman.com/json/collection/v3.0.0/collection.json' },
      variable: [
        { key: ' siteId ', value: 'default' },
        { key: 'adminPassword', value: 'hunter2' },
        { key: '', value: 'x' },
      ],
      item: [
        {
          name: 'Folder A',
          item: [
            {
              name: 'Login',
              request: {
                method: 'post',
                url: { raw: 'ignored', path: ['api', { x: 1 }, 'login', 7], query: [
                  { key: 'a', value: '1' },
                  { key: 'b', value: '2', disabled: true },
                  { key: 'c' },
                ] },
                header: [
                  { key: 'Authorization', value: 'Bearer x' },
                  { key: 'X-API-KEY', value: 'k' },
                  { key: 'Accept', value: 'application/json' },
                  { key: 'Cookie', value: 'sid=abc' },
                  { key: 'Off', value: '1', disabled: true },
                ],
                body: { mode: 'raw', raw: '{"username":"u","password":"p"}' },
              },
            },
          ],
        },
        { name: 'Form', request: { method: 'PURGE', url: { path: 'x/y' }, body: { mode: 'urlencoded', urlencoded: [
          { key: 'db password', value: 'a&b' },
          { key: 'user', value: 'u' },
        ] } } },
        { name: 'File', request: { url: '/f', body: { mode: 'formdata' } } },
        { name: 'NoUrl', request: { method: 'GET' } },
        { name: 'Odd', request: { url: 5 } },
        'junk',
      ],
    });
    const [form, file, odd, login] = [...requestsOf(collection.root)];
    expect(collection.root.folders[0].name).toBe('Folder A');
    expect(login).toMatchObject({
      method: 'POST',
      path: '/api/login/7?a=1&c=',
      headers: [
        { key: 'Accept', value: 'application/json' },
        { key: 'Cookie', value: 'sid={{sid}}' },
      ],
      body: JSON.stringify({ username: 'u', password: '{{password}}' }, null, 2),
      destructive: true,
    });
    expect(form).toMatchObject({ method: 'PURGE', path: '/x/y', body: 'db%20password={{db_password}}&user=u', destructive: false });
    expect(file.body).toBeNull();
    expect(odd.path).toBe('/');
    expect(collection.variables).toEqual([
      { key: 'siteId', value: 'default' },
      { key: 'adminPassword', value: '' },
    ]);
    expect(warnings).toEqual([
      'Unrecognized collection schema (https://schema.getpostman.com/json/collection/v3.0.0/collection.json); importing as best-effort v2.1.',
      'Request "Login": removed an auth header — the API key is injected automatically.',
      'Request "Login": replaced a literal Cookie, password value with a {{variable}} — credentials are never saved to disk.',
      'Request "Form": replaced a literal db password value with a {{variable}} — credentials are never saved to disk.',
      'Request "File": body mode "formdata" isn\'t supported and was dropped.',
      'Request "NoUrl" has no URL; skipped.',
      'Request "Odd" has an unreadable URL; used "/".',
      'Variable "adminPassword" holds a credential; its value was dropped and is never saved to disk — re-enter it in the Variables bar.',
    ]);
  });
});

describe('variable store', () => {
  it('keeps credentials in memory and cleans a hand-edited file on load', () => {
    const storage = memoryStorage({
      'corvane.apiVariables': JSON.stringify({ c1: { siteId: 's', password: 'p', apiKey: 'k', n: 5 }, c2: 'x' }),
    });
    const store = createVariableStore(storage);
    expect(store.getState().variables).toEqual({ c1: { siteId: 's' } });
    expect(JSON.parse(storage.data.get('corvane.apiVariables')!)).toEqual({ c1: { siteId: 's' } });

    for (const [name, value] of [
      ['deviceId', 'd1'],
      ['apiKey', 'k2'],
      ['api_secret', 's2'],
      ['adminPassword', 'p2'],
      ['accessToken', 't2'],
    ])
      store.getState().setVariable('c1', name, value);
    expect(store.getState().variables.c1).toEqual({ siteId: 's', deviceId: 'd1' });
    expect(store.getState().captured.c1).toEqual({ apiKey: 'k2', api_secret: 's2', adminPassword: 'p2', accessToken: 't2' });
    const disk = storage.data.get('corvane.apiVariables')!;
    for (const secret of ['k2', 's2', 'p2', 't2']) expect(disk).not.toContain(secret);
  });

  it('starts empty on unreadable storage', () => {
    const storage = memoryStorage({ 'corvane.apiVariables': '{nope' });
    expect(createVariableStore(storage).getState().variables).toEqual({});
    expect(createVariableStore(null).getState().variables).toEqual({});
  });
});

describe('collection store', () => {
  it('normalises what it loads and drops what cannot survive', () => {
    const storage = memoryStorage({
      'corvane.apiUserCollections': JSON.stringify({
        c1: [
          {
            id: 'k',
            root: {
              id: 'r',
              requests: [
                { id: 'q', method: 'DELETE', headers: [{ key: 'a', value: 1 }, { key: 'b', value: 'v' }], capture: [{}] },
                { name: 'no id' },
              ],
              folders: [{ name: 'no id' }],
            },
          },
          { id: '', root: { id: 'r' } },
        ],
        c2: [{ id: 'x' }],
        c3: 'nope',
      }),
    });
    const s = createCollectionStore(storage).getState();
    expect(s.byController).toEqual({
      c1: [
        {
          id: 'k',
          name: 'Collection',
          variables: [],
          root: {
            id: 'r',
            name: 'Folder',
            folders: [],
            requests: [
              { id: 'q', name: 'Request', method: 'DELETE', path: '/', headers: [{ key: 'b', value: 'v' }], body: null, destructive: true },
            ],
          },
        },
      ],
    });
  });

  it('creates, saves, deletes inside sub-folders and removes empty controllers', () => {
    const storage = memoryStorage();
    const store = createCollectionStore(storage);
    const id = store.getState().createCollection('c1', '  ');
    store.getState().saveRequest('c1', id, { ...req('ignored', 'GET', 'sites'), capture: [{ from: 'body', key: 'a', into: 'b' }] });
    const saved = store.getState().byController.c1[0];
    expect(saved.name).toBe('New collection');
    expect(saved.root.requests[0].id).not.toBe('ignored');
    expect(saved.root.requests[0].capture).toBeUndefined();

    const imported = importPostmanCollection({ item: [{ name: 'F', item: [{ name: 'deep', request: '/d' }] }] }).collection;
    store.getState().addCollection('c1', imported);
    const deepId = imported.root.folders[0].requests[0].id;
    store.getState().deleteRequest('c1', imported.id, deepId);
    expect(countRequests(store.getState().byController.c1[1].root)).toBe(0);
    expect(createCollectionStore(storage).getState().byController.c1).toHaveLength(2);

    store.getState().deleteCollection('c1', id);
    store.getState().deleteCollection('c1', imported.id);
    expect(JSON.parse(storage.data.get('corvane.apiUserCollections')!)).toEqual({});
  });
});
