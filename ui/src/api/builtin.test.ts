import { describe, expect, it } from 'vitest';
import { BUILTIN_COLLECTIONS, builtinCollectionFor, unifiCloud, unifiNetwork } from './builtin';
import { endpointList, requestsOf, type ApiCollection, type ApiFolder } from './collections';
import { doublePlaceholders, isAuthHeaderName, isSecretVariableName, isWriteMethod } from './variables';

const byId = (id: string) => BUILTIN_COLLECTIONS.find((c) => c.id === id)!;
const all = (c: ApiCollection) => [...requestsOf(c.root)];
const jsonRpc = new Set(['fortimanager', 'fortianalyzer']);

// id, name, vendor, root name, requests, writes, absolute paths
const SUMMARY: Array<[string, string, string, string, number, number, boolean]> = [
  ['unifi-cloud', 'UniFi (cloud)', 'unifi', 'UniFi', 155, 68, true],
  ['unifi-network', 'UniFi Network (self-hosted)', 'unifi', 'UniFi Network', 73, 32, false],
  ['meraki', 'Meraki Dashboard', 'meraki', 'Meraki', 167, 8, false],
  ['apstra', 'Juniper Apstra', 'apstra', 'Apstra', 132, 38, true],
  ['aruba', 'HPE Aruba Networking Central (Classic)', 'aruba', 'HPE Aruba Networking Central (Classic)', 137, 31, true],
  ['aci', 'Cisco ACI (APIC)', 'aci', 'Cisco ACI', 33, 12, true],
  ['sdwan', 'Cisco Catalyst SD-WAN (vManage)', 'sdwan', 'Cisco Catalyst SD-WAN', 32, 8, true],
  ['fortimanager', 'FortiManager', 'fortimanager', 'FortiManager', 59, 29, true],
  ['fortianalyzer', 'FortiAnalyzer', 'fortianalyzer', 'FortiAnalyzer', 16, 4, true],
  ['netbox', 'NetBox', 'netbox', 'NetBox', 31, 0, false],
];

// Top-level folder names and counts (unifi-cloud: top folders hold sub-folders).
const FOLDERS: Record<string, Array<[string, number]>> = {
  'unifi-network': [
    ['Application Info', 1], ['Sites', 1], ['UniFi Devices', 8], ['Clients', 3], ['Networks', 6],
    ['WiFi Broadcasts', 5], ['Hotspot', 5], ['Firewall', 13], ['Access Control (ACL Rules)', 7],
    ['Switching', 6], ['DNS Policies', 5], ['Traffic Matching Lists', 5], ['Supporting Resources', 8],
  ],
  'unifi-cloud': [['Site Manager', 9], ['Network (via connector)', 73], ['Protect (via connector)', 73]],
  meraki: [
    ['Organization', 10], ['Network', 7], ['Devices', 10], ['Clients', 14], ['Switch (MS)', 26],
    ['Wireless & captive portal (MR)', 61], ['Appliance & SD-WAN (MX)', 31], ['Common changes (writes)', 8],
  ],
  apstra: [
    ['Log in first', 1], ['Blueprints & fabric', 13], ['Systems & devices', 32], ['Interfaces & cabling', 9],
    ['Anomalies & health', 28], ['Config & deployment', 16], ['Tasks & jobs', 4], ['Resources & addressing', 29],
  ],
  aruba: [
    ['Log in first', 4], ['Sites, networks & WLANs', 14], ['Clients', 10], ['Access points & RF', 8],
    ['Switches', 26], ['Gateways, WAN & tunnels', 23], ['Applications & traffic (AppRF)', 5],
    ['Rogues & WIDS (RAPIDS)', 8], ['Alerts & events', 6], ['Firmware', 11], ['Groups & configuration', 9],
    ['Templates', 6], ['Guest access', 7],
  ],
  aci: [
    ['Log in first', 3], ['Fabric & nodes', 7], ['Interfaces', 1], ['Tenants', 5], ['VRFs & bridge domains', 8],
    ['Application profiles & EPGs', 9],
  ],
  sdwan: [
    ['Log in first', 2], ['Devices', 7], ['Interfaces', 2], ['Control & BFD', 5], ['OMP & routing', 4],
    ['Alarms', 2], ['Templates & policy', 10],
  ],
  fortimanager: [
    ['Log in first', 1], ['System & ADOMs', 6], ['Managed devices & groups', 11], ['Policy packages & hit counts', 6],
    ['Firewall objects', 9], ['SD-WAN & interfaces', 10], ['Meta fields', 4], ['IPSec VPN', 6], ['Scripts & tasks', 6],
  ],
  fortianalyzer: [['Log in first', 1], ['System', 3], ['ADOMs & devices', 5], ['Reports & logs', 7]],
  netbox: [['Start here', 1], ['Circuits', 6], ['Devices (DCIM)', 12], ['Sites (DCIM)', 4], ['IPAM', 8]],
};

