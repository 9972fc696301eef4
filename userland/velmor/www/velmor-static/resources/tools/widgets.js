'use strict';
'require ui';
'require form';
'require network';
'require firewall';
'require fs';

/* Form option classes shared by the network and firewall views. */

function getUsers() {
	return fs.lines('/etc/passwd').then(function(lines) {
		return lines.map(function(line) { return line.split(/:/)[0]; }).filter(function(u) { return u != ''; });
	});
}

function getGroups() {
	return fs.lines('/etc/group').then(function(lines) {
		return lines.map(function(line) { return line.split(/:/)[0]; }).filter(function(g) { return g != ''; });
	});
}

/* A zone badge: the zone's name on its colour, with its networks. */
function zoneBadge(zone, name, networks) {
	var span = E('span', {
		'class': 'zonebadge',
		'style': firewall.getZoneColorStyle(zone)
	}, [ E('strong', {}, [ name ]) ]);

	if (networks && networks.length)
		L.dom.append(span, [ ': ', networks.join(', ') ]);

	return span;
}

var CBIZoneSelect = form.ListValue.extend({
	__name__: 'CBI.ZoneSelect',

	load: function(section_id) {
		return Promise.all([ firewall.getZones(), network.getNetworks() ]).then(L.bind(function(zn) {
			this.zones = zn[0];
			this.networks = zn[1];

			return this.super('load', section_id);
		}, this));
	},

	filter: function(section_id, value) {
		return true;
	},

	lookupZone: function(name) {
		return this.zones.filter(function(zone) { return zone.getName() == name; })[0];
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var values = L.toArray((cfgvalue != null) ? cfgvalue : this.default),
		    isOutputOnly = false,
		    choices = {};

		if (this.option == 'dest') {
			for (var i = 0; i < this.section.children.length; i++) {
				var opt = this.section.children[i];
				if (opt.option == 'src') {
					var val = opt.cfgvalue(section_id) || opt.default;
					isOutputOnly = (val == null || val == '');
					break;
				}
			}

			this.title = isOutputOnly ? _('Output zone') : _('Destination zone');
		}

		if (this.allowlocal) {
			choices[''] = E('span', { 'class': 'zonebadge', 'style': firewall.getZoneColorStyle(null) },
				[ E('strong', _('Device')), (this.allowany || this.allowlocal)
					? ' (%s)'.format(this.option != 'dest' ? _('output') : _('input')) : '' ]);
		}
		else if (!this.multiple && (this.rmempty || this.optional)) {
			choices[''] = E('span', { 'class': 'zonebadge', 'style': firewall.getZoneColorStyle(null) },
				[ E('em', _('unspecified')) ]);
		}

		if (this.allowany) {
			choices['*'] = E('span', { 'class': 'zonebadge', 'style': firewall.getZoneColorStyle(null) },
				[ E('strong', _('Any zone')), (this.allowany && this.allowlocal && !isOutputOnly)
					? ' (%s)'.format(_('forward')) : '' ]);
		}

		for (var i = 0; i < this.zones.length; i++) {
			var zone = this.zones[i],
			    name = zone.getName(),
			    networks = zone.getNetworks();

			if (!this.filter(section_id, name))
				continue;

			choices[name] = zoneBadge(zone, name, networks);
		}

		var widget = new ui.Dropdown(values, choices, {
			id: this.cbid(section_id),
			name: this.option,
			sort: true,
			multiple: this.multiple,
			optional: this.optional || this.rmempty,
			disabled: (this.readonly != null) ? this.readonly : this.map.readonly,
			select_placeholder: E('em', _('unspecified')),
			display_items: this.display_size || this.size || 3,
			dropdown_items: this.dropdown_size || this.size || 5,
			validate: L.bind(this.validate, this, section_id),
			create: !this.nocreate,
			create_markup: null
		});

		return widget.render();
	},

	formvalue: function(section_id) {
		var elem = this.getUIElement(section_id),
		    v = elem ? elem.getValue() : null;

		return this.multiple ? L.toArray(v) : v;
	}
});

var CBIZoneForwards = form.DummyValue.extend({
	__name__: 'CBI.ZoneForwards',

	load: function(section_id) {
		return Promise.all([
			firewall.getDefaults(),
			firewall.getZones(),
			network.getNetworks(),
			network.getDevices()
		]).then(L.bind(function(dznd) {
			this.defaults = dznd[0];
			this.zones = dznd[1];

			return this.super('load', section_id);
		}, this));
	},

	renderZone: function(zone) {
		return zoneBadge(zone, zone.getName(), zone.getNetworks());
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var value = (cfgvalue != null) ? cfgvalue : this.default,
		    zone = this.zones.filter(function(z) { return z.getName() == value; })[0];

		if (!zone)
			return E([]);

		var forwards = zone.getForwardingsBy('src'),
		    dzones = [];

		for (var i = 0; i < forwards.length; i++) {
			var dz = forwards[i].getDestinationZone();

			if (dz)
				dzones.push(this.renderZone(dz));
		}

		return E('div', { 'class': 'zone-forwards' }, [
			E('div', { 'class': 'zone-src' }, this.renderZone(zone)),
			E('span', '⇒'),
			E('div', { 'class': 'zone-dest' },
				dzones.length ? dzones : E('span', { 'class': 'zonebadge', 'style': firewall.getZoneColorStyle(null) },
					E('em', _('none'))))
		]);
	}
});

