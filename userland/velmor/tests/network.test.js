'use strict';
// The network model over a recorded bus: device naming and types, WAN
// lookup, encryption texts and the cascade of deleting an interface.
const test = require('node:test');
const assert = require('node:assert');
const { makeContext } = require('./harness');
const { makeBus } = require('./mockbus');

const plain = (x) => JSON.parse(JSON.stringify(x));

const CONFIG = {
  network: {
    lan: { '.type': 'interface', '.name': 'lan', '.index': 0, proto: 'static', type: 'bridge', device: 'eth0' },
    wan: { '.type': 'interface', '.name': 'wan', '.index': 1, proto: 'dhcp', device: 'eth1:1' },
    tun: { '.type': 'interface', '.name': 'tun', '.index': 2, proto: '6in4' },
    wl: { '.type': 'interface', '.name': 'wl', '.index': 3, proto: 'none' },
    empty: { '.type': 'interface', '.name': 'empty', '.index': 4, proto: 'none', device: '  ' },
    r1: { '.type': 'route', '.name': 'r1', '.index': 5, interface: 'wan', target: '10.0.0.0' },
    r2: { '.type': 'route', '.name': 'r2', '.index': 6, interface: 'lan', target: '10.1.0.0' },
    ru: { '.type': 'rule', '.name': 'ru', '.index': 7, in: 'wan', lookup: '100' },
    v1: { '.type': 'device', '.name': 'v1', '.index': 8, type: '8021q', name: 'vl0' },
  },
  wireless: {
    radio0: { '.type': 'wifi-device', '.name': 'radio0', '.index': 0 },
    i1: { '.type': 'wifi-iface', '.name': 'i1', '.index': 1, device: 'radio0', network: 'lan', ssid: 'a' },
    i2: { '.type': 'wifi-iface', '.name': 'i2', '.index': 2, device: 'radio0', network: 'wl wan', ssid: 'b' },
  },
  dhcp: {
    dwan: { '.type': 'dhcp', '.name': 'dwan', '.index': 0, interface: 'wan' },
    dlan: { '.type': 'dhcp', '.name': 'dlan', '.index': 1, interface: 'lan' },
  },
  firewall: {
    z: { '.type': 'zone', '.name': 'z', '.index': 0, name: 'wan', network: ['wan', 'wl'] },
  },
  velmor: {
    s1: { '.type': 'ifstate', '.name': 's1', '.index': 0, interface: 'wan' },
  },
};

async function setup(extra = {}) {
  const bus = makeBus(CONFIG, {
    'network.interface': {
      dump: () => [0, { interface: [
        { interface: 'wan', up: true, proto: 'dhcp', device: 'eth1', l3_device: 'eth1', metric: 10,
          route: [{ target: '0.0.0.0', mask: 0, nexthop: '10.0.2.2' }], 'ipv4-address': [{ address: '10.0.2.15', mask: 24 }] },
        { interface: 'lan', up: true, proto: 'static', device: 'br-lan', route: [{ target: '0.0.0.0', mask: 0, nexthop: '1.1.1.1' }], metric: 0 },
        { interface: 'dyn', up: true, proto: 'dhcp', dynamic: true, route: [{ target: '0.0.0.0', mask: 0, nexthop: '1.1.1.2', table: 5 }] },
      ] }],
    },
    'velmor-rpc': {
      getNetworkDevices: () => [0, {
        eth0: { name: 'eth0', devtype: 'ethernet', up: true, flags: { multicast: true } },
        eth1: { name: 'eth1', up: false, flags: { multicast: true }, ipaddrs: [{ address: '10.0.2.15', netmask: '24' }] },
        'br-lan': { name: 'br-lan', devtype: 'bridge', bridge: true, ports: ['eth0'] },
        'wan.5': { name: 'wan.5' },
        lo: { name: 'lo' }, ifb0: { name: 'ifb0' }, 'sw0p1': { name: 'sw0p1', devtype: 'dsa', parent: 'sw0' }, sw0: { name: 'sw0' },
        'pppoe-wan': { name: 'pppoe-wan' },
      }],
      getWirelessDevices: () => [0, {}],
      getBoardJSON: () => [0, {}],
      getHostHints: () => [0, {}],
    },
    network: { get_proto_handlers: () => [0, { static: {}, dhcp: {}, none: {}, '6in4': { no_device: true } }] },
    file: { list: () => [0, { entries: [] }] },
    ...extra,
  });
  const env = makeContext(bus.handler);
  const network = await env.L.require('network');
  const vek = await env.L.require('vek');
  return { bus, network, vek, ...env };
}