// collection, header, template, how many later requests carry it
const TOKEN_TEMPLATES: Array<[string, string, string, number]> = [
  ['apstra', 'AuthToken', '{{apstraToken}}', 131],
  ['aruba', 'Authorization', 'Bearer {{arubaToken}}', 133],
  ['aci', 'Cookie', 'APIC-cookie={{apicToken}}', 30],
  ['sdwan', 'Cookie', 'JSESSIONID={{jsessionid}}', 30],
];

function folderCount(f: ApiFolder): number {
  return [...requestsOf(f)].length;
}

describe.each(SUMMARY)('built-in %s', (id, name, vendor, rootName, requests, writes, absolute) => {
  const c = byId(id);
  const reqs = all(c);

  it('matches its summary', () => {
    expect([c.name, c.vendor, c.root.name, c.variables]).toEqual([name, vendor, rootName, []]);
    expect(reqs).toHaveLength(requests);
    expect(reqs.filter((r) => r.destructive)).toHaveLength(writes);
    expect(c.root.folders.map((f) => [f.name, folderCount(f)])).toEqual(FOLDERS[id]);
    expect(c.root.requests).toEqual([]);
  });

  it('has unique ids, well-formed paths and the right write flag', () => {
    const ids = [c.id, c.root.id, ...reqs.map((r) => r.id)];
    const folderIds = (f: ApiFolder): string[] => [f.id, ...f.folders.flatMap(folderIds)];
    ids.push(...c.root.folders.flatMap(folderIds));
    expect(new Set(ids).size).toBe(ids.length);
    for (const r of reqs) {
      expect(r.path.startsWith('/')).toBe(absolute);
      // only double-brace placeholders, and none that names a credential
      expect(r.path.replace(/\{\{[A-Za-z0-9_]+\}\}/g, '')).not.toMatch(/[{}]/);
      for (const n of doublePlaceholders(r.path)) expect(isSecretVariableName(n)).toBe(false);
      if (jsonRpc.has(id)) {
        expect([r.method, r.path]).toEqual(['POST', '/jsonrpc']);
        expect(r.destructive).toBe(JSON.parse(r.body!).method !== 'get');
      } else {
        expect(r.destructive).toBe(isWriteMethod(r.method));
      }
      if (r.body !== null && r.body.trim().startsWith('{')) expect(() => JSON.parse(r.body!)).not.toThrow();
    }
  });

  if (['unifi', 'meraki', 'netbox'].includes(vendor)) {
    it('carries no auth header of its own', () => {
      for (const r of reqs) expect(r.headers.filter((h) => isAuthHeaderName(h.key) || /token|cookie/i.test(h.key))).toEqual([]);
    });
  }
});

