'use strict';
// Datatype expressions against values: verdict and the exact tooltip text.
const test = require('node:test');
const assert = require('node:assert');
const { makeContext, FakeField } = require('./harness');

const OR_PORT = 'Expecting: One of the following: \n - valid port value\n - valid port or port range (port1-port2)';
const DEVNAME = 'Expecting: valid network device name between 1 and 15 characters not containing ":", "/", "%" or spaces';

// [expression, value, valid, message when invalid]
const TABLE = [
  ['integer', '-12', true],
  ['integer', '1.5', false, 'Expecting: valid integer value'],
  ['uinteger', '-1', false, 'Expecting: positive integer value'],
  ['float', '-0.5', true],
  ['ufloat', '-0.5', false, 'Expecting: positive decimal value'],
  ['port', '0', true],
  ['port', '65535', true],
  ['port', '65536', false, 'Expecting: valid port value'],
  ['portrange', '1000-2000', true],
  ['portrange', '2000-1000', false, 'Expecting: valid port or port range (port1-port2)'],
  ['or(port, portrange)', '70000', false, OR_PORT],
  ['or(port, portrange)', '80-90', true],
  ['ip4addr', '1.2.3.4/33', false, 'Expecting: valid IPv4 address or network'],
  ['ip4addr', '1.2.3.4/32', true],
  ['ip4addr', '10.0.0.0/255.0.0.0', true],
  ['ip4addr', '10.0.0.0/255.0.255.0', false, 'Expecting: valid IPv4 address or network'],
  ['ip4addr(1)', '1.2.3.4/24', false, 'Expecting: valid IPv4 address'],
  ['ip4addr', '300.1.1.1', false, 'Expecting: valid IPv4 address or network'],
  ['ip6addr', '::ffff:1.2.3.4', true],
  ['ip6addr', 'fe80::1/64', true],
  ['ip6addr', '1:2:3:4:5:6:7:8:9', false, 'Expecting: valid IPv6 address or prefix'],
  ['ip6addr', '1::2::3', false, 'Expecting: valid IPv6 address or prefix'],
  ['ipaddr', '::1', true],
  ['ipaddr(1)', '192.168.1.1/24', false, 'Expecting: valid IP address'],
  ['ip4prefix', '33', false, 'Expecting: valid IPv4 prefix value (0-32)'],
  ['ip6prefix', '128', true],
  ['cidr4', '10.0.0.0/8', true],
  ['cidr4', '10.0.0.0', false, 'Expecting: valid IPv4 CIDR'],
  ['cidr(1)', '!10.0.0.0/8', true],
  ['ipnet4', '10.0.0.0/255.255.0.0', true],
  ['ipnet4', '10.0.0.0/16', false, 'Expecting: IPv4 network in address/netmask notation'],
  ['iprange4', '10.0.0.9-10.0.0.1', false, 'Expecting: valid IPv4 address range'],
  ['iprange', '10.0.0.1-10.0.0.9', true],
  ['macaddr', '00:11:22:aa:bb:cc', true],
  ['macaddr(1)', '00:11:22:aa:bb:cc', false, 'Expecting: valid multicast MAC address'],
  ['macaddr(1)', '01:00:5e:00:00:01', true],
  ['hostname', 'router_1', true],
  ['hostname', '1.2.3', false, 'Expecting: valid hostname'],
  ['hostname', '-a', false, 'Expecting: valid hostname'],
  ['hostname', 'host-', false, 'Expecting: valid hostname'],
  ['hostname', 'a.example-1.org', true],
  ['hostname(1)', '_sip', false, 'Expecting: valid hostname'],
  ['hostname', 'a'.repeat(254), false, 'Expecting: valid hostname'],
  ['host', '::1', true],
  ['host(1)', '::1', false, 'Expecting: valid hostname or IP address'],
  ['neg(ipaddr)', '!10.0.0.1', true],
  ['neg(ipaddr)', '!x y', false, 'Expecting: Potential negation of: valid IP address or prefix'],
  ['list(neg(hostname))', 'a !b c', true],
  ['list(port)', '22 99999', false, 'Expecting: valid port value'],
  ['netdevname', 'abcdefghijklmno', true],
  ['netdevname', 'abcdefghijklmnop', false, DEVNAME],
  ['netdevname', 'eth0:1', false, DEVNAME],
  ['netdevname', '..', false, 'Expecting: valid network device name, not "." or ".."'],
  ['vekname', 'lan_2', true],
  ['vekname', 'lan-2', false, 'Expecting: valid VEK identifier'],
  ['network', 'wan6', true],
  ['range(1, 10)', '11', false, 'Expecting: value between 1 and 10'],
  ['range(1, 10)', '10', true],
  ['min(5)', '4', false, 'Expecting: value greater or equal to 5'],
  ['max(5)', '6', false, 'Expecting: value smaller or equal to 5'],
  ['length(3)', 'äb', true], // three bytes
  ['rangelength(8, 63)', 'short', false, 'Expecting: value between 8 and 63 characters'],
  ['minlength(2)', 'x', false, 'Expecting: value with at least 2 characters'],
  ['maxlength(2)', 'xyz', false, 'Expecting: value with at most 2 characters'],
  ['and(uinteger, "7")', '7', true],
  ['and(uinteger, "7")', '8', false, 'Expecting: "7"'],
  ['or("auto", port)', 'auto', true],
  ['wpakey', 'x'.repeat(64), false, 'Expecting: valid hexadecimal WPA key'],
  ['wpakey', 'abc', false, 'Expecting: key between 8 and 63 characters'],
  ['wpakey', 'correct horse', true],
  ['wepkey', 's:abcde', true],
  ['wepkey', '123456789g', false, 'Expecting: valid hexadecimal WEP key'],
  ['wepkey', 'abcd', false, 'Expecting: key with either 5 or 13 characters'],
  ['hostport', 'router:80', true],
  ['ip4addrport', '1.2.3.4:99999', false, 'Expecting: valid IPv4 address:port'],
  ['ipaddrport(1)', '[::1]:80', true],
  ['ipaddrport(1)', '::1:80', false, 'Expecting: valid address:port'],
  ['phonedigit', '*31#', true],
  ['phonedigit', '12a', false, 'Expecting: valid phone digit (0-9, "*", "#", "!" or ".")'],
  ['timehhmmss', '23:59:59', true],
  ['timehhmmss', '24:00:00', false, 'Expecting: valid time (HH:MM:SS)'],
  ['dateyyyymmdd', '2014-12-31', false, 'Expecting: valid date (YYYY-MM-DD)'],
  ['dateyyyymmdd', '2015-01-01', true],
  ['dateyyyymmdd', '2016-02-29', true],
  ['dateyyyymmdd', '2100-02-29', false, 'Expecting: valid date (YYYY-MM-DD)'],
  ['dateyyyymmdd', '2400-02-29', true],
  ['dateyyyymmdd', '2015-04-31', false, 'Expecting: valid date (YYYY-MM-DD)'],
  ['hexstring', 'a0b', false, 'Expecting: hexadecimal encoded value'],
  ['hexstring', 'a0b1', true],
  ['ip6hostid', '::1:2', true],
  ['ip6hostid', '1::1', false, 'Expecting: valid IPv6 host id'],
  ['string', '<img src=x onerror=alert(1)>', true],
];