var CBINetworkSelect = form.ListValue.extend({
	__name__: 'CBI.NetworkSelect',

	load: function(section_id) {
		return network.getNetworks().then(L.bind(function(networks) {
			this.networks = networks;

			return this.super('load', section_id);
		}, this));
	},

	filter: function(section_id, value) {
		return true;
	},

	renderIfaceBadge: function(network) {
		var span = E('span', { 'class': 'ifacebadge' }, [ network.getName() ]),
		    dev = network.getDevice();

		if (dev)
			L.dom.append(span, [ ': ', dev.getName() ]);
		else
			L.dom.append(span, [ ': ', E('em', _('(no interfaces attached)')) ]);

		return span;
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var values = L.toArray((cfgvalue != null) ? cfgvalue : this.default),
		    choices = {};

		for (var i = 0; i < this.networks.length; i++) {
			var network = this.networks[i],
			    name = network.getName();

			if (name == this.exclude || !this.filter(section_id, name))
				continue;

			if (name == 'loopback' && !this.loopback)
				continue;

			if (this.novirtual && network.isVirtual())
				continue;

			choices[name] = this.renderIfaceBadge(network);
		}

		var widget = new ui.Dropdown(this.multiple ? values : values[0], choices, {
			id: this.cbid(section_id),
			name: this.option,
			sort: true,
			multiple: this.multiple,
			optional: this.optional || this.rmempty,
			disabled: (this.readonly != null) ? this.readonly : this.map.readonly,
			select_placeholder: E('em', _('unspecified')),
			display_items: this.display_size || this.size || 3,
			dropdown_items: this.dropdown_size || this.size || 5,
			validate: L.bind(this.validate, this, section_id),
			create: !this.nocreate,
			create_markup: null
		});

		return widget.render();
	},

	textvalue: function(section_id) {
		var cfgvalue = this.cfgvalue(section_id),
		    values = L.toArray((cfgvalue != null) ? cfgvalue : this.default),
		    rv = E([]);

		for (var i = 0; i < (this.networks || []).length; i++) {
			var network = this.networks[i],
			    name = network.getName();

			if (values.indexOf(name) == -1)
				continue;

			if (rv.length)
				L.dom.append(rv, ' ');

			L.dom.append(rv, this.renderIfaceBadge(network));
		}

		if (!rv.firstChild)
			L.dom.append(rv, E('em', _('unspecified')));

		return rv;
	}
});

var CBIDeviceSelect = form.ListValue.extend({
	__name__: 'CBI.DeviceSelect',

	load: function(section_id) {
		return network.getDevices().then(L.bind(function(devices) {
			this.devices = devices;

			return this.super('load', section_id);
		}, this));
	},

	filter: function(section_id, value) {
		return true;
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var values = L.toArray((cfgvalue != null) ? cfgvalue : this.default),
		    choices = {},
		    checked = {};

		for (var i = 0; i < values.length; i++)
			checked[values[i]] = true;

		values = [];

		if (!this.multiple && (this.rmempty || this.optional))
			choices[''] = E('em', _('unspecified'));

		for (var i = 0; i < this.devices.length; i++) {
			var device = this.devices[i],
			    name = device.getName(),
			    type = device.getType();

			if (name == 'lo' || name == this.exclude || !this.filter(section_id, name))
				continue;

			if (this.noaliases && type == 'alias')
				continue;

			if (this.nobridges && type == 'bridge')
				continue;

			if (this.noinactive && device.isUp() == false)
				continue;

			choices[name] = E('span', { 'class': 'ifacebadge', 'data-type': type }, [ name ]);

			if (checked[name])
				values.push(name);
		}

		for (var name in checked)
			if (!choices[name] && name != '') {
				choices[name] = E('span', { 'class': 'ifacebadge' }, [ name ]);
				values.push(name);
			}

		var widget = new ui.Dropdown(this.multiple ? values : values[0], choices, {
			id: this.cbid(section_id),
			name: this.option,
			sort: true,
			multiple: this.multiple,
			optional: this.optional || this.rmempty,
			disabled: (this.readonly != null) ? this.readonly : this.map.readonly,
			select_placeholder: E('em', _('unspecified')),
			display_items: this.display_size || this.size || 3,
			dropdown_items: this.dropdown_size || this.size || 5,
			validate: L.bind(this.validate, this, section_id),
			create: !this.nocreate,
			create_markup: null
		});

		return widget.render();
	}
});

var CBIUserSelect = form.ListValue.extend({
	__name__: 'CBI.UserSelect',

	load: function(section_id) {
		return getUsers().then(L.bind(function(users) {
			delete this.keylist;
			delete this.vallist;
			for (var i = 0; i < users.length; i++)
				this.value(users[i]);

			return this.super('load', section_id);
		}, this));
	},

	filter: function(section_id, value) {
		return true;
	}
});

var CBIGroupSelect = form.ListValue.extend({
	__name__: 'CBI.GroupSelect',

	load: function(section_id) {
		return getGroups().then(L.bind(function(groups) {
			for (var i = 0; i < groups.length; i++)
				this.value(groups[i]);

			return this.super('load', section_id);
		}, this));
	},

	filter: function(section_id, value) {
		return true;
	}
});

return L.Class.extend({
	ZoneSelect: CBIZoneSelect,
	ZoneForwards: CBIZoneForwards,
	NetworkSelect: CBINetworkSelect,
	DeviceSelect: CBIDeviceSelect,
	UserSelect: CBIUserSelect,
	GroupSelect: CBIGroupSelect
});
