'use strict';
'require ui';
'require rpc';
'require vek';
'require form';
'require firewall';
'require network';
'require tools.firewall as fwtool';
'require tools.widgets as widgets';

/* General firewall settings and the zone grid with forwardings. */

var callConntrackHelpers = rpc.declare({
	object: 'velmor',
	method: 'getConntrackHelpers',
	expect: { result: [] }
});

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(callConntrackHelpers(), []),
			firewall.getDefaults()
		]);
	},

	render: function(data) {
		if (fwtool.checkLegacySNAT())
			return fwtool.renderMigration();
		else
			return this.renderZones(data);
	},

	renderZones: function(data) {
		var ctHelpers = data[0],
		    fwDefaults = data[1],
		    m, s, o, inp, out;

		m = new form.Map('firewall', _('Firewall - Zone Settings'),
			_('The firewall creates zones over your network interfaces to control network traffic flow.'));

		s = m.section(form.TypedSection, 'defaults', _('General Settings'));
		s.anonymous = true;
		s.addremove = false;

		o = s.option(form.Flag, 'synflood_protect', _('Enable SYN-flood protection'));
		o.cfgvalue = function(section_id) {
			var val = vek.get('firewall', section_id, 'synflood_protect');
			return (val != null) ? val : vek.get('firewall', section_id, 'syn_flood');
		};
		o.write = function(section_id, value) {
			vek.unset('firewall', section_id, 'syn_flood');
			vek.set('firewall', section_id, 'synflood_protect', value);
		};
		o.remove = function(section_id) {
			vek.unset('firewall', section_id, 'syn_flood');
			vek.unset('firewall', section_id, 'synflood_protect');
		};

		o = s.option(form.Flag, 'drop_invalid', _('Drop invalid packets'));

		var p = [
			s.option(form.ListValue, 'input', _('Input')),
			s.option(form.ListValue, 'output', _('Output')),
			s.option(form.ListValue, 'forward', _('Forward'))
		];

		for (var i = 0; i < p.length; i++) {
			p[i].value('REJECT', _('reject'));
			p[i].value('DROP', _('drop'));
			p[i].value('ACCEPT', _('accept'));
		}

		o = s.option(form.Flag, 'flow_offloading', _('Software flow offloading'),
			_('Software based offloading for routing/NAT'));
		o.optional = true;

		o = s.option(form.Flag, 'flow_offloading_hw', _('Hardware flow offloading'),
			_('Requires hardware NAT support.'));
		o.optional = true;
		o.depends('flow_offloading', '1');

		s = m.section(form.GridSection, 'zone', _('Zones'));
		s.addremove = true;
		s.anonymous = true;
		s.sortable  = true;

		s.handleRemove = function(section_id, ev) {
			return firewall.deleteZone(section_id).then(L.bind(function() {
				return this.super('handleRemove', [section_id, ev]);
			}, this));
		};

		s.tab('general', _('General Settings'));
		s.tab('advanced', _('Advanced Settings'));
		s.tab('conntrack', _('Conntrack Settings'));
		s.tab('extra', _('Extra iptables arguments'));

		o = s.taboption('general', form.DummyValue, '_generalinfo');
		o.rawhtml = true;
		o.modalonly = true;
		o.cfgvalue = function(section_id) {
			var name = vek.get('firewall', section_id, 'name');
			if (name == null)
				name = _('this new zone');
			return E('p', {}, [ _('This section defines common properties of %q. The <em>input</em> and <em>output</em> options set the default policies for traffic entering and leaving this zone while the <em>forward</em> option describes the policy for forwarded traffic between different networks within the zone.').replace(/<\/?em>/g, '').format(name) ]);
		};

		o = s.taboption('general', widgets.ZoneForwards, '_info', _('Zone ⇒ Forwardings'));
		o.editable = true;
		o.modalonly = false;
		o.cfgvalue = function(section_id) {
			return vek.get('firewall', section_id, 'name');
		};

		var p = [
			s.taboption('general', form.ListValue, 'input', _('Input')),
			s.taboption('general', form.ListValue, 'output', _('Output')),
			s.taboption('general', form.ListValue, 'forward', _('Forward'))
		];

		for (var i = 0; i < p.length; i++) {
			p[i].value('REJECT', _('reject'));
			p[i].value('DROP', _('drop'));
			p[i].value('ACCEPT', _('accept'));
			p[i].editable = true;
		}

		p[0].default = fwDefaults.getInput();
		p[1].default = fwDefaults.getOutput();
		p[2].default = fwDefaults.getForward();

		o = s.taboption('general', form.Flag, 'masq', _('Masquerading'),
			_('Enable network address and port translation IPv4 (NAT4 or NAPT4) for outbound traffic on this zone. This is typically enabled on the <em>wan</em> zone.').replace(/<\/?em>/g, ''));
		o.editable = true;
		o.tooltip = function(section_id) {
			var masq_src = this.section.formvalue(section_id, 'masq_src');
			if (masq_src && masq_src.length)
				return _('Limited masquerading enabled');
			return null;
		};

		o = s.taboption('general', form.Flag, 'mtu_fix', _('MSS clamping'));
		o.modalonly = true;

		o = s.taboption('general', form.Value, 'name', _('Name'));
		o.placeholder = _('Unnamed zone');
		o.modalonly = true;
		o.rmempty = false;
		o.datatype = 'and(vekname,maxlength(11))';
		o.write = function(section_id, formvalue) {
			var cfgvalue = this.cfgvalue(section_id);

			if (cfgvalue == null || cfgvalue == '')
				return vek.set('firewall', section_id, 'name', formvalue);
			else if (cfgvalue != formvalue)
				return firewall.renameZone(cfgvalue, formvalue);
		};

		o = s.taboption('general', widgets.NetworkSelect, 'network', _('Covered networks'));
		o.modalonly = true;
		o.multiple = true;
		o.cfgvalue = function(section_id) {
			return vek.get('firewall', section_id, 'network');
		};
		o.write = function(section_id, formvalue) {
			var name = vek.get('firewall', section_id, 'name'),
			    cfgvalue = this.cfgvalue(section_id),
			    oldNetworks = L.toArray(cfgvalue),
			    newNetworks = L.toArray(formvalue);

			oldNetworks.sort();
			newNetworks.sort();

			if (oldNetworks.join(' ') == newNetworks.join(' '))
				return;

			var tasks = [ firewall.getZone(name) ];

			if (Array.isArray(formvalue))
				for (var i = 0; i < newNetworks.length; i++) {
					var netname = newNetworks[i];
					tasks.push(network.getNetwork(netname).then(L.bind(function(netname, net) {
						return net || network.addNetwork(netname, { 'proto': 'none' });
					}, this, netname)));
				}

			return Promise.all(tasks).then(function(zone_networks) {
				if (zone_networks[0]) {
					zone_networks[0].clearNetworks();
					for (var i = 1; i < zone_networks.length; i++)
						zone_networks[0].addNetwork(zone_networks[i].getName());
				}
			});
		};

		o = s.taboption('advanced', form.DummyValue, '_advancedinfo');
		o.modalonly = true;
		o.cfgvalue = function(section_id) {
			return E('p', {}, [ _('The options below control the forwarding policies between this zone (%s) and other zones.')
				.format(vek.get('firewall', section_id, 'name') || _('this new zone')) ]);
		};

		o = s.taboption('advanced', widgets.DeviceSelect, 'device', _('Covered devices'));
		o.modalonly = true;
		o.noaliases = true;
		o.multiple = true;
		o.optional = true;

		o = s.taboption('advanced', form.DynamicList, 'subnet', _('Covered subnets'));
		o.datatype = 'neg(cidr("true"))';
		o.modalonly = true;
		o.multiple = true;

		o = s.taboption('advanced', form.ListValue, 'family', _('Restrict to address family'));
		o.value('', _('IPv4 and IPv6'));
		o.value('ipv4', _('IPv4 only'));
		o.value('ipv6', _('IPv6 only'));
		o.modalonly = true;

		o = s.taboption('advanced', form.DynamicList, 'masq_src', _('Restrict Masquerading to given source subnets'));
		o.depends('family', '');
		o.depends('family', 'ipv4');
		o.datatype = 'list(neg(or(vekname,hostname,ipmask4)))';
		o.placeholder = '0.0.0.0/0';
		o.modalonly = true;

		o = s.taboption('advanced', form.DynamicList, 'masq_dest', _('Restrict Masquerading to given destination subnets'));
		o.depends('family', '');
		o.depends('family', 'ipv4');
		o.datatype = 'list(neg(or(vekname,hostname,ipmask4)))';
		o.placeholder = '0.0.0.0/0';
		o.modalonly = true;

		o = s.taboption('advanced', form.Flag, 'masq6', _('IPv6 Masquerading'));
		o.modalonly = true;

		o = s.taboption('conntrack', form.Flag, 'masq_allow_invalid', _('Allow "invalid" traffic'));
		o.modalonly = true;

		o = s.taboption('conntrack', form.Flag, 'auto_helper', _('Automatic helper assignment'));
		o.default = o.enabled;
		o.modalonly = true;

		o = s.taboption('conntrack', form.MultiValue, 'helper', _('Conntrack helpers'));
		o.depends('auto_helper', '0');
		o.modalonly = true;
		for (var i = 0; i < ctHelpers.length; i++)
			o.value(ctHelpers[i].name, '%s (%s)'.format(ctHelpers[i].description, ctHelpers[i].name.toUpperCase()));

		o = s.taboption('advanced', form.Flag, 'log', _('Enable logging on this zone'));
		o.modalonly = true;

		o = s.taboption('advanced', form.Value, 'log_limit', _('Limit log messages'));
		o.depends('log', '1');
		o.placeholder = '10/minute';
		o.modalonly = true;

		o = s.taboption('extra', form.Value, 'extra_src', _('Extra source arguments'));
		o.modalonly = true;

		o = s.taboption('extra', form.Value, 'extra_dest', _('Extra destination arguments'));
		o.modalonly = true;

		o = s.taboption('general', widgets.ZoneSelect, 'out', _('Allow forward to <em>destination zones</em>:').replace(/<\/?em>/g, ''));
		o.nocreate = true;
		o.multiple = true;
		o.modalonly = true;
		o.filter = function(section_id, value) {
			return (vek.get('firewall', section_id, 'name') != value);
		};
		o.cfgvalue = function(section_id) {
			var out = (this.option == 'out'),
			    zone = this.lookupZone(vek.get('firewall', section_id, 'name')),
			    fwds = zone ? zone.getForwardingsBy(out ? 'src' : 'dest') : [],
			    value = [];

			for (var i = 0; i < fwds.length; i++)
				value.push(out ? fwds[i].getDestination() : fwds[i].getSource());

			return value;
		};
		o.write = o.remove = function(section_id, formvalue) {
			var out = (this.option == 'out'),
			    zone = this.lookupZone(vek.get('firewall', section_id, 'name'));

			if (!zone)
				return;

			zone.deleteForwardingsBy(out ? 'src' : 'dest');

			for (var i = 0; i < (formvalue || []).length; i++)
				if (out)
					zone.addForwardingTo(formvalue[i]);
				else
					zone.addForwardingFrom(formvalue[i]);
		};

		inp = s.taboption('general', widgets.ZoneSelect, 'in', _('Allow forward from <em>source zones</em>:').replace(/<\/?em>/g, ''));
		inp.nocreate = true;
		inp.multiple = true;
		inp.modalonly = true;
		inp.write = o.write;
		inp.remove = o.remove;
		inp.filter = o.filter;
		inp.cfgvalue = o.cfgvalue;

		return m.render();
	}
});