let validation;
test.before(async () => {
  const { L } = makeContext();
  validation = await L.require('validation');
});

// A list widget's items are each checked against the expression, never
// joined into one text.
test('list widgets: every item on its own', () => {
  const cases = [
    ['host(0)', ['0.quenday.pool.ntp.org', '1.quenday.pool.ntp.org'], false, true, null],
    ['host(0)', ['ok.example', 'bad host'], false, false, 'Expecting: valid hostname or IP address'],
    ['port', ['80', '65536'], false, false, 'Expecting: valid port value'],
    ['port', [], false, false, 'Expecting: non-empty value'],
    ['port', [], true, true, null],
  ];
  for (const [expr, items, optional, valid, tooltip] of cases) {
    const field = new FakeField(items);
    assert.strictEqual(validation.create(field, expr, optional).validate(), valid, `${expr} ${items}`);
    assert.strictEqual(field.getAttribute('data-tooltip'), tooltip, `${expr} ${items}`);
  }
  // the extra check sees each item
  const seen = [];
  const field = new FakeField(['a.example', 'b.example']);
  assert.strictEqual(validation.create(field, 'host', false, (v) => { seen.push(v); return v !== 'b.example' || 'taken'; }).validate(), false);
  assert.deepStrictEqual(seen, ['a.example', 'b.example']);
  assert.strictEqual(field.getAttribute('data-tooltip'), 'taken');
});

