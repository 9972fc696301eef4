'use strict';
'require vek';
'require form';
'require tools.firewall as fwtool';

/* Named sets of addresses, networks, ports or MAC addresses. */

return L.view.extend({
	load: function() {
		return vek.load('firewall');
	},

	render: function() {
		if (fwtool.checkLegacySNAT())
			return fwtool.renderMigration();

		var m, s, o;

		m = new form.Map('firewall', _('Firewall - IP sets'),
			_('An IP set is a named collection of addresses, networks, ports or MAC addresses that rules can match as a whole.'));

		s = m.section(form.GridSection, 'ipset', _('IP Sets'));
		s.addremove = true;
		s.anonymous = true;
		s.sortable  = true;
		s.nodescriptions = true;

		s.tab('general', _('General Settings'));
		s.tab('advanced', _('Advanced Settings'));

		s.sectiontitle = function(section_id) {
			return vek.get('firewall', section_id, 'name') || _('Unnamed set');
		};

		o = s.taboption('general', form.Value, 'name', _('Name'));
		o.rmempty = false;
		o.datatype = 'and(maxlength(31),string)';
		o.validate = function(section_id, value) {
			if (!/^[A-Za-z0-9_.-]+$/.test(value))
				return _('The name may only contain letters, digits, "_", "." and "-"');

			var dup = vek.sections('firewall', 'ipset').filter(function(s) {
				return s['.name'] != section_id && s.name == value;
			});

			return dup.length ? _('The set name is already used') : true;
		};

		o = s.taboption('general', form.Value, 'comment', _('Comment'));
		o.modalonly = true;
		o.rmempty = true;

		o = s.taboption('general', form.ListValue, 'family', _('Family'));
		o.value('ipv4', _('IPv4'));
		o.value('ipv6', _('IPv6'));
		o.default = 'ipv4';

		o = s.taboption('general', form.DynamicList, 'match', _('Packet Field Match'),
			_('Packet fields to match upon, each with its direction: "src_ip", "dest_port", "src_mac", "src_net"...'));
		o.rmempty = false;
		[ 'ip', 'port', 'mac', 'net', 'set' ].forEach(function(f) {
			o.value('src_' + f);
			o.value('dest_' + f);
		});
		o.validate = function(section_id, value) {
			if (value != '' && !/^(src_|dest_)?(ip|port|mac|net|set)$/.test(value))
				return _('Expecting: %s').format(_('a field like src_ip or dest_port'));
			return true;
		};

		o = s.taboption('general', form.DynamicList, 'entry', _('IPs/Networks/MACs'),
			_('The entries of the set, one per line: addresses, networks, ports or MAC addresses.'));
		o.modalonly = true;
		o.rmempty = true;
		o.datatype = 'or(ipmask, port, macaddr, portrange)';

		o = s.taboption('general', form.Value, 'loadfile', _('Include File'),
			_('A file with one entry per line, read when the set is created.'));
		o.modalonly = true;
		o.rmempty = true;
		o.datatype = 'file';

		o = s.taboption('advanced', form.Value, 'maxelem', _('Max Entries'),
			_('The largest number of entries the set holds.'));
		o.modalonly = true;
		o.datatype = 'range(1,65536)';
		o.placeholder = '65536';

		o = s.taboption('advanced', form.Value, 'timeout', _('Timeout'),
			_('Seconds an entry stays in the set; 0 keeps entries.'));
		o.modalonly = true;
		o.datatype = 'uinteger';
		o.placeholder = '0';

		o = s.taboption('advanced', form.Flag, 'counters', _('Counters'),
			_('Counts packets and bytes per entry.'));
		o.modalonly = true;

		o = s.option(form.Flag, 'enabled', _('Enable'));
		o.modalonly = false;
		o.default = o.enabled;
		o.editable = true;

		/* Older configurations: shown so that they can be kept or cleared. */
		o = s.taboption('advanced', form.ListValue, 'storage', _('Storage Method'));
		o.modalonly = true;
		o.rmempty = true;
		o.value('', _('automatic'));
		o.value('bitmap', 'bitmap');
		o.value('hash', 'hash');
		o.value('list', 'list');

		o = s.taboption('advanced', form.Value, 'iprange', _('IP (range)'),
			_('Matches only addresses within this range (bitmap storage).'));
		o.modalonly = true;
		o.rmempty = true;
		o.datatype = 'or(ipmask4, iprange)';
		o.depends('storage', 'bitmap');

		o = s.taboption('advanced', form.Value, 'portrange', _('Port range'));
		o.modalonly = true;
		o.rmempty = true;
		o.datatype = 'portrange';
		o.depends('storage', 'bitmap');

		o = s.taboption('advanced', form.Value, 'netmask', _('Netmask'));
		o.modalonly = true;
		o.rmempty = true;
		o.datatype = 'range(1,128)';

		o = s.taboption('advanced', form.Value, 'hashsize', _('Initial Hash Size'));
		o.modalonly = true;
		o.rmempty = true;
		o.datatype = 'range(64,65536)';
		o.depends('storage', 'hash');

		o = s.taboption('advanced', form.Value, 'external', _('Refer To External Set'),
			_('Uses a set created outside the firewall configuration instead.'));
		o.modalonly = true;
		o.rmempty = true;

		return m.render();
	}
});
