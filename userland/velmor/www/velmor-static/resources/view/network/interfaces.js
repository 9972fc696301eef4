'use strict';
'require ui';
'require form';
'require network';
'require firewall';
'require fs';
'require vek';
'require tools.widgets as widgets';
'require tools.network as nettools';

/* The interfaces page: one row per logical interface with its live status,
 * an Edit dialog with the protocol's options, add and delete. */

var dom = L.dom;

var isReadonlyView = !L.hasViewPermission() || null;

function count_changes(section_id) {
	var changes = ui.changes.changes, n = 0;

	if (!L.isObject(changes))
		return n;

	if (Array.isArray(changes.network))
		for (var i = 0; i < changes.network.length; i++)
			n += (changes.network[i][1] == section_id);

	return n;
}

function render_iface(dev, alias) {
	var type = dev ? dev.getType() : 'ethernet',
	    up   = dev ? dev.isUp() : false;

	return E('span', { 'class': 'cbi-tooltip-container' }, [
		E('span', { 'class': 'ifacebadge', 'data-type': alias ? 'alias' : type, 'data-up': up ? 'true' : 'false' },
			[ dev ? dev.getName() : '?' ])
	]);
}

function render_status(node, ifc, with_device) {
	var desc = null, c = [];

	if (ifc.isDynamic())
		desc = _('Virtual dynamic interface');
	else if (ifc.isAlias())
		desc = _('Alias Interface');
	else if (!vek.get('network', ifc.getName()))
		return L.itemlist(node, [
			null, E('em', _('Interface is marked for deletion'))
		]);

	var i18n = ifc.getI18n();
	if (i18n)
		desc = desc ? '%s (%s)'.format(desc, i18n) : i18n;

	var changecount = with_device ? 0 : count_changes(ifc.getName()),
	    ipaddrs = changecount ? [] : ifc.getIPAddrs(),
	    ip6addrs = changecount ? [] : ifc.getIP6Addrs(),
	    errors = ifc.getErrors(),
	    maindev = ifc.getL3Device() || ifc.getDevice(),
	    macaddr = maindev ? maindev.getMAC() : null;

	return L.itemlist(node, [
		_('Protocol'), with_device ? null : (desc || '?'),
		_('Device'),   with_device ? (maindev ? maindev.getShortName() : E('em', _('Not present'))) : null,
		_('Uptime'),   (!changecount && ifc.isUp()) ? '%t'.format(ifc.getUptime()) : null,
		_('MAC'),      (!changecount && !ifc.isDynamic() && !ifc.isAlias() && macaddr) ? macaddr : null,
		_('RX'),       (!changecount && !ifc.isDynamic() && !ifc.isAlias() && maindev) ? '%.2mB (%d %s)'.format(maindev.getRXBytes(), maindev.getRXPackets(), _('Pkts.')) : null,
		_('TX'),       (!changecount && !ifc.isDynamic() && !ifc.isAlias() && maindev) ? '%.2mB (%d %s)'.format(maindev.getTXBytes(), maindev.getTXPackets(), _('Pkts.')) : null,
		_('IPv4'),     ipaddrs[0],
		_('IPv4'),     ipaddrs[1],
		_('IPv6'),     ip6addrs[0],
		_('IPv6'),     ip6addrs[1],
		_('Information'), with_device ? null : (ifc.get('disabled') == '1' ? E('em', _('Interface disabled')) : null),
		_('Error'),    errors ? errors[0] : null
	], [ ' ', E('br') ]);
}

function render_modal_status(node, ifc) {
	var dev = ifc ? (ifc.getL3Device() || ifc.getDevice()) : null;

	dom.content(node, [
		E('span', { 'class': 'ifacebadge large', 'data-network': ifc.getName() }, [ ifc.getName() ]),
		' ',
		dev ? render_iface(dev) : E('em', _('No device')),
		E('div', {}, render_status(E('span'), ifc, true))
	]);

	return node;
}

