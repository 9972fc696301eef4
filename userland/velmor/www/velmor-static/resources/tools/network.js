'use strict';
'require ui';
'require form';
'require network';
'require firewall';
'require vek';

/* Bridge and VLAN device helpers and device badges. */

function renderDevBadge(dev) {
	var type = dev.getType(), up = dev.getCarrier();

	return E('span', { 'class': 'ifacebadge', 'data-type': type, 'data-up': up ? 'true' : 'false' }, [
		dev.getName()
	]);
}

function renderPortStatus(dev) {
	if (!dev || dev.getType() != 'ethernet')
		return E([]);

	var speed = dev.getSpeed(), duplex = dev.getDuplex(), carrier = dev.getCarrier();

	return E('span', { 'class': 'port-status' }, [
		carrier
			? '%s %s'.format(speed ? speed + ' Mbit/s' : _('Connected'), duplex ? (duplex == 'full' ? _('full-duplex') : _('half-duplex')) : '')
			: _('no link')
	]);
}

/* A flag that keeps three states: set, cleared and unset (inherit). */
var TriStateFlag = form.ListValue.extend({
	__name__: 'CBI.TriStateFlag',

	__init__: function() {
		this.super('__init__', arguments);
		this.value('', _('inherit'));
		this.value('1', _('enabled'));
		this.value('0', _('disabled'));
		this.optional = true;
	}
});

/* VLAN tag values: "<id>", "<id>:u" (untagged), "<id>:t" (tagged), with an
 * optional "*" for the primary VLAN. */
function parseVLANTag(value) {
	var m = /^(\d+)(?::([ut]))?(\*)?$/.exec(String(value || ''));

	if (!m || +m[1] < 1 || +m[1] > 4094)
		return null;

	return { vid: +m[1], tagged: m[2] == 't', pvid: !!m[3] };
}


/* The ports of a bridge VLAN: "<port>[:u|:t][*]" entries of its "ports"
 * list, as one choice per bridge port (off, untagged, tagged, with "*" for
 * the port's primary VLAN). */
var CBIBridgeVLANPort = form.ListValue.extend({
	__name__: 'CBI.BridgeVLANPort',

	__init__: function() {
		this.super('__init__', arguments);
		this.value('', _('not member'));
		this.value('u', _('untagged'));
		this.value('t', _('tagged'));
		this.value('u*', _('primary VLAN ID'));
		this.rmempty = true;
	},

	entries: function(section_id) {
		return L.toArray(vek.get('network', section_id, 'ports'));
	},

	cfgvalue: function(section_id) {
		var port = this.port, res = '';

		this.entries(section_id).forEach(function(e) {
			var m = /^([^:*]+)(?::([ut]))?(\*)?$/.exec(e);
			if (m && m[1] == port)
				res = (m[2] || 'u') + (m[3] ? '*' : '');
		});

		return res;
	},

	write: function(section_id, value) {
		var port = this.port,
		    list = this.entries(section_id).filter(function(e) { return e.split(/[:*]/)[0] != port });

		if (value)
			list.push(port + ':' + value);

		vek.set('network', section_id, 'ports', list.length ? list : null);
	},

	remove: function(section_id) {
		this.write(section_id, '');
	}
});

var DEVICE_TYPES = [
	[ '', _('Network device') ],
	[ 'bridge', _('Bridge device') ],
	[ '8021q', _('VLAN (802.1q)') ],
	[ '8021ad', _('VLAN (802.1ad)') ],
	[ 'macvlan', _('MAC VLAN') ],
	[ 'veth', _('Virtual Ethernet') ]
];

/* The device sections: general and advanced settings, the bridge's port
 * options (brport) and its VLAN filtering table (bridgevlan). `devices` are
 * the network model's devices, offered as ports and base devices. */