describe('login flows', () => {
  it.each(TOKEN_TEMPLATES)('%s sends %s %s on all %i later requests', (id, header, template, later) => {
    const c = byId(id);
    const [login, ...rest] = c.root.folders;
    expect(login.name).toBe('Log in first');
    const carrying = rest.flatMap((f) => [...requestsOf(f)]).filter((r) =>
      r.headers.some((h) => h.key === header && h.value === template),
    );
    expect(carrying).toHaveLength(later);
    expect(rest.reduce((n, f) => n + folderCount(f), 0)).toBe(later);
  });

  it.each([
    ['fortimanager', 58],
    ['fortianalyzer', 15],
  ])('%s carries the session in all %i later bodies', (id, later) => {
    const [login, ...others] = all(byId(id));
    expect(JSON.parse(login.body!)).toEqual({
      id: 1,
      method: 'exec',
      params: [{ data: { user: '{{username}}', passwd: '{{password}}' }, url: '/sys/login/user' }],
    });
    expect(login.capture).toEqual([{ from: 'body', key: 'session', into: 'fmg_session' }]);
    expect(others.filter((r) => JSON.parse(r.body!).session === '{{fmg_session}}')).toHaveLength(later);
  });

  it.each([
    ['apstra', 'Log in', { from: 'body', key: 'token', into: 'apstraToken' }],
    ['aci', 'Log in (obtain APIC token)', { from: 'body', key: 'imdata.0.aaaLogin.attributes.token', into: 'apicToken' }],
    ['sdwan', 'Log in (security check)', { from: 'cookie', key: 'JSESSIONID', into: 'jsessionid' }],
    ['aruba', 'Step 3 - Acquire the Access Token', { from: 'body', key: 'access_token', into: 'arubaToken' }],
  ])('%s "%s" captures its token', (id, name, rule) => {
    const r = all(byId(id)).find((x) => x.name === name)!;
    expect(r.capture).toEqual([rule]);
  });

  it('sends the XSRF token on the SD-WAN writes outside the login folder', () => {
    const writes = byId('sdwan').root.folders.slice(1).flatMap((f) => [...requestsOf(f)]).filter((r) => r.destructive);
    expect(writes).toHaveLength(7);
    for (const w of writes) expect(w.headers.map((h) => h.key)).toEqual(['Cookie', 'X-XSRF-TOKEN', 'Content-Type']);
  });
});

describe('builtinCollectionFor', () => {
  it.each([
    ['unifi', 'site_manager', 'unifi-cloud'],
    ['unifi', 'network_local', 'unifi-network'],
    ['unifi', 'connector_proxy', 'unifi-network'],
    ['unifi', 'generic', 'unifi-network'],
    ['meraki', 'generic', 'meraki'],
    ['fortianalyzer', 'generic', 'fortianalyzer'],
    ['netbox', 'generic', 'netbox'],
    ['generic', 'generic', null],
    ['cisco', 'generic', null],
  ])('%s / %s → %s', (vendor, kind, id) => {
    expect(builtinCollectionFor(vendor, kind)?.id ?? null).toBe(id);
  });

  it('derives the cloud Network folder from the self-hosted one', () => {
    const net = unifiCloud.root.folders[1];
    const local = [...requestsOf(unifiNetwork.root)];
    const cloud = [...requestsOf(net)];
    expect(net.id).toBe('net-cloud-root');
    expect(cloud.map((r) => r.path)).toEqual(
      local.map((r) => `/v1/connector/consoles/{{consoleId}}/proxy/network/integration/v1/${r.path}`),
    );
    expect(cloud.map((r) => r.id)).toEqual(local.map((r) => r.id.replace('net-local-', 'net-cloud-')));
  });

  it('registers each distinct cloud GET path once, Site Manager first', () => {
    const list = endpointList([unifiCloud]);
    expect(list[0]).toEqual(['List hosts (consoles)', '/v1/hosts']);
    expect(new Set(list.map(([, p]) => p)).size).toBe(list.length);
    const gets = new Set(all(unifiCloud).filter((r) => r.method === 'GET').map((r) => r.path));
    expect(list).toHaveLength(gets.size);
    expect(endpointList([byId('netbox')])).toHaveLength(31);
  });
});
