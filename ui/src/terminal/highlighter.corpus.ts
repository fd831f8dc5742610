// Device output as terminals receive it, for the highlighter's tests and its
// benchmark: each sample is a few screens of one kind of output.

const iosInterface = (i: number) =>
  [
    `GigabitEthernet1/0/${i} is ${i % 7 === 0 ? 'administratively down' : 'up'}, line protocol is ${i % 5 === 0 ? 'down' : 'up'} (${i % 5 === 0 ? 'notconnect' : 'connected'})`,
    `  Hardware is Gigabit Ethernet, address is 00${(i % 256).toString(16).padStart(2, '0')}.4a1f.9c0${i % 10} (bia 0011.4a1f.9c0${i % 10})`,
    `  Description: uplink to access switch ${String(i).padStart(4, '0')}`,
    `  Internet address is 10.${i % 256}.${(i * 7) % 256}.1/24`,
    '  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec,',
    '     reliability 255/255, txload 1/255, rxload 1/255',
    '  Encapsulation ARPA, loopback not set',
    '  Full-duplex, 1000Mb/s, media type is 10/100/1000BaseTX',
    '  Last input 00:00:01, output 00:00:00, output hang never',
    '  Input queue: 0/375/0/0 (size/max/drops/flushes); Total output drops: 0',
    `  5 minute input rate ${i * 1000} bits/sec, ${i} packets/sec`,
    `     ${i * 12345} packets input, ${i * 9876543} bytes, 0 no buffer`,
    `     ${i % 3} input errors, ${i % 4 === 0 ? 12 : 0} CRC, 0 frame, 0 overrun, 0 ignored`,
    '     0 watchdog, 0 multicast, 0 pause input',
    `     ${i * 4321} packets output, ${i * 765432} bytes, 0 underruns`,
    `     ${i % 2} output errors, 0 collisions, 1 interface resets`,
    '     0 babbles, 0 late collision, 0 deferred',
    '     0 lost carrier, 0 no carrier, 0 pause output',
  ].join('\r\n') + '\r\n';

const junosBgp = (i: number) =>
  `192.0.2.${i % 256}        ${64500 + i}     ${i * 13}     ${i * 11}       0       ${i % 3}    ${i % 24}:${String(i % 60).padStart(2, '0')}:13 ` +
  (i % 6 === 0 ? 'Idle' : i % 6 === 1 ? 'Active' : i % 6 === 2 ? 'Connect' : `Establ\r\n  inet.0: ${i}/${i * 2}/${i}/0`) +
  '\r\n';

const syslog = (i: number) =>
  [
    `*Mar  1 00:0${i % 10}:12.345: %LINK-3-UPDOWN: Interface GigabitEthernet0/${i % 48}, changed state to ${i % 2 ? 'up' : 'down'}`,
    `*Mar  1 00:0${i % 10}:13.001: %SYS-5-CONFIG_I: Configured from console by admin on vty0 (10.0.0.${i % 250})`,
    `*Mar  1 00:0${i % 10}:14.500: %PM-4-ERR_DISABLE: bpduguard error detected on Gi0/${i % 48}, putting Gi0/${i % 48} in err-disable state`,
    `Gi0/${i % 48}    access-${i}    err-disabled ${i % 4094}  auto   auto 10/100/1000BaseTX`,
    `*Mar  1 00:0${i % 10}:15.000: %SYS-2-MALLOCFAIL: Memory allocation of ${i * 64} bytes failed`,
    `Dec 15 21:0${i % 10}:00 core-sw${i % 9} kernel: [${i}.000] eth${i % 4}: WARNING: link flap; FATAL: none; notice: vlan ${i % 4094} learning`,
    `Dec 15 21:0${i % 10}:01 fw${i % 3} sshd[${1000 + i}]: Failed password for admin from 2001:db8::${(i % 65535).toString(16)} port 22 ssh2`,
    `%OSPF-5-ADJCHG: Process 1, Nbr 10.255.0.${i % 250} on Vlan${i % 4000} from LOADING to FULL, Loading Done; neighbor ${i % 2 ? 'EXSTART' : '2-WAY'}`,
    `Neighbor fe80::${(i % 4096).toString(16)}:1 ESTABLISHED; ARP aa:bb:cc:${(i % 256).toString(16).padStart(2, '0')}:ee:ff Major alarm cleared, Minor alarm set; commit complete`,
  ].join('\r\n') + '\r\n';

// The same words coloured by the device itself and split by cursor moves.
const ansi = (i: number) =>
  `\x1b[1;32mrouter${i}\x1b[0m# show ip int brief\r\n` +
  `Vlan${i}   10.1.${i % 256}.1   YES NVRAM  \x1b[32mup\x1b[0m   \x1b[31mdown\x1b[0m\r\n` +
  `\x1b[2K\x1b[1G Te1/1/${i % 8} unassigned YES unset administratively\x1b[0m down   down\r\n` +
  `\x1b[7m --More-- \x1b[0m\x1b[8D        \x1b[8D CRC errors: ${i % 3}  input errors ${i % 2}\r\n`;

const seqLines = (from: number, to: number) => {
  const out: string[] = [];
  for (let i = from; i <= to; i++) out.push(String(i));
  return out.join('\n') + '\n';
};

export const HIGHLIGHT_SAMPLES: Record<string, string> = {
  'IOS show interfaces': Array.from({ length: 24 }, (_, i) => iosInterface(i + 1)).join(''),
  'Junos show bgp summary':
    'Groups: 2 Peers: 60 Down peers: 3\r\nPeer                     AS      InPkt     OutPkt    OutQ   Flaps Last Up/Dwn State|#Active/Received/Accepted/Damped...\r\n' +
    Array.from({ length: 60 }, (_, i) => junosBgp(i)).join(''),
  syslog: Array.from({ length: 20 }, (_, i) => syslog(i)).join(''),
  'ANSI-coloured': Array.from({ length: 30 }, (_, i) => ansi(i)).join(''),
  'seq output': seqLines(1, 3000),
  'unusual text': 'İstanbul VLAN 5 İ ERR\nKelvin \u212a ſ ERROR 0 input errors\n\ttab\tup\tDOWN\t\n\n\r\n::1 1.2.3.4.5 999.1.1.1\n',
};

// About `bytes` of mixed output, the samples one after another.
export function mixedDeviceOutput(bytes: number): string {
  const samples = Object.entries(HIGHLIGHT_SAMPLES)
    .filter(([name]) => name !== 'seq output')
    .map(([, text]) => text);
  const out: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const s = samples[i % samples.length];
    out.push(s);
    size += s.length;
  }
  return out.join('');
}

// `seq 1 N` output of about `bytes`.
export function seqOutput(bytes: number): string {
  const out: string[] = [];
  let size = 0;
  for (let i = 1; size < bytes; i += 10000) {
    const s = seqLines(i, i + 9999);
    out.push(s);
    size += s.length;
  }
  return out.join('');
}