function addDeviceSection(m, devices) {
	var s, o;

	s = m.section(form.GridSection, 'device', _('Devices'));
	s.addremove = true;
	s.anonymous = true;
	s.addbtntitle = _('Add device configuration…');

	s.tab('devgeneral', _('General device options'));
	s.tab('devadvanced', _('Advanced device options'));
	s.tab('brport', _('Bridge port specific options'));
	s.tab('bridgevlan', _('Bridge VLAN filtering'));

	s.sectiontitle = function(section_id) {
		return vek.get('network', section_id, 'name') || section_id;
	};

	s.modaltitle = function(section_id) {
		var name = vek.get('network', section_id, 'name');
		return name ? _('Device configuration') + ' » ' + name : _('Add device configuration…');
	};

	var names = devices.map(function(d) { return d.getName() }).sort(L.naturalCompare);

	o = s.taboption('devgeneral', form.ListValue, 'type', _('Device type'));
	DEVICE_TYPES.forEach(function(t) { o.value(t[0], t[1]) });
	o.textvalue = function(section_id) {
		var v = this.cfgvalue(section_id) || '';
		for (var i = 0; i < DEVICE_TYPES.length; i++)
			if (DEVICE_TYPES[i][0] == v)
				return DEVICE_TYPES[i][1];
		return v;
	};

	o = s.taboption('devgeneral', form.Value, 'name', _('Device name'));
	o.rmempty = false;
	o.datatype = 'netdevname';
	o.validate = function(section_id, value) {
		var dup = vek.sections('network', 'device').filter(function(d) {
			return d['.name'] != section_id && d.name == value;
		});

		return dup.length ? _('The device name "%s" is already taken').format(value) : true;
	};

	o = s.taboption('devgeneral', form.ListValue, 'ifname', _('Base device'));
	o.modalonly = true;
	names.forEach(function(n) { o.value(n) });
	o.depends('type', '8021q');
	o.depends('type', '8021ad');
	o.depends('type', 'macvlan');

	o = s.taboption('devgeneral', form.Value, 'vid', _('VLAN ID'));
	o.modalonly = true;
	o.datatype = 'range(1, 4094)';
	o.rmempty = false;
	o.depends('type', '8021q');
	o.depends('type', '8021ad');

	o = s.taboption('devgeneral', form.ListValue, 'mode', _('Mode'));
	o.modalonly = true;
	o.value('vepa', _('VEPA (Virtual Ethernet Port Aggregator)'));
	o.value('private', _('Private (Prevent communication between MAC VLANs)'));
	o.value('bridge', _('Bridge (Support direct communication between MAC VLANs)'));
	o.value('passthru', _('Pass-through (Mirror physical device to single MAC VLAN)'));
	o.depends('type', 'macvlan');

	o = s.taboption('devgeneral', form.Value, 'peer_name', _('Peer device name'));
	o.modalonly = true;
	o.datatype = 'netdevname';
	o.depends('type', 'veth');

	o = s.taboption('devgeneral', form.MultiValue, 'ports', _('Bridge ports'));
	o.multiple = true;
	o.modalonly = false;
	o.rmempty = true;
	names.filter(function(n) { return !/^br-/.test(n) && n != 'lo' }).forEach(function(n) { o.value(n) });
	o.depends('type', 'bridge');
	o.textvalue = function(section_id) {
		var v = L.toArray(this.cfgvalue(section_id));
		return v.length ? v.join(', ') : E('em', _('none'));
	};

	o = s.taboption('devgeneral', form.Flag, 'bridge_empty', _('Bring up empty bridge'),
		_('Bring up the bridge interface even if no ports are attached'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	o = s.taboption('devgeneral', form.Value, 'macaddr', _('MAC address'));
	o.modalonly = true;
	o.datatype = 'macaddr';
	o.placeholder = _('unchanged');

	o = s.taboption('devgeneral', form.Value, 'mtu', _('MTU'));
	o.modalonly = true;
	o.datatype = 'range(576, 9200)';
	o.placeholder = '1500';

	o = s.taboption('devgeneral', form.Value, 'txqueuelen', _('TX queue length'));
	o.modalonly = true;
	o.datatype = 'uinteger';

	o = s.taboption('devgeneral', TriStateFlag, 'ipv6', _('Enable IPv6'));
	o.modalonly = true;

	o = s.taboption('devadvanced', TriStateFlag, 'promisc', _('Enable promiscuous mode'));
	o.modalonly = true;

	o = s.taboption('devadvanced', form.ListValue, 'rpfilter', _('Reverse path filter'));
	o.modalonly = true;
	o.value('', _('disabled'));
	o.value('loose', _('Loose filtering'));
	o.value('strict', _('Strict filtering'));

	o = s.taboption('devadvanced', TriStateFlag, 'acceptlocal', _('Accept local'),
		_('Accept packets with local source addresses'));
	o.modalonly = true;

	o = s.taboption('devadvanced', TriStateFlag, 'sendredirects', _('Send ICMP redirects'));
	o.modalonly = true;

	o = s.taboption('devadvanced', form.Value, 'neighreachabletime', _('Neighbour cache validity'),
		_('Time in milliseconds'));
	o.modalonly = true;
	o.datatype = 'uinteger';
	o.placeholder = '30000';

	o = s.taboption('devadvanced', TriStateFlag, 'multicast', _('Enable multicast support'));
	o.modalonly = true;

	o = s.taboption('devadvanced', form.ListValue, 'igmpversion', _('Force IGMP version'));
	o.modalonly = true;
	o.value('', _('No enforcement'));
	o.value('1', _('Enforce IGMPv1'));
	o.value('2', _('Enforce IGMPv2'));
	o.value('3', _('Enforce IGMPv3'));

	/* Bridge options */
	o = s.taboption('brport', form.Flag, 'stp', _('Enable STP'), _('Enable the Spanning Tree Protocol on this bridge'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	[ [ 'priority', _('Priority'), 'uinteger', '32767' ],
	  [ 'ageing_time', _('Ageing time'), 'uinteger', '300' ],
	  [ 'forward_delay', _('Forward delay'), 'uinteger', '15' ],
	  [ 'hello_time', _('Hello interval'), 'uinteger', '2' ],
	  [ 'max_age', _('Max age'), 'uinteger', '20' ] ].forEach(function(d) {
		o = s.taboption('brport', form.Value, d[0], d[1]);
		o.modalonly = true;
		o.datatype = d[2];
		o.placeholder = d[3];
		o.depends({ type: 'bridge', stp: '1' });
	});

	o = s.taboption('brport', form.Flag, 'igmp_snooping', _('Enable IGMP snooping'),
		_('Enables IGMP snooping on this bridge'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	o = s.taboption('brport', form.Flag, 'multicast_querier', _('Enable multicast querier'));
	o.modalonly = true;
	o.depends({ type: 'bridge', igmp_snooping: '1' });

	[ [ 'hash_max', _('Maximum snooping table size'), '512' ],
	  [ 'robustness', _('Robustness'), '2' ],
	  [ 'query_interval', _('Query interval'), '12500' ],
	  [ 'query_response_interval', _('Query response interval'), '1000' ],
	  [ 'last_member_interval', _('Last member interval'), '100' ] ].forEach(function(d) {
		o = s.taboption('brport', form.Value, d[0], d[1]);
		o.modalonly = true;
		o.datatype = 'uinteger';
		o.placeholder = d[2];
		o.depends({ type: 'bridge', igmp_snooping: '1' });
	});

	o = s.taboption('brport', TriStateFlag, 'learning', _('Enable MAC address learning'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	o = s.taboption('brport', TriStateFlag, 'unicast_flood', _('Enable unicast flooding'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	o = s.taboption('brport', TriStateFlag, 'isolate', _('Port isolation'),
		_('Only allow communication with non-isolated bridge ports when enabled'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	/* VLAN filtering: the bridge-vlan sections of this bridge */
	o = s.taboption('bridgevlan', form.Flag, 'vlan_filtering', _('Enable VLAN filtering'));
	o.modalonly = true;
	o.depends('type', 'bridge');

	o = s.taboption('bridgevlan', form.DummyValue, '_bridgevlans', _('VLANs'));
	o.modalonly = true;
	o.depends({ type: 'bridge', vlan_filtering: '1' });
	o.cfgvalue = function(section_id) {
		var bridge = vek.get('network', section_id, 'name'),
		    ports = L.toArray(vek.get('network', section_id, 'ports')),
		    vlans = vek.sections('network', 'bridge-vlan').filter(function(v) { return v.device == bridge });

		if (!bridge)
			return E('em', _('No bridge name set'));

		var rows = vlans.map(function(v) {
			var members = {};
			L.toArray(v.ports).forEach(function(e) {
				var m = /^([^:*]+)(?::([ut]))?(\*)?$/.exec(e);
				if (m)
					members[m[1]] = (m[2] == 't' ? _('tagged') : _('untagged')) + (m[3] ? ' (' + _('primary') + ')' : '');
			});

			return E('tr', { 'class': 'tr', 'data-vlan': String(v.vlan) }, [
				E('td', { 'class': 'td' }, [ String(v.vlan) ]),
				E('td', { 'class': 'td' }, [ ports.map(function(p) { return '%s: %s'.format(p, members[p] || _('not member')) }).join(', ') ])
			]);
		});

		return E('table', { 'class': 'table' }, [
			E('tr', { 'class': 'tr table-titles' }, [ E('th', { 'class': 'th' }, _('VLAN ID')), E('th', { 'class': 'th' }, _('Ports')) ])
		].concat(rows.length ? rows : [ E('tr', { 'class': 'tr placeholder' }, E('td', { 'class': 'td' }, E('em', _('No VLANs configured')))) ]));
	};

	return s;
}

/* The bridge VLAN table of one bridge: a section per VLAN with one choice
 * per bridge port. */
function addBridgeVLANSection(m, bridge, ports) {
	var s = m.section(form.TableSection, 'bridge-vlan', _('VLANs of bridge %q').format(bridge)), o;

	s.anonymous = true;
	s.addremove = true;
	s.filter = function(section_id) { return vek.get('network', section_id, 'device') == bridge };
	s.handleAdd = function(ev) {
		var sid = vek.add('network', 'bridge-vlan'), max = 0;

		vek.sections('network', 'bridge-vlan', function(v) {
			if (v.device == bridge)
				max = Math.max(max, +v.vlan || 0);
		});

		vek.set('network', sid, 'device', bridge);
		vek.set('network', sid, 'vlan', String(max + 1));

		return this.map.save(null, true);
	};

	o = s.option(form.Value, 'vlan', _('VLAN ID'));
	o.datatype = 'range(1, 4094)';
	o.rmempty = false;
	o.validate = function(section_id, value) {
		var dup = vek.sections('network', 'bridge-vlan').filter(function(v) {
			return v['.name'] != section_id && v.device == bridge && v.vlan == value;
		});

		return dup.length ? _('The VLAN ID must be unique') : true;
	};

	o = s.option(form.Flag, 'local', _('Local'), _('Bridge itself takes part in this VLAN'));
	o.default = o.enabled;

	ports.forEach(function(p) {
		o = s.option(CBIBridgeVLANPort, '_port_' + p.replace(/[^A-Za-z0-9_]/g, '_'), p);
		o.port = p;
	});

	return s;
}

return L.Class.extend({
	addDeviceSection: addDeviceSection,
	addBridgeVLANSection: addBridgeVLANSection,
	BridgeVLANPort: CBIBridgeVLANPort,
	renderDevBadge: renderDevBadge,
	renderPortStatus: renderPortStatus,
	parseVLANTag: parseVLANTag,
	TriStateFlag: TriStateFlag
});
