import { describe, expect, it } from 'vitest';
import { cableLabel, connectArgs, DEFAULT_FORM } from './cables';
import type { SerialPortInfo } from '../ipc/types';

const usb = (u: Partial<NonNullable<SerialPortInfo['usb']>>): SerialPortInfo => ({
  port_path: '/dev/ttyUSB0',
  usb: { vid: 0x0403, pid: 0x6001, ...u },
});

describe('cableLabel', () => {
  it.each<[string, SerialPortInfo, string]>([
    ['both names, no serial', usb({ manufacturer: 'FTDI', product: 'FT232R USB UART' }), 'FTDI FT232R USB UART'],
    ['both names and serial', usb({ manufacturer: 'FTDI', product: 'FT232R', serial_number: 'A50285BI' }), 'FTDI FT232R (A50285BI)'],
    ['product alone', usb({ product: 'PL2303', manufacturer: null }), 'PL2303'],
    ['manufacturer alone', usb({ manufacturer: 'Prolific' }), 'Prolific'],
    ['only a serial number', usb({ serial_number: '0001' }), 'USB serial (0001)'],
    ['nothing known', usb({}), 'USB serial'],
    ['empty texts count as unknown', usb({ manufacturer: '', product: '', serial_number: '' }), 'USB serial'],
    ['no USB details', { port_path: '/dev/ttyS0' }, '/dev/ttyS0'],
    ['USB details null', { port_path: '/dev/ttyS1', usb: null }, '/dev/ttyS1'],
  ])('%s', (_, port, label) => {
    expect(cableLabel(port)).toBe(label);
  });
});

describe('connectArgs', () => {
  it('sends the defaults with the port path', () => {
    expect(connectArgs('/dev/ttyUSB0', DEFAULT_FORM)).toEqual({
      port_path: '/dev/ttyUSB0',
      baud: 9600,
      vendor: 'junos',
      data_bits: 'eight',
      parity: 'none',
      stop_bits: 'one',
      flow_control: 'none',
    });
  });

  it.each<[string, string | number]>([
    ['250000', 250000],
    [' 115200 ', 115200],
    ['300', 300],
    ['4000000', 4000000],
    ['299', 'Baud must be between 300 and 4000000'],
    ['4000001', 'Baud must be between 300 and 4000000'],
    ['', 'Baud must be a whole number'],
    ['9600.5', 'Baud must be a whole number'],
    ['1e5', 'Baud must be a whole number'],
    ['-9600', 'Baud must be a whole number'],
  ])('baud typed as %j', (typed, want) => {
    const got = connectArgs('/dev/ttyUSB0', { ...DEFAULT_FORM, baud: typed });
    expect('error' in got ? got.error : got.baud).toBe(want);
  });
});
