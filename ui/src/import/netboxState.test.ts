import { describe, expect, it } from 'vitest';
import type { DeviceMeta } from '../ipc/types';
import {
  buildNetBoxPayload,
  importReducer,
  initialImportState,
  validateImportRows,
  type ImportAction,
  type ImportState,
  type NetBoxSyncPreview,
} from './importState';

const device = (id: string, over: Partial<DeviceMeta> = {}): DeviceMeta => ({
  id,
  host: `${id}.lab`,
  port: 22,
  vendor: 'cisco_ios',
  group: 'DC1',
  color: 'blue',
  tags: ['keep'],
  auth: 'lab',
  syntax_highlighting: true,
  quick_copy_paste: null,
  font_family: 'Mono',
  font_size: 13,
  bold_color: null,
  allow_weak_crypto: true,
  netbox_id: `nb-${id}`,
  jump_via: null,
  forward_agent: false,
  ...over,
});

const preview = (over: Partial<NetBoxSyncPreview> = {}): NetBoxSyncPreview => ({
  new: [
    {
      netbox_id: '11',
      proposed_device_id: 'leaf-1',
      host: '10.2.0.1',
      name: 'leaf-1',
      status: 'active',
      vendor_tag: 'junos',
      group: 'DC2',
      tags: ['lab', 'role:leaf'],
      collides: false,
    },
    {
      netbox_id: '12',
      proposed_device_id: 'core',
      host: '10.2.0.2',
      name: 'core',
      status: 'active',
      vendor_tag: 'unknown',
      group: null,
      tags: [],
      collides: true,
    },
  ],
  changed: [
    {
      device_id: 'edge',
      netbox_id: '3',
      changes: [
        { field: 'host', current: 'edge.lab', incoming: '10.0.0.33' },
        { field: 'group', current: 'DC1', incoming: '' },
      ],
    },
    { device_id: 'gone-from-list', netbox_id: '8', changes: [{ field: 'vendor', current: 'junos', incoming: 'nxos' }] },
  ],
  stale: [
    { device_id: 'old', netbox_id: '4', host: 'old.lab' },
    { device_id: 'older', netbox_id: '5', host: 'older.lab' },
    { device_id: 'oldest', netbox_id: '6', host: 'oldest.lab' },
  ],
  unchanged: 2,
  skipped: [],
  warnings: ['page 2: skipped a device entry with no usable id'],
  fetched: 9,
  ...over,
});

const run = (actions: ImportAction[], from: ImportState = initialImportState()) => actions.reduce(importReducer, from);
const devices = [device('edge'), device('old'), device('older'), device('oldest'), device('core')];
const plan = (s: ImportState) =>
  buildNetBoxPayload(s.rows, validateImportRows(s.rows, devices.map((d) => d.id)), s.netbox, devices);

describe('NetBox sync state', () => {
  it('a fetch rebuilds the rows, accepts every change and keeps every stale device', () => {
    const s = run([
      { type: 'NETBOX_OPEN' },
      { type: 'NETBOX_SEED_AUTH', profileName: 'lab' },
      { type: 'SELECT_KEYS', keys: ['x'] },
      { type: 'NETBOX_FETCH_START' },
      { type: 'NETBOX_FETCH_OK', preview: preview() },
    ]);
    expect(s.step).toBe('netbox');
    expect(s.netbox.fetching).toBe(false);
    expect(s.selected.size).toBe(0);
    expect(s.warnings).toEqual(['page 2: skipped a device entry with no usable id']);
    expect(s.rows.map((r) => [r.key, r.include, r.id, r.auth, r.group, r.port])).toEqual([
      ['nb-11', true, 'leaf-1', 'lab', 'DC2', 22],
      ['nb-12', false, 'core', 'lab', '', 22],
    ]);
    expect(s.netbox.changeAccepts).toEqual({ edge: { host: true, group: true }, 'gone-from-list': { vendor: true } });
    expect(s.netbox.staleActions).toEqual({ old: 'keep', older: 'keep', oldest: 'keep' });
  });

  it('a default profile reaches only the rows still on the previous default', () => {
    const s = run([
      { type: 'NETBOX_FETCH_OK', preview: preview() },
      { type: 'NETBOX_SEED_AUTH', profileName: 'lab' },
      { type: 'PATCH_ROW', key: 'nb-12', patch: { auth: 'mine' } },
      { type: 'NETBOX_SEED_AUTH', profileName: 'ops' },
    ]);
    expect(s.rows.map((r) => r.auth)).toEqual(['ops', 'mine']);
    expect(s.netbox.defaultAuth).toBe('ops');
  });

  it('the payload adds valid rows, applies accepted fields to whole records, unlinks and deletes', () => {
    const s = run([
      { type: 'NETBOX_FETCH_OK', preview: preview() },
      { type: 'NETBOX_SEED_AUTH', profileName: 'lab' },
      { type: 'NETBOX_SET_STALE', deviceId: 'old', action: 'unlink' },
      { type: 'NETBOX_SET_STALE', deviceId: 'older', action: 'delete' },
    ]);
    const { payload, count } = plan(s);
    expect(payload.adds).toEqual([
      {
        id: 'leaf-1',
        host: '10.2.0.1',
        port: 22,
        vendor: 'junos',
        group: 'DC2',
        color: null,
        tags: ['lab', 'role:leaf'],
        auth: 'lab',
        syntax_highlighting: null,
        quick_copy_paste: null,
        font_family: null,
        font_size: null,
        bold_color: null,
        netbox_id: '11',
        jump_via: null,
        forward_agent: null,
      },
    ]);
    // Only host, vendor and group change; an empty incoming group clears it.
    expect(payload.updates).toEqual([
      { id: 'edge', input: { ...device('edge'), host: '10.0.0.33', group: null } },
      { id: 'old', input: { ...device('old'), netbox_id: null } },
    ]);
    expect(payload.deletes).toEqual(['older']);
    expect(count).toBe(4);
  });

  it('unticking the last accepted change drops the update', () => {
    const s = run([
      { type: 'NETBOX_FETCH_OK', preview: preview({ new: [], stale: [] }) },
      { type: 'NETBOX_TOGGLE_CHANGE', deviceId: 'edge', field: 'host' },
    ]);
    expect(plan(s).payload.updates.map((u) => u.input.host)).toEqual(['edge.lab']);
    const none = run([{ type: 'NETBOX_TOGGLE_CHANGE', deviceId: 'edge', field: 'group' }], s);
    expect(plan(none)).toEqual({ payload: { adds: [], updates: [], deletes: [] }, count: 0 });
    // A flag never set counts as not accepted, so toggling it accepts.
    const back = run([{ type: 'NETBOX_TOGGLE_CHANGE', deviceId: 'edge', field: 'host' }], none);
    expect(back.netbox.changeAccepts.edge).toEqual({ host: true, group: false });
  });

  it('a failed fetch keeps the preview it had', () => {
    const s = run([
      { type: 'NETBOX_FETCH_OK', preview: preview() },
      { type: 'NETBOX_FETCH_START' },
      { type: 'NETBOX_FETCH_ERR', message: 'NetBox returned HTTP 403 on page 1' },
    ]);
    expect(s.netbox.preview?.fetched).toBe(9);
    expect(s.netbox.fetchError).toBe('NetBox returned HTTP 403 on page 1');
    expect(s.netbox.fetching).toBe(false);
    expect(run([{ type: 'NETBOX_FETCH_START' }], s).netbox.fetchError).toBeNull();
  });
});