test('device names: bridges, tunnels, wireless ids, ":" suffixes', async () => {
  const { network, L } = await setup();
  network.registerProtocol('6in4', { isVirtual() { return true; } });
  const nets = await network.getNetworks();
  const byName = Object.fromEntries(nets.map((n) => [n.getName(), n]));
  // configured interfaces plus the dump's own, in natural order
  assert.deepStrictEqual(plain(nets.map((n) => n.getName())), ['dyn', 'empty', 'lan', 'tun', 'wan', 'wl']);
  assert.strictEqual(byName.lan.getDevice().getName(), 'br-lan');
  assert.strictEqual(byName.tun.getDevice().getName(), '6in4-tun');
  assert.strictEqual(byName.wan.getDevice().getName(), 'eth1');
  assert.strictEqual(byName.wl.getDevice().getName(), 'radio0.network2');
  assert.strictEqual(byName.empty.isEmpty(), true);
  assert.strictEqual(byName.wl.isEmpty(), false);
  assert.strictEqual(byName.lan.getI18n(), 'Static address');
  assert.strictEqual((await network.getWifiNetwork('radio0.network2')).getName(), 'i2');
});

test('device types, first rule that holds; ignored names', async () => {
  const { network } = await setup();
  network.registerPatternVirtual(/^pppoe-.+$/);
  await network.flushCache();
  const type = async (n) => (await network.getDevice(n)) ? (await network.getDevice(n)).getType() : null;
  assert.strictEqual(await type('br-lan'), 'bridge');
  assert.strictEqual(await type('eth0'), 'ethernet');
  assert.strictEqual(await type('wan.5'), 'vlan');
  assert.strictEqual(await type('sw0p1'), 'switch');
  assert.strictEqual(await type('sw0'), 'switch');
  assert.strictEqual(await type('pppoe-wan'), 'tunnel');
  assert.strictEqual(await type('lo'), null);
  assert.strictEqual(await type('ifb0'), null);
  assert.strictEqual(network.isIgnoredDevice('mon.wlan0'), true);
  assert.strictEqual(network.isIgnoredDevice('eth0'), false);
  const devs = await network.getDevices();
  const names = plain(devs.map((d) => d.getName()));
  assert.ok(names.indexOf('radio0.network1') > names.indexOf('eth1'), 'wifi after the others: ' + names);
  assert.strictEqual(devs.find((d) => d.getName() == 'br-lan').getTypeI18n(), 'Bridge');
  // up as the device list gives it, beside (not inside) the flags
  assert.deepStrictEqual([await network.getDevice('eth0'), await network.getDevice('eth1')].map((d) => d.isUp()),
    [true, false]);
});

test('WAN lookup: default routes of the main table, by metric', async () => {
  const { network } = await setup();
  assert.deepStrictEqual(plain((await network.getWANNetworks()).map((n) => n.getName())), ['lan', 'wan']);
  assert.deepStrictEqual(plain(await network.getWAN6Networks()), []);
});

test('encryption texts', async () => {
  const { network } = await setup();
  const f = network.formatWifiEncryption;
  assert.strictEqual(f({ enabled: false }), 'None');
  assert.strictEqual(f({ enabled: true, wep: ['open', 'shared'], ciphers: ['wep-40'] }), 'WEP Open/Shared (WEP-40)');
  assert.strictEqual(f({ enabled: true, wep: ['open'], ciphers: ['wep-104'] }), 'WEP Open System (WEP-104)');
  assert.strictEqual(f({ enabled: true, wep: [] }), 'WEP');
  assert.strictEqual(f({ enabled: true, wpa: [2], authentication: ['psk'], ciphers: ['ccmp'] }), 'WPA2 PSK (CCMP)');
  assert.strictEqual(f({ enabled: true, wpa: [1, 2], authentication: ['psk'], ciphers: ['tkip', 'ccmp'] }), 'mixed WPA/WPA2 PSK (TKIP, CCMP)');
  assert.strictEqual(f({ enabled: true, wpa: [3] }), 'WPA3 NONE (NONE)');
  assert.strictEqual(f({ enabled: true }), 'Unknown');
});

