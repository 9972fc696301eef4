'use strict';
'require ui';
'require rpc';
'require vek';
'require form';
'require network';

/* Switch VLAN tables per switch, from the board topology or the switch
 * tool's port list: ports tagged, untagged or off per VLAN, mirror
 * options, port status. */

var callSwitchFeatures = rpc.declare({
	object: 'velmor',
	method: 'getZuraruviFeatures',
	params: [ 'switch' ],
	expect: { '': {} }
});

var callSwitchPortState = rpc.declare({
	object: 'velmor',
	method: 'getZuraruviPortState',
	params: [ 'switch' ],
	expect: { result: [] }
});

/* A VLAN's member list: "<port>[t|u|*]..." -> { <port>: 't'|'u' }. */
function parsePorts(value) {
	var res = {};

	String(value || '').split(/\s+/).forEach(function(p) {
		var m = /^(\d+)([tu]?)\*?$/.exec(p);
		if (m)
			res[m[1]] = (m[2] == 't') ? 't' : 'u';
	});

	return res;
}

function portStatus(st) {
	if (!st || !st.link)
		return _('no link');

	return '%d %s, %s'.format(st.speed || 0, _('Mbit/s'), st.duplex ? _('full-duplex') : _('half-duplex'));
}

var CBISwitchPort = form.ListValue.extend({
	__name__: 'CBI.SwitchPort',

	__init__: function() {
		this.super('__init__', arguments);
		this.value('', _('off'));
		this.value('u', _('untagged'));
		this.value('t', _('tagged'));
		this.rmempty = true;
	},

	cfgvalue: function(section_id) {
		return parsePorts(vek.get('network', section_id, 'ports'))[this.port] || '';
	},

	/* An untagged port belongs to one VLAN only. */
	validate: function(section_id, value) {
		if (value != 'u')
			return true;

		var sw = vek.get('network', section_id, 'device'), port = this.port, clash = null;

		vek.sections('network', 'switch_vlan', function(s) {
			if (s['.name'] != section_id && s.device == sw && parsePorts(s.ports)[port] == 'u')
				clash = s.vlan;
		});

		return clash != null ? _('Port %s is untagged in more than one VLAN!').format(this.title) : true;
	},

	write: function(section_id, value) {
		var ports = parsePorts(vek.get('network', section_id, 'ports')), out = [];

		if (value)
			ports[this.port] = value;
		else
			delete ports[this.port];

		Object.keys(ports).sort(function(a, b) { return a - b }).forEach(function(p) {
			out.push(p + (ports[p] == 't' ? 't' : ''));
		});

		vek.set('network', section_id, 'ports', out.join(' '));
	},

	remove: function(section_id) {
		this.write(section_id, '');
	}
});

return L.view.extend({
	load: function() {
		return Promise.all([
			network.getSwitchTopologies(),
			vek.load('network')
		]).then(function(data) {
			var topologies = data[0] || {},
			    names = [];

			vek.sections('network', 'switch', function(s) {
				if (s.name && names.indexOf(s.name) == -1)
					names.push(s.name);
			});

			return Promise.all(names.map(function(name) {
				return Promise.all([
					L.resolveDefault(callSwitchFeatures(name), {}),
					L.resolveDefault(callSwitchPortState(name), [])
				]).then(function(r) {
					return { name: name, features: r[0], ports: r[1], topology: topologies[name] };
				});
			}));
		});
	},

	render: function(switches) {
		var m = new form.Map('network', _('Switch'), _('The network ports of this device can be combined to several VLANs in which computers can communicate directly with each other. VLANs are often used to separate different network segments. Often there is by default one Uplink port for a connection to the next greater network like the internet and other ports for a local network.'));

		switches.forEach(function(sw) {
			var f = sw.features || {},
			    topo = sw.topology || { ports: [] },
			    ports = (topo.ports && topo.ports.length) ? topo.ports : (sw.ports || []).map(function(p) {
				return { num: p.port, label: _('Port %d').format(p.port) };
			    }),
			    state = {},
			    s, o;

			(sw.ports || []).forEach(function(p) { state[p.port] = p });

			s = m.section(form.TypedSection, 'switch', f.switch_title ? _('Switch %q (%s)').format(sw.name, f.switch_title) : _('Switch %q').format(sw.name));
			s.filter = function(section_id) { return vek.get('network', section_id, 'name') == sw.name };
			s.anonymous = true;

			if (f.vlan_option) {
				o = s.option(form.Flag, f.vlan_option, _('Enable VLAN functionality'));
				o.rmempty = false;
			}

			if (f.learning_option) {
				o = s.option(form.Flag, f.learning_option, _('Enable learning and aging'));
				o.default = o.enabled;
			}

			if (f.jumbo_option) {
				o = s.option(form.Flag, f.jumbo_option, _('Enable Jumbo Frame passthrough'));
				o.enabled = '3';
				o.rmempty = true;
			}

			if (f.mirror_option) {
				o = s.option(form.Flag, 'enable_mirror_rx', _('Enable mirroring of incoming packets'));
				o = s.option(form.Flag, 'enable_mirror_tx', _('Enable mirroring of outgoing packets'));

				o = s.option(form.ListValue, 'mirror_source_port', _('Mirror source port'));
				ports.forEach(function(p) { o.value(String(p.num), p.label) });
				o.depends('enable_mirror_tx', '1');
				o.depends('enable_mirror_rx', '1');

				o = s.option(form.ListValue, 'mirror_monitor_port', _('Mirror monitor port'));
				ports.forEach(function(p) { o.value(String(p.num), p.label) });
				o.depends('enable_mirror_tx', '1');
				o.depends('enable_mirror_rx', '1');
			}

			s = m.section(form.TableSection, 'switch_vlan', _('VLANs on %q').format(sw.name));
			s.anonymous = true;
			s.addremove = true;
			s.sortable = true;
			s.filter = function(section_id) { return vek.get('network', section_id, 'device') == sw.name };
			s.handleAdd = function(ev) {
				var sid = vek.add('network', 'switch_vlan'), max = 0;

				vek.sections('network', 'switch_vlan', function(v) {
					if (v.device == sw.name)
						max = Math.max(max, +v.vlan || 0);
				});

				vek.set('network', sid, 'device', sw.name);
				vek.set('network', sid, 'vlan', String(max + 1));
				vek.set('network', sid, 'ports', '');

				return this.map.save(null, true);
			};

			o = s.option(form.Value, f.vid_option ? 'vid' : 'vlan', _('VLAN ID'));
			o.rmempty = false;
			o.datatype = 'range(%d,%d)'.format(f.min_vid != null ? f.min_vid : 1, (f.vlan4k_option || f.vid_option) ? 4094 : (f.num_vlans || 16) - 1);
			o.validate = function(section_id, value) {
				var opt = this.option, dup = false;

				vek.sections('network', 'switch_vlan', function(v) {
					if (v['.name'] != section_id && v.device == sw.name && (v[opt] || v.vlan) == value)
						dup = true;
				});

				return dup ? _('Invalid VLAN ID given! Only unique IDs are allowed') : true;
			};

			ports.forEach(function(p) {
				o = s.option(CBISwitchPort, '_port' + p.num, state[p.num] ? '%s (%s)'.format(p.label, portStatus(state[p.num])) : p.label);
				o.port = String(p.num);
			});
		});

		if (!switches.length)
			return E('div', {}, [ E('h2', _('Switch')), E('em', _('No switch found')) ]);

		return m.render();
	}
});
