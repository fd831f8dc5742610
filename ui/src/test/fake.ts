import type { FakeCore } from '../bridge/fake/transport.fake';
import '../bridge/fake/transport.fake';

// The fake core behind the bridge in unit tests (the same one the browser tests use).
export function fakeCore(): FakeCore {
  return window.__corvaneFake!;
}