test('addNetwork checks the name; an empty interface is reused', async () => {
  const { network, vek } = await setup();
  assert.strictEqual(await network.addNetwork('bad-name', { proto: 'none' }), undefined);
  assert.strictEqual(await network.addNetwork('wan', { proto: 'none' }), undefined);
  const n = await network.addNetwork('guest', { proto: 'static', ipaddr: '10.9.0.1' });
  assert.strictEqual(n.getName(), 'guest');
  assert.strictEqual(vek.get('network', 'guest', 'ipaddr'), '10.9.0.1');
  const e = await network.addNetwork('empty', { proto: 'dhcp' });
  assert.strictEqual(e.getName(), 'empty');
  assert.strictEqual(vek.get('network', 'empty', 'proto'), 'dhcp');
});

test('deleteNetwork removes everything that refers to the interface', async () => {
  const { network, vek } = await setup();
  assert.strictEqual(await network.deleteNetwork('wan'), true);
  assert.strictEqual(vek.get('network', 'wan'), null);
  assert.strictEqual(vek.get('network', 'r1'), null);
  assert.notStrictEqual(vek.get('network', 'r2'), null);
  assert.strictEqual(vek.get('network', 'ru'), null);
  assert.strictEqual(vek.get('wireless', 'i2', 'network'), 'wl');
  assert.strictEqual(vek.get('wireless', 'i1', 'network'), 'lan');
  assert.strictEqual(vek.get('dhcp', 'dwan'), null);
  assert.notStrictEqual(vek.get('dhcp', 'dlan'), null);
  assert.strictEqual(vek.get('velmor', 's1'), null);
  assert.deepStrictEqual(plain(vek.get('firewall', 'z', 'network')), ['wl']);
  assert.strictEqual(await network.deleteNetwork('nosuch'), false);
  // a wireless network whose list becomes empty loses the option
  await network.deleteNetwork('lan');
  assert.strictEqual(vek.get('wireless', 'i1', 'network'), null);
});

test('renameNetwork points routes, state and wireless lists at the new name', async () => {
  const { network, vek } = await setup();
  assert.strictEqual(await network.renameNetwork('wan', 'lan'), false);
  assert.strictEqual(await network.renameNetwork('wan', 'up link'), false);
  assert.strictEqual(await network.renameNetwork('wan', 'uplink'), true);
  assert.strictEqual(vek.get('network', 'wan'), null);
  assert.strictEqual(vek.get('network', 'uplink', 'device'), 'eth1:1');
  assert.strictEqual(vek.get('network', 'r1', 'interface'), 'uplink');
  assert.strictEqual(vek.get('velmor', 's1', 'interface'), 'uplink');
  assert.strictEqual(vek.get('wireless', 'i2', 'network'), 'wl uplink');
});

test('protocol error texts', async () => {
  const bus = await setup({
    'network.interface': { dump: () => [0, { interface: [{ interface: 'wan', proto: 'dhcp', errors: [{ code: 'NO_DEVICE' }, { code: 'XYZ' }] }] }] },
  });
  const wan = await bus.network.getNetwork('wan');
  assert.deepStrictEqual(plain(wan.getErrors()), ['Network device is not present', 'Unknown error (XYZ)']);
  assert.strictEqual(bus.network.registerErrorCode('XYZ', 'Custom'), true);
  assert.strictEqual(bus.network.registerErrorCode('NO_DEVICE', 'x'), false);
  assert.deepStrictEqual(plain(wan.getErrors()), ['Network device is not present', 'Custom']);
});
