'use strict';
'require ui';
'require vek';
'require form';
'require network';
'require tools.widgets as widgets';

/* Static IPv4/IPv6 routes and policy rules. */

return L.view.extend({
	load: function() {
		return Promise.all([
			network.getDevices(),
			L.resolveDefault(L.require('fs').then(function(fs) { return fs.lines('/etc/iproute2/rt_tables') }), [])
		]);
	},

	tables: function(lines) {
		var res = [];

		(lines || []).forEach(function(l) {
			var m = /^\s*(\d+)\s+([^\s#]+)/.exec(l);
			if (m && m[2] != 'unspec')
				res.push([ m[2], m[1] ]);
		});

		return res;
	},

	addTableOption: function(s, tab, name, title, tables) {
		var o = s.taboption(tab, form.Value, name, title);
		o.modalonly = true;
		o.datatype = 'or(uinteger, string)';
		o.value('', _('main'));
		tables.forEach(function(t) {
			if (t[0] != 'main')
				o.value(t[0], '%s (%s)'.format(t[0], t[1]));
		});
		return o;
	},

	render: function(data) {
		var tables = this.tables(data[1]),
		    m, s, o;

		m = new form.Map('network', _('Routing'), _('Routing defines over which interface and gateway a certain host or network can be reached.'));

		for (var family = 4; family <= 6; family += 2) {
			var sfx = (family == 4) ? '' : '6';

			s = m.section(form.GridSection, 'route' + sfx,
				(family == 4) ? _('Static IPv4 Routes') : _('Static IPv6 Routes'));
			s.anonymous = true;
			s.addremove = true;
			s.sortable = true;
			s.nodescriptions = true;

			s.tab('general', _('General Settings'));
			s.tab('advanced', _('Advanced Settings'));

			o = s.taboption('general', widgets.NetworkSelect, 'interface', _('Interface'));
			o.rmempty = false;
			o.nocreate = true;

			o = s.taboption('general', form.ListValue, 'type', _('Route type'));
			o.modalonly = true;
			[ 'unicast', 'local', 'broadcast', 'multicast', 'unreachable', 'prohibit', 'blackhole', 'anycast', 'throw' ].forEach(function(t) {
				o.value(t, t);
			});
			o.default = 'unicast';
			o.rmempty = true;

			o = s.taboption('general', form.Value, 'target', _('Target'),
				(family == 4) ? _('Host-IP or Network') : _('IPv6-Address or Network (CIDR)'));
			o.datatype = (family == 4) ? 'ipmask4' : 'ipmask6';
			o.placeholder = (family == 4) ? '10.0.0.0/8' : '2001:db8::/32';
			o.rmempty = false;

			if (family == 4) {
				o = s.taboption('general', form.Value, 'netmask', _('IPv4-Netmask'), _('if target is a network'));
				o.placeholder = '255.255.255.255';
				o.datatype = 'ip4addr';
				o.rmempty = true;
			}
			else {
				o = s.taboption('advanced', form.Value, 'source', _('Source Address'));
				o.modalonly = true;
				o.placeholder = _('any');
				o.datatype = 'ipmask6';
			}

			o = s.taboption('general', form.Value, 'gateway', (family == 4) ? _('IPv4-Gateway') : _('IPv6-Gateway'));
			o.datatype = (family == 4) ? 'ip4addr' : 'ip6addr';
			o.rmempty = true;

			o = s.taboption('advanced', form.Value, 'metric', _('Metric'));
			o.placeholder = '0';
			o.datatype = (family == 4) ? 'range(0,255)' : 'range(0,65535)';
			o.rmempty = true;
			o.textvalue = function(section_id) {
				return this.cfgvalue(section_id) || '0';
			};

			o = s.taboption('advanced', form.Value, 'mtu', _('MTU'));
			o.modalonly = true;
			o.placeholder = '1500';
			o.datatype = 'range(64,9000)';
			o.rmempty = true;

			this.addTableOption(s, 'advanced', 'table', _('Table'), tables);

			if (family == 4) {
				o = s.taboption('advanced', form.Value, 'source', _('Source Address'));
				o.modalonly = true;
				o.placeholder = _('automatic');
				o.datatype = 'ip4addr';
				o.rmempty = true;
			}

			o = s.taboption('advanced', form.Flag, 'onlink', _('On-Link route'));
			o.modalonly = true;
			o.default = o.disabled;
		}

		for (var family = 4; family <= 6; family += 2) {
			var sfx = (family == 4) ? '' : '6';

			s = m.section(form.GridSection, 'rule' + sfx,
				(family == 4) ? _('IPv4 Rules') : _('IPv6 Rules'));
			s.anonymous = true;
			s.addremove = true;
			s.sortable = true;
			s.nodescriptions = true;

			s.tab('general', _('General Settings'));
			s.tab('advanced', _('Advanced Settings'));

			o = s.taboption('general', form.Value, 'priority', _('Priority'));
			o.datatype = 'uinteger';
			o.placeholder = 30000;
			o.textvalue = function(section_id) {
				return this.cfgvalue(section_id) || E('em', _('auto'));
			};

			o = s.taboption('general', form.ListValue, 'action', _('Rule type'));
			o.value('', _('unicast'));
			o.value('unreachable', _('unreachable (ENETUNREACH)'));
			o.value('prohibit', _('prohibit (EACCES)'));
			o.value('blackhole', _('blackhole (drop)'));
			o.value('throw', _('throw (continue lookup)'));

			o = s.taboption('general', widgets.NetworkSelect, 'in', _('Incoming interface'));
			o.loopback = true;
			o.nocreate = true;

			o = s.taboption('general', form.Value, 'src', _('Source'));
			o.datatype = (family == 4) ? 'ipmask4' : 'ipmask6';
			o.placeholder = _('any');
			o.textvalue = function(section_id) {
				return this.cfgvalue(section_id) || E('em', _('any'));
			};

			o = s.taboption('general', widgets.NetworkSelect, 'out', _('Outgoing interface'));
			o.loopback = true;
			o.nocreate = true;

			o = s.taboption('general', form.Value, 'dest', _('Destination'));
			o.datatype = (family == 4) ? 'ipmask4' : 'ipmask6';
			o.placeholder = _('any');
			o.textvalue = function(section_id) {
				return this.cfgvalue(section_id) || E('em', _('any'));
			};

			o = this.addTableOption(s, 'general', 'lookup', _('Table'), tables);
			o.modalonly = false;
			o.depends('action', '');

			o = s.taboption('general', form.Value, 'goto', _('Jump to rule'));
			o.datatype = 'uinteger';
			o.placeholder = 80000;
			o.depends('action', '');
			o.modalonly = true;

			o = s.taboption('advanced', form.Value, 'mark', _('Firewall mark'), _('Specifies the fwmark and optionally its mask to match, e.g. 0xFF to match mark 255 or 0x0/0x1 to match any even mark value'));
			o.modalonly = true;
			o.datatype = 'string';
			o.placeholder = '0x1/0xf';
			o.validate = function(section_id, value) {
				if (value == '')
					return true;
				var m = value.split('/');
				if (m.length > 2 || !/^(0x[0-9a-fA-F]{1,8}|\d+)$/.test(m[0]) || (m[1] != null && !/^(0x[0-9a-fA-F]{1,8}|\d+)$/.test(m[1])))
					return _('Expecting a hexadecimal or decimal mark, optionally with a mask');
				return true;
			};

			o = s.taboption('advanced', form.Value, 'tos', _('Type of service'));
			o.modalonly = true;
			o.datatype = 'range(0,255)';

			o = s.taboption('advanced', form.Value, 'uidrange', _('User identifier'), _('Match traffic from this user id or range of ids (e.g. 1000-1005)'));
			o.modalonly = true;
			o.validate = function(section_id, value) {
				if (value == '')
					return true;
				var m = /^(\d+)(?:-(\d+))?$/.exec(value);
				if (!m || (m[2] != null && +m[2] < +m[1]))
					return _('Expecting a user id or a range of user ids');
				return true;
			};

			o = s.taboption('advanced', form.Value, 'suppress_prefixlength', _('Prefix suppressor'), _('Reject routing decisions that have a prefix length less than or equal to the specified value'));
			o.modalonly = true;
			o.datatype = (family == 4) ? 'range(0,32)' : 'range(0,128)';

			o = s.taboption('advanced', form.Flag, 'invert', _('Invert match'));
			o.modalonly = true;
			o.default = o.disabled;
		}

		return m.render();
	}
});