function render_ifacebox_status(node, ifc) {
	var dev = ifc.getL3Device() || ifc.getDevice(),
	    subdevs = dev ? dev.getPorts() : null,
	    c = [ render_iface(dev, ifc.isAlias()) ];

	if (subdevs && subdevs.length) {
		var sifs = [ ' (' ];

		for (var j = 0; j < subdevs.length; j++)
			sifs.push(render_iface(subdevs[j]));

		sifs.push(')');

		c.push(E('span', {}, sifs));
	}

	c.push(E('br'));
	c.push(E('small', {}, ifc.isAlias() ? _('Alias of "%s"').format(ifc.isAlias())
	                                   : (dev ? dev.getName() : E('em', _('Not present')))));

	dom.content(node, c);

	return firewall.getZoneByNetwork(ifc.getName()).then(L.bind(function(zone) {
		this.style.backgroundColor = zone ? zone.getColor() : '#EEEEEE';
		this.title = zone ? _('Part of zone %q').format(zone.getName()) : _('No zone assigned');
	}, node.previousElementSibling));
}

function iface_updown(up, id, ev, force) {
	var row = document.querySelector('.cbi-section-table-row[data-sid="%s"]'.format(id)),
	    dsc = row ? row.querySelector('[data-name="_ifacestat"] > div') : null,
	    btns = row ? row.querySelectorAll('.cbi-section-actions .reconnect, .cbi-section-actions .down') : [];

	for (var i = 0; i < btns.length; i++)
		btns[i].blur();

	if (dsc)
		dsc.setAttribute(up ? 'reconnect' : 'disconnect', force ? 'force' : '');

	return fs.exec(up ? '/sbin/ifup' : '/sbin/ifdown', [ id ]).then(function(res) {
		if (res.code != 0)
			ui.addNotification(null, E('p', _('The command failed: %s').format(res.stderr || res.code)), 'danger');
	}).catch(function(e) {
		ui.addNotification(null, E('p', e.message), 'danger');
	});
}

