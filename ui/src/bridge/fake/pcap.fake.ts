// The fake core's captures: files open into made-up packets, live captures record
// until stopped, and the view filter knows just enough to refuse a dangling operator.
import { fixtureCaptureFiles, fixtureCaptureInterfaces, fixtureCapturesDir, type FakeCaptureShape, type FakeReply } from './fixtures';

const FAKE_PROTOCOLS = ['tcp', 'dns', 'tls', 'udp', 'arp'];

interface FakeOpenCapture {
  id: string;
  name: string;
  shape: FakeCaptureShape;
}

function fakePacket(shape: FakeCaptureShape, n: number) {
  const ms = String(n % 1000).padStart(3, '0');
  const sec = String(9 + Math.floor(n / 1000)).padStart(2, '0');
  return {
    number: n,
    ts_us: 1_797_095_109_042_000 + n * 1000,
    time: `2026-12-12 17:05:${sec}.${ms}`,
    src: `10.0.0.${(n % 250) + 1}`,
    dst: '10.0.1.1',
    protocol: FAKE_PROTOCOLS[(n - 1) % FAKE_PROTOCOLS.length],
    length: shape.frameBytes ?? 60 + (n % 40),
    info: shape.info ?? `Packet ${n}`,
    analysis: n % 50 === 0 ? 1 : 0,
  };
}

// The core's compiler message for the two faults tests type.
export function fakeFilterError(expr: string): string | null {
  const t = expr.trim();
  if (t === '') return null;
  if (/(==|!=|<=|>=|<|>|\band|\bor|\bnot|\()$/.test(t)) {
    return `expected a value here, found the end of the filter (at character ${t.length + 1})`;
  }
  const bad = /[^\w.\s=!<>()/:"-]/.exec(t);
  return bad ? `unexpected character \`${bad[0]}\` (at character ${bad.index + 1})` : null;
}

export class FakePcap {
  files: Record<string, FakeCaptureShape> = { ...fixtureCaptureFiles };
  open = new Map<string, FakeOpenCapture>();
  live = new Set<string>();
  private seq = 0;

  private summary(c: FakeOpenCapture) {
    const packets = Array.from({ length: c.shape.packets }, (_, i) => fakePacket(c.shape, i + 1));
    return {
      capture_id: c.id,
      name: c.name,
      packets: c.shape.packets,
      bytes: packets.reduce((sum, p) => sum + p.length, 0),
      findings: c.shape.findings?.length ?? 0,
      index_truncated: c.shape.indexTruncated ?? false,
      live: false,
    };
  }

  private add(name: string, shape: FakeCaptureShape): FakeReply {
    const c = { id: `cap-${++this.seq}`, name, shape };
    this.open.set(c.id, c);
    return { ok: this.summary(c) };
  }

  answer(cmd: string, args: Record<string, unknown>): FakeReply {
    const c = this.open.get(String(args.captureId));
    const n = Number(args.number);
    switch (cmd) {
      case 'pcap_open_file': {
        const path = String(args.path);
        const shape = this.files[path];
        if (!shape) return { err: `${path}: No such file or directory` };
        return this.add(path.slice(path.lastIndexOf('/') + 1), shape);
      }
      case 'pcap_list_open':
        return { ok: [...this.open.values()].map((o) => this.summary(o)) };
      case 'pcap_close':
        this.open.delete(String(args.captureId));
        return { ok: null };
      case 'pcap_validate_filter': {
        const error = fakeFilterError(String(args.expr));
        return error ? { err: error } : { ok: null };
      }
      case 'pcap_list_interfaces':
        return { ok: fixtureCaptureInterfaces };
      case 'pcap_captures_dir':
        return { ok: fixtureCapturesDir };
      case 'pcap_open_captures_dir':
        return { ok: null };
      case 'pcap_filter_fields':
        return { ok: [] };
      case 'pcap_capture_start': {
        const id = `live-${++this.seq}`;
        this.live.add(id);
        return { ok: id };
      }
      case 'pcap_capture_stop': {
        const id = String(args.captureId);
        if (!this.live.delete(id)) return { err: `no capture is recording with id ${id}` };
        return this.add(`capture-${id}.pcap`, { packets: 12 });
      }
    }
    if (!c) return { err: `no open capture with id ${String(args.captureId)}` };
    switch (cmd) {
      case 'pcap_rows': {
        const filter = args.filter === null ? '' : String(args.filter).trim();
        const error = fakeFilterError(filter);
        if (error) return { err: error };
        const all = Array.from({ length: c.shape.packets }, (_, i) => fakePacket(c.shape, i + 1));
        const matched = FAKE_PROTOCOLS.includes(filter) ? all.filter((p) => p.protocol === filter) : all;
        const offset = Number(args.offset);
        return { ok: { rows: matched.slice(offset, offset + Number(args.limit)), total_matched: matched.length, offset } };
      }
      case 'pcap_packet_detail': {
        const p = fakePacket(c.shape, n);
        return {
          ok: [
            { protocol: 'eth', label: 'Ethernet II', fields: [{ name: 'eth.type', label: 'Type', value: '0x0800' }] },
            {
              protocol: 'ip',
              label: 'Internet Protocol Version 4',
              fields: [
                { name: 'ip.src', label: 'Source', value: p.src },
                { name: 'ip.dst', label: 'Destination', value: p.dst },
              ],
            },
            { protocol: p.protocol, label: p.protocol.toUpperCase(), fields: [{ name: `${p.protocol}.info`, label: 'Info', value: p.info }] },
          ],
        };
      }
      case 'pcap_packet_bytes': {
        const length = fakePacket(c.shape, n).length;
        return { ok: Array.from({ length }, (_, i) => (0x30 + n + i) & 0xff) };
      }
      case 'pcap_findings':
        return { ok: c.shape.findings ?? [] };
      case 'pcap_overview':
        return { ok: `Capture ${c.name}\n  ${c.shape.packets} packets` };
      case 'pcap_conversations':
        return {
          ok: [
            { flow_id: 1, endpoints: '10.0.0.2:51514 ↔ 10.0.1.1:443', protocol: 'tcp', packets: 1200, bytes: 2_345_678, rtt_p50_us: 12_345, retransmit_pct: 0.25 },
            { flow_id: 2, endpoints: '10.0.0.3:5353 ↔ 10.0.1.1:53', protocol: 'udp', packets: 2, bytes: 180, rtt_p50_us: null, retransmit_pct: 0 },
          ],
        };
      case 'pcap_protocol_tree':
        return { ok: [['tcp', 400, 40_000], ['dns', 250, 25_000]] };
      default:
        return { err: `Command ${cmd} not found` };
    }
  }
}