test('datatype table', () => {
  const failures = [];
  for (const [expr, value, valid, message] of TABLE) {
    const field = new FakeField(value);
    const v = validation.create(field, expr, false);
    const got = v.validate();
    const tooltip = field.getAttribute('data-tooltip');
    if (got !== valid || (!valid && tooltip !== message) || (valid && tooltip !== null))
      failures.push(`${expr} ${JSON.stringify(value)}: got ${got} ${JSON.stringify(tooltip)}`);
    const ev = field.events.at(-1);
    const wantEv = valid ? 'validation-success' : 'validation-failure';
    if (!ev || ev.type !== wantEv)
      failures.push(`${expr} ${JSON.stringify(value)}: event ${ev && ev.type}`);
    if (!valid && (!field.classList.contains('cbi-input-invalid') ||
                   field.getAttribute('data-tooltip-style') !== 'error' || ev.detail.message !== message))
      failures.push(`${expr} ${JSON.stringify(value)}: marks`);
  }
  assert.deepStrictEqual(failures, []);
});

test('empty values: valid only when optional', () => {
  const f1 = new FakeField('');
  assert.strictEqual(validation.create(f1, 'port', false).validate(), false);
  assert.strictEqual(f1.getAttribute('data-tooltip'), 'Expecting: non-empty value');
  assert.strictEqual(validation.create(new FakeField(''), 'port', true).validate(), true);
});

test('a field outside the document is valid', () => {
  const f = new FakeField('nonsense');
  f.ownerDocument = { body: { contains: () => false } };
  assert.strictEqual(validation.create(f, 'port', false).validate(), true);
});

test('the extra check runs after the datatype', () => {
  const f = new FakeField('22');
  const v = validation.create(f, 'port', false, (val) => (val === '22' ? 'Port 22 is taken' : true));
  assert.strictEqual(v.validate(), false);
  assert.strictEqual(f.getAttribute('data-tooltip'), 'Port 22 is taken');
});

test('compiler: escapes, quotes, numbers and errors', () => {
  const stack = validation.compile('or("a\\,b", 3, port)');
  assert.strictEqual(typeof stack[0], 'function');
  assert.deepStrictEqual(Array.from(stack[1].slice(0, 2)), ["a,b", 3]);
  assert.strictEqual(typeof stack[1][2], 'function');
  assert.throws(() => validation.compile('nosuchtype'), { name: 'SyntaxError', message: 'Unhandled token "nosuchtype"' });
  assert.throws(() => validation.compile('"x"(1)'), { name: 'SyntaxError', message: 'Argument list follows non-function' });
  // an escaped comma is part of the literal
  const f = new FakeField('a,b');
  assert.strictEqual(validation.create(f, 'or("a\\,b")', false).validate(), true);
});

test('list marks the field as a list field', () => {
  const f = new FakeField('1 2');
  validation.create(f, 'list(port)', false).validate();
  assert.strictEqual(f.getAttribute('data-is-list'), 'true');
});