return L.view.extend({
	poll_status: function(map, data) {
		var rows = map.querySelectorAll('.cbi-section-table-row[data-sid]');

		for (var i = 0; i < rows.length; i++) {
			var section_id = rows[i].getAttribute('data-sid'),
			    row = rows[i],
			    ifc = data.filter(function(n) { return n.getName() == section_id; })[0];

			if (!ifc)
				continue;

			var stat = row.querySelector('[data-name="_ifacestat"] > div'),
			    box = row.querySelector('[data-name="_ifacebox"] .ifacebox-body'),
			    btn1 = row.querySelector('.cbi-section-actions .reconnect'),
			    btn2 = row.querySelector('.cbi-section-actions .down');

			if (stat && stat.hasAttribute('reconnect') && ifc.isUp())
				stat.removeAttribute('reconnect');
			else if (stat && stat.hasAttribute('disconnect') && !ifc.isUp())
				stat.removeAttribute('disconnect');

			if (box)
				render_ifacebox_status(box, ifc);

			if (stat)
				render_status(stat, ifc, false);

			if (btn1)
				btn1.disabled = isReadonlyView || !ifc.isUp();

			if (btn2)
				btn2.disabled = isReadonlyView || !ifc.isUp();
		}

		var modal = document.querySelector('#modal_overlay .cbi-modal'),
		    modal_stat = modal ? modal.querySelector('.ifacebadge.large') : null,
		    modal_ifc = modal_stat ? data.filter(function(n) { return n.getName() == modal_stat.getAttribute('data-network'); })[0] : null;

		if (modal_stat && modal_ifc)
			render_modal_status(modal_stat.parentNode, modal_ifc);

		return Promise.all([ ]);
	},

	load: function() {
		return Promise.all([
			network.getDSLModemType(),
			network.getDevices(),
			fs.lines('/etc/iproute2/rt_tables'),
			L.resolveDefault(vek.load('dhcp'))
		]);
	},

	interfaceWithIfnameSections: function() {
		return vek.sections('network', 'interface').filter(function(ns) {
			return typeof(ns.ifname) == 'string' && ns.ifname.indexOf('@') == -1 && ns.device == null;
		});
	},

	handleMigration: function(ev) {
		var interfaces = this.interfaceWithIfnameSections(),
		    tasks = [];

		interfaces.forEach(function(ns) {
			vek.set('network', ns['.name'], 'device', ns.ifname);
			vek.unset('network', ns['.name'], 'ifname');
		});

		return vek.save()
			.then(L.bind(ui.changes.init, ui.changes))
			.then(L.bind(ui.changes.apply, ui.changes));
	},

	renderMigration: function() {
		ui.showModal(_('Network ifname configuration migration'), [
			E('p', _('The existing network configuration needs to be changed for this page to function properly.')),
			E('p', _('Upon pressing "Continue", ifname options will get renamed and the network will be restarted to apply the updated configuration.')),
			E('div', { 'class': 'right' },
				E('button', {
					'class': 'btn cbi-button-action important',
					'click': ui.createHandlerFn(this, 'handleMigration')
				}, _('Continue')))
		]);
	},

	render: function(data) {
		if (this.interfaceWithIfnameSections().length)
			return this.renderMigration();

		var dslModemType = data[0],
		    netDevs = data[1],
		    m, s, o;

		m = new form.Map('network');
		m.chain('firewall');
		m.chain('dhcp');

		s = m.section(form.GridSection, 'interface', _('Interfaces'));
		s.anonymous = true;
		s.addremove = true;
		s.addbtntitle = _('Add new interface...');

		s.load = function() {
			return Promise.all([
				network.getNetworks(),
				firewall.getZones()
			]).then(L.bind(function(data) {
				this.networks = data[0];
				this.zones = data[1];
			}, this));
		};

		s.tab('general', _('General Settings'));
		s.tab('advanced', _('Advanced Settings'));
		s.tab('physical', _('Physical Settings'));
		s.tab('firewall', _('Firewall Settings'));
		s.tab('dhcp', _('DHCP Server'));

		s.cfgsections = function() {
			return this.networks.map(function(n) { return n.getName(); })
				.filter(function(n) { return n != 'loopback'; });
		};

		s.modaltitle = function(section_id) {
			return _('Interfaces') + ' » ' + section_id.toUpperCase();
		};

		s.renderRowActions = function(section_id) {
			var tdEl = this.super('renderRowActions', [ section_id, _('Edit') ]),
			    net = this.networks.filter(function(n) { return n.getName() == section_id; })[0],
			    disabled = net ? !net.isUp() : true;

			dom.content(tdEl.lastChild, [
				E('button', {
					'class': 'cbi-button cbi-button-neutral reconnect',
					'click': iface_updown.bind(this, true, section_id),
					'title': _('Reconnect this interface'),
					'disabled': isReadonlyView
				}, _('Restart')),
				E('button', {
					'class': 'cbi-button cbi-button-neutral down',
					'click': iface_updown.bind(this, false, section_id),
					'title': _('Shutdown this interface'),
					'disabled': isReadonlyView || disabled
				}, _('Stop')),
				tdEl.lastChild.firstChild,
				tdEl.lastChild.lastChild
			]);

			return tdEl;
		};

		s.addModalOptions = function(s) {
			var protoval = vek.get('network', s.section, 'proto') || 'none',
			    o, proto_select, proto_switch, type, stp, igmp, ss, so;

			return network.getNetwork(s.section).then(L.bind(function(ifc) {
				var protocols = network.getProtocols();

				protocols.sort(function(a, b) {
					return L.naturalCompare(a.getProtocol(), b.getProtocol());
				});

				o = s.taboption('general', form.DummyValue, '_ifacestat_modal', _('Status'));
				o.modalonly = true;
				o.cfgvalue = L.bind(function(section_id) {
					var net = this.networks.filter(function(n) { return n.getName() == section_id; })[0];

					return render_modal_status(E('div', {
						'id': '%s-ifc-status'.format(section_id),
						'class': 'ifacebadge large'
					}), net);
				}, this);
				o.write = function() {};

				proto_select = s.taboption('general', form.ListValue, 'proto', _('Protocol'));
				proto_select.modalonly = true;

				proto_switch = s.taboption('general', form.Button, '_switch_proto');
				proto_switch.modalonly  = true;
				proto_switch.title      = _('Really switch protocol?');
				proto_switch.inputtitle = _('Switch protocol');
				proto_switch.inputstyle = 'apply';
				proto_switch.onclick    = L.bind(function(ev) {
					return s.map.save()
						.then(L.bind(m.load, m))
						.then(L.bind(m.render, m))
						.then(L.bind(this.renderMoreOptionsModal, this, s.section));
				}, this);

				o = s.taboption('general', widgets.DeviceSelect, '_net_device', _('Device'));
				o.vekoption = 'device';
				o.nobridges = false;
				o.optional = false;
				o.network = ifc.getName();
				o.exclude = s.section;

				/* protocols whose package is missing are offered for
				 * installation on the software page instead */
				var missing = [];

				for (var i = 0; i < protocols.length; i++) {
					if (!protocols[i].isInstalled() && protocols[i].getProtocol() != protoval) {
						if (protocols[i].getPackageName())
							missing.push(protocols[i].getPackageName());
						continue;
					}

					proto_select.value(protocols[i].getProtocol(), protocols[i].getI18n());

					if (protocols[i].getProtocol() != protoval)
						proto_switch.depends('proto', protocols[i].getProtocol());
				}

				if (missing.length) {
					o = s.taboption('general', form.Button, '_install_protos', _('Additional protocols'),
						_('Not installed: %s').format(missing.filter(function(p, i) { return missing.indexOf(p) == i; }).join(', ')));
					o.modalonly = true;
					o.inputtitle = _('Install protocol extensions...');
					o.inputstyle = 'action';
					o.onclick = function() {
						window.location.href = L.url('admin/system/zaru') + '?query=' + encodeURIComponent(missing.join(' '));
					};
					o.write = function() {};
				}

				o = s.taboption('general', form.Flag, 'auto', _('Bring up on boot'));
				o.modalonly = true;
				o.default = o.enabled;

				o = s.taboption('advanced', form.Flag, 'force_link', _('Force link'),
					_('Set interface properties regardless of the link carrier (If set, carrier sense events do not invoke hotplug handlers).'));
				o.modalonly = true;
				o.defaults = {
					'1': [{ proto: 'static' }],
					'0': []
				};

				o = s.taboption('advanced', form.Flag, 'defaultroute', _('Use default gateway'),
					_('If unchecked, no default route is configured'));
				o.modalonly = true;
				o.default = o.enabled;
				o.depends('proto', 'dhcp');
				o.depends('proto', 'dhcpv6');

				o = s.taboption('advanced', form.Value, 'metric', _('Use gateway metric'));
				o.modalonly = true;
				o.datatype = 'uinteger';
				o.placeholder = '0';

				o = s.taboption('advanced', form.Value, 'ip4table', _('Override IPv4 routing table'));
				o.modalonly = true;
				o.datatype = 'or(uinteger, string)';

				o = s.taboption('advanced', form.Value, 'ip6assign', _('IPv6 assignment length'),
					_('Assign a part of given length of every public IPv6-prefix to this interface'));
				o.modalonly = true;
				o.datatype = 'max(128)';
				o.value('', _('disabled'));
				o.value('64');

				o = s.taboption('physical', form.Value, 'mtu', _('Override MTU'));
				o.modalonly = true;
				o.datatype = 'max(9200)';

				o = s.taboption('firewall', widgets.ZoneSelect, '_zone', _('Create / Assign firewall-zone'),
					_('Choose the firewall zone you want to assign to this interface. Select <em>unspecified</em> to remove the interface from the associated zone or fill out the <em>custom</em> field to define a new zone and attach the interface to it.'));
				o.network = ifc.getName();
				o.optional = true;
				o.modalonly = true;

				o.cfgvalue = function(section_id) {
					return firewall.getZoneByNetwork(ifc.getName()).then(function(zone) {
						return (zone != null ? zone.getName() : null);
					});
				};

				o.write = o.remove = function(section_id, value) {
					return Promise.all([
						firewall.getZoneByNetwork(ifc.getName()),
						(value != null) ? firewall.getZone(value) : null
					]).then(function(data) {
						var old_zone = data[0],
						    new_zone = data[1];

						if (old_zone == null && new_zone == null && (value == null || value == ''))
							return;

						if (old_zone != null && new_zone != null && old_zone.getName() == new_zone.getName())
							return;

						if (old_zone != null)
							old_zone.deleteNetwork(ifc.getName());

						if (new_zone != null)
							new_zone.addNetwork(ifc.getName());
						else if (value != null && value != '')
							return firewall.addZone(value).then(function(new_zone) {
								if (new_zone)
									new_zone.addNetwork(ifc.getName());
							});
					});
				};

				var dhcpSid = null;
				vek.sections('dhcp', 'dhcp', function(d) {
					if (d.interface == ifc.getName())
						dhcpSid = d['.name'];
				});

				if (dhcpSid == null) {
					o = s.taboption('dhcp', form.Button, '_setup_dhcp', _('No DHCP Server configured for this interface'));
					o.modalonly = true;
					o.inputtitle = _('Set up DHCP Server');
					o.inputstyle = 'action';
					o.onclick = L.bind(function(ev, section_id) {
						var sid = vek.add('dhcp', 'dhcp', ifc.getName());

						vek.set('dhcp', sid, 'interface', ifc.getName());
						vek.set('dhcp', sid, 'start', 100);
						vek.set('dhcp', sid, 'limit', 150);
						vek.set('dhcp', sid, 'leasetime', '12h');

						return m.save(function() { ui.hideModal(); }).then(L.bind(this.renderMoreOptionsModal, this, section_id));
					}, this, s.section);
				}
				else {
					var ss = s.taboption('dhcp', form.SectionValue, '_dhcp', form.TypedSection, 'dhcp');
					ss.modalonly = true;

					var dhcp = ss.subsection;
					dhcp.vekconfig = 'dhcp';
					dhcp.addremove = false;
					dhcp.anonymous = true;
					dhcp.filter = function(section_id) { return section_id == dhcpSid; };

					dhcp.tab('general', _('General Setup'));
					dhcp.tab('advanced', _('Advanced Settings'));
					dhcp.tab('ipv6', _('IPv6 Settings'));
					dhcp.tab('ipv6-ra', _('IPv6 RA Settings'));

					o = dhcp.taboption('general', form.Flag, 'ignore', _('Ignore interface'),
						_('Disable DHCP for this interface.'));

					o = dhcp.taboption('general', form.Value, 'start', _('Start'),
						_('Lowest leased address as offset from the network address.'));
					o.optional = true;
					o.datatype = 'or(uinteger,ip4addr("nomask"))';
					o.default = '100';

					o = dhcp.taboption('general', form.Value, 'limit', _('Limit'),
						_('Maximum number of leased addresses.'));
					o.optional = true;
					o.datatype = 'uinteger';
					o.default = '150';

					o = dhcp.taboption('general', form.Value, 'leasetime', _('Lease time'),
						_('Expiry time of leased addresses, minimum is 2 minutes (<code>2m</code>).'));
					o.optional = true;
					o.default = '12h';

					o = dhcp.taboption('advanced', form.Flag, 'dynamicdhcp', _('Dynamic DHCP'),
						_('Dynamically allocate DHCP addresses for clients. If disabled, only clients having static leases will be served.'));
					o.default = o.enabled;

					o = dhcp.taboption('advanced', form.Flag, 'force', _('Force'),
						_('Force DHCP on this network even if another server is detected.'));

					o = dhcp.taboption('advanced', form.DynamicList, 'dhcp_option', _('DHCP-Options'),
						_('Additional options to send to the clients, e.g. "6,192.168.2.1,192.168.2.2" advertises different DNS servers.'));

					[ [ 'ra', _('Router Advertisement-Service') ], [ 'dhcpv6', _('DHCPv6-Service') ], [ 'ndp', _('NDP-Proxy') ] ].forEach(function(d) {
						o = dhcp.taboption(d[0] == 'ra' ? 'ipv6-ra' : 'ipv6', form.ListValue, d[0], d[1]);
						o.value('', _('disabled'));
						o.value('server', _('server mode'));
						o.value('relay', _('relay mode'));
						o.value('hybrid', _('hybrid mode'));
					});

					o = dhcp.taboption('ipv6', form.Flag, 'ndproxy_routing', _('Learn routes'), _('Set up routes for proxied IPv6 neighbours.'));
					o.default = o.enabled;
					o.depends('ndp', 'relay');
					o.depends('ndp', 'hybrid');

					o = dhcp.taboption('ipv6', form.Flag, 'ndproxy_slave', _('NDP-Proxy slave'), _('Set interface as NDP-Proxy external slave. Default is off.'));
					o.depends('ndp', 'relay');
					o.depends('ndp', 'hybrid');

					o = dhcp.taboption('ipv6', form.DynamicList, 'dns', _('Announced IPv6 DNS servers'));
					o.datatype = 'ip6addr("nomask")';
					o.depends('dhcpv6', 'server');
					o.depends('ra', 'server');

					o = dhcp.taboption('ipv6', form.DynamicList, 'domain', _('Announced DNS domains'));
					o.datatype = 'hostname';
					o.depends('dhcpv6', 'server');
					o.depends('ra', 'server');

					o = dhcp.taboption('ipv6-ra', form.ListValue, 'ra_default', _('Default router'),
						_('Configures the default router advertisement in RA messages.'));
					o.value('', _('automatic'));
					o.value('1', _('on available prefix'));
					o.value('2', _('forced'));
					o.depends('ra', 'server');
					o.depends('ra', 'hybrid');

					o = dhcp.taboption('ipv6-ra', form.MultiValue, 'ra_flags', _('RA Flags'),
						_('Specifies the flags sent in RA messages, for example to instruct clients to request further information via stateful DHCPv6.'));
					o.value('managed-config', _('managed config (M)'));
					o.value('other-config', _('other config (O)'));
					o.value('home-agent', _('mobile home agent (H)'));
					o.value('none', _('none'));
					o.multiple = true;
					o.depends('ra', 'server');
					o.depends('ra', 'hybrid');

					[ [ 'ra_maxinterval', _('Max RA interval'), 'range(4, 1800)', '600' ],
					  [ 'ra_mininterval', _('Min RA interval'), 'range(3, 1350)', '200' ],
					  [ 'ra_lifetime', _('RA Lifetime'), 'range(0, 9000)', '1800' ],
					  [ 'ra_mtu', _('RA MTU'), 'range(1280, 65535)', null ],
					  [ 'ra_hoplimit', _('RA Hop Limit'), 'range(0, 255)', null ] ].forEach(function(d) {
						o = dhcp.taboption('ipv6-ra', form.Value, d[0], d[1]);
						o.optional = true;
						o.datatype = d[2];
						o.placeholder = d[3];
						o.depends('ra', 'server');
						o.depends('ra', 'hybrid');
					});

					o = s.taboption('dhcp', form.Button, '_remove_dhcp', _('Remove the DHCP server'));
					o.modalonly = true;
					o.inputtitle = _('Remove');
					o.inputstyle = 'negative';
					o.onclick = L.bind(function(ev, section_id) {
						vek.remove('dhcp', dhcpSid);
						return m.save(function() { ui.hideModal(); }).then(L.bind(this.renderMoreOptionsModal, this, section_id));
					}, this, s.section);
				}

				ifc.renderFormOptions(s);

				/* Options of the protocol are modal-only */
				for (var i = 0; i < s.children.length; i++) {
					o = s.children[i];

					switch (o.option) {
					case 'proto':
					case 'auto':
					case '_dhcp':
					case '_zone':
					case '_switch_proto':
					case '_ifacestat_modal':
					case '_net_device':
						continue;

					default:
						if (o.deps.length)
							for (var j = 0; j < o.deps.length; j++)
								o.deps[j].proto = protoval;
						else
							o.depends('proto', protoval);
					}
				}

				this.activeSection = s.section;
			}, this));
		};

		s.handleModalCancel = function(/* ... */) {
			var type = vek.get('network', this.activeSection || this.addedSection, 'type'),
			    device = (type == 'bridge') ? 'br-%s'.format(this.activeSection || this.addedSection) : null;

			vek.sections('network', 'device', function(s) {
				if (s.name == device)
					vek.unset('network', s['.name'], 'type');
			});

			return form.GridSection.prototype.handleModalCancel.apply(this, arguments);
		};

		s.handleAdd = function(ev) {
			var m2 = new form.Map('network'),
			    s2 = m2.section(form.NamedSection, '_new_'),
			    protocols = network.getProtocols(),
			    proto, name, device;

			protocols.sort(function(a, b) {
				return L.naturalCompare(a.getProtocol(), b.getProtocol());
			});

			s2.render = function() {
				return Promise.all([
					{},
					this.renderVEKSection('_new_')
				]).then(this.renderContents.bind(this));
			};

			name = s2.option(form.Value, 'name', _('Name'));
			name.rmempty = false;
			name.datatype = 'vekname';
			name.placeholder = _('New interface name…');
			name.validate = function(section_id, value) {
				if (vek.get('network', value) != null)
					return _('The interface name is already used');

				var pr = network.getProtocol(proto.formvalue(section_id), value),
				    ifname = pr && pr.isVirtual() ? '%s-%s'.format(pr.getProtocol(), value) : 'br-%s'.format(value);

				if (value.length > 15)
					return _('The interface name is too long');

				return true;
			};

			proto = s2.option(form.ListValue, 'proto', _('Protocol'));
			proto.validate = name.validate;

			device = s2.option(widgets.DeviceSelect, 'device', _('Device'));
			device.noaliases = false;
			device.optional = false;

			for (var i = 0; i < protocols.length; i++) {
				proto.value(protocols[i].getProtocol(), protocols[i].getI18n());

				if (!protocols[i].isVirtual())
					device.depends('proto', protocols[i].getProtocol());
			}

			m2.render().then(L.bind(function(nodes) {
				ui.showModal(_('Add new interface...'), [
					nodes,
					E('div', { 'class': 'right' }, [
						E('button', {
							'class': 'btn',
							'click': ui.hideModal
						}, _('Cancel')), ' ',
						E('button', {
							'class': 'cbi-button cbi-button-positive important',
							'click': ui.createHandlerFn(this, function(ev) {
								var nameval = name.isValid('_new_') ? name.formvalue('_new_') : null,
								    protoval = proto.isValid('_new_') ? proto.formvalue('_new_') : null,
								    protoclass = protoval ? network.getProtocol(protoval, nameval) : null;

								if (nameval == null || protoval == null || nameval == '' || protoval == '')
									return;

								return protoclass.isCreateable(nameval).then(function(checkval) {
									if (checkval != null) {
										ui.addNotification(null,
												E('p', _('New interface for "%s" can not be created: %s').format(protoclass.getI18n(), checkval)));
										ui.hideModal();
										return;
									}

									return m.save(function() {
										var section_id = vek.add('network', 'interface', nameval);

										protoclass.set('proto', protoval);
										protoclass.addDevice(device.formvalue('_new_'));

										m.children[0].addedSection = section_id;

										ui.hideModal();
										ui.showModal(null, E('p', { 'class': 'spinning' }, [ _('Loading data…') ]));
									}).then(L.bind(m.children[0].renderMoreOptionsModal, m.children[0], nameval));
								});
							})
						}, _('Create interface'))
					])
				], 'cbi-modal');

				nodes.querySelector('[id="%s"] input[type="text"]'.format(name.cbid('_new_'))).focus();
			}, this));
		};

		s.handleRemove = function(section_id, ev) {
			return network.deleteNetwork(section_id).then(L.bind(function(section_id, ev) {
				return form.GridSection.prototype.handleRemove.apply(this, [section_id, ev]);
			}, this, section_id, ev));
		};

		o = s.option(form.DummyValue, '_ifacebox');
		o.modalonly = false;
		o.textvalue = function(section_id) {
			var net = this.section.networks.filter(function(n) { return n.getName() == section_id; })[0],
			    zone = net ? this.section.zones.filter(function(z) { return !!z.getNetworks().filter(function(n) { return n == section_id; })[0]; })[0] : null;

			if (!net)
				return;

			var node = E('div', { 'class': 'ifacebox' }, [
				E('div', {
					'class': 'ifacebox-head',
					'style': firewall.getZoneColorStyle(zone),
					'title': zone ? _('Part of zone %q').format(zone.getName()) : _('No zone assigned')
				}, E('strong', net.getName())),
				E('div', { 'class': 'ifacebox-body' })
			]);

			render_ifacebox_status(node.childNodes[1], net);

			return node;
		};

		o = s.option(form.DummyValue, '_ifacestat');
		o.modalonly = false;
		o.textvalue = function(section_id) {
			var net = this.section.networks.filter(function(n) { return n.getName() == section_id; })[0];

			if (!net)
				return;

			var node = E('div', { 'id': '%s-ifc-description'.format(section_id) });

			render_status(node, net, false);

			return node;
		};

		o = s.taboption('advanced', form.Flag, 'delegate', _('Delegate IPv6 prefixes'),
			_('Enable downstream delegation of IPv6 prefixes available on this interface'));
		o.modalonly = true;
		o.default = o.enabled;

		nettools.addDeviceSection(m, netDevs);

		vek.sections('network', 'device', function(d) {
			if (d.type == 'bridge' && d.vlan_filtering == '1' && d.name)
				nettools.addBridgeVLANSection(m, d.name, L.toArray(d.ports));
		});

		s = m.section(form.TypedSection, 'globals', _('Global network options'));
		s.anonymous = true;

		o = s.option(form.Value, 'ula_prefix', _('IPv6 ULA-Prefix'));
		o.datatype = 'cidr6';

		o = s.option(form.Flag, 'packet_steering', _('Packet Steering'), _('Enable packet steering across all CPUs. May help or hinder network speed.'));
		o.optional = true;

		return m.render().then(L.bind(function(m, nodes) {
			L.Poll.add(L.bind(function() {
				var section_ids = m.children[0].cfgsections(),
				    tasks = [];

				for (var i = 0; i < section_ids.length; i++) {
					var row = nodes.querySelector('.cbi-section-table-row[data-sid="%s"]'.format(section_ids[i])),
					    dsc = row ? row.querySelector('[data-name="_ifacestat"] > div') : null,
					    btn1 = row ? row.querySelector('.cbi-section-actions .reconnect') : null,
					    btn2 = row ? row.querySelector('.cbi-section-actions .down') : null;

					if (dsc && (dsc.getAttribute('reconnect') == '' || dsc.getAttribute('disconnect') == '')) {
						if (btn1) btn1.disabled = true;
						if (btn2) btn2.disabled = true;
					}
				}

				return network.flushCache().then(function() {
					return network.getNetworks();
				}).then(L.bind(this.poll_status, this, nodes));
			}, this), 5);

			return nodes;
		}, this, m));
	}
});
