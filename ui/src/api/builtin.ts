// The ready-made request collections, one per supported controller API. Data
// files, typed here; the cloud's Network folder is the self-hosted collection
// under the connector prefix, built once rather than stored twice.
import aci from './builtin/aci.json';
import apstra from './builtin/apstra.json';
import aruba from './builtin/aruba.json';
import fortianalyzer from './builtin/fortianalyzer.json';
import fortimanager from './builtin/fortimanager.json';
import meraki from './builtin/meraki.json';
import netbox from './builtin/netbox.json';
import sdwan from './builtin/sdwan.json';
import unifiCloudStored from './builtin/unifi-cloud.json';
import unifiNetworkData from './builtin/unifi-network.json';
import type { ApiCollection, ApiFolder } from './collections';

export const CONNECTOR_NETWORK_PREFIX = '/v1/connector/consoles/{{consoleId}}/proxy/network/integration/v1/';

const asCollection = (c: unknown) => c as ApiCollection;

export const unifiNetwork = asCollection(unifiNetworkData);

const cloudId = (id: string) => id.replace(/^net-local-/, 'net-cloud-');

function viaConnector(folder: ApiFolder): ApiFolder {
  return {
    id: cloudId(folder.id),
    name: folder.name,
    requests: folder.requests.map((r) => ({ ...r, id: cloudId(r.id), path: CONNECTOR_NETWORK_PREFIX + r.path })),
    folders: folder.folders.map(viaConnector),
  };
}

function buildUnifiCloud(): ApiCollection {
  const stored = asCollection(unifiCloudStored);
  const [siteManager, ...rest] = stored.root.folders;
  const network: ApiFolder = { ...viaConnector(unifiNetwork.root), name: 'Network (via connector)' };
  return { ...stored, root: { ...stored.root, folders: [siteManager, network, ...rest] } };
}

export const unifiCloud = buildUnifiCloud();

export const BUILTIN_COLLECTIONS: ApiCollection[] = [
  unifiCloud,
  unifiNetwork,
  ...[meraki, apstra, aruba, aci, sdwan, fortimanager, fortianalyzer, netbox].map(asCollection),
];

const byId = new Map(BUILTIN_COLLECTIONS.map((c) => [c.id, c]));
const OWN_COLLECTION = ['meraki', 'apstra', 'aruba', 'aci', 'sdwan', 'fortimanager', 'fortianalyzer', 'netbox'];

export function builtinCollectionFor(vendor: string | undefined, kind: string | undefined): ApiCollection | null {
  if (vendor === 'unifi') return kind === 'site_manager' ? unifiCloud : unifiNetwork;
  if (vendor && OWN_COLLECTION.includes(vendor)) return byId.get(vendor) ?? null;
  return null;
}
