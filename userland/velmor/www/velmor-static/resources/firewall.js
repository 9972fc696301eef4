'use strict';
'require vek';
'require tools.prng as random';

/* An object model over the firewall configuration: defaults, zones,
 * forwardings, rules and redirects, with the cascades that keep the
 * configuration consistent when zones are renamed or removed. */

function initFirewallState() {
	return L.resolveDefault(vek.load('firewall'));
}

function isValidName(name) {
	return (typeof(name) == 'string' && /^[a-zA-Z0-9_]+$/.test(name));
}

function lookupZone(name) {
	var z = vek.get('firewall', name);

	if (z != null && z['.type'] == 'zone')
		return new Zone(z['.name']);

	var sections = vek.sections('firewall', 'zone');

	for (var i = 0; i < sections.length; i++) {
		if (sections[i].name != name)
			continue;

		return new Zone(sections[i]['.name']);
	}

	return null;
}

function getColorForName(forName) {
	if (forName == null || forName == '*')
		return '#eeeeee';
	else if (forName == 'lan')
		return '#90f090';
	else if (forName == 'wan')
		return '#f09090';

	return random.derive_color(forName);
}

function rgbOf(colour) {
	var m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
	return m ? [ parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16) ] : [ 238, 238, 238 ];
}

var Firewall = L.Class.extend({
	getDefaults: function() {
		return initFirewallState().then(function() {
			return new Defaults();
		});
	},

	newZone: function() {
		return initFirewallState().then(L.bind(function() {
			var name = 'newzone',
			    count = 1;

			while (lookupZone(name) != null)
				name = 'newzone%d'.format(++count);

			return this.addZone(name);
		}, this));
	},

	addZone: function(name) {
		return initFirewallState().then(L.bind(function() {
			if (!isValidName(name) || lookupZone(name) != null)
				return null;

			var d = new Defaults(),
			    z = vek.add('firewall', 'zone');

			vek.set('firewall', z, 'name',    name);
			vek.set('firewall', z, 'input',   d.getInput()  || 'DROP');
			vek.set('firewall', z, 'output',  d.getOutput() || 'DROP');

			return new Zone(z);
		}, this));
	},

	getZone: function(name) {
		return initFirewallState().then(function() {
			return lookupZone(name);
		});
	},

	getZones: function() {
		return initFirewallState().then(function() {
			var sections = vek.sections('firewall', 'zone'),
			    zones = [];

			for (var i = 0; i < sections.length; i++)
				zones.push(new Zone(sections[i]['.name']));

			zones.sort(function(a, b) { return L.naturalCompare(a.getName(), b.getName()); });

			return zones;
		});
	},

	getZoneByNetwork: function(network) {
		return initFirewallState().then(function() {
			var sections = vek.sections('firewall', 'zone');

			for (var i = 0; i < sections.length; i++)
				if (L.toArray(sections[i].network).indexOf(network) != -1)
					return new Zone(sections[i]['.name']);

			return null;
		});
	},

	deleteZone: function(name) {
		return initFirewallState().then(function() {
			var section = vek.get('firewall', name),
			    found = false;

			if (section != null && section['.type'] == 'zone') {
				found = true;
				name = section.name;
				vek.remove('firewall', section['.name']);
			}
			else if (name != null) {
				var sections = vek.sections('firewall', 'zone');

				for (var i = 0; i < sections.length; i++) {
					if (sections[i].name != name)
						continue;

					found = true;
					vek.remove('firewall', sections[i]['.name']);
				}
			}

			if (found == true) {
				vek.sections('firewall', null, function(s) {
					switch (s['.type']) {
					case 'rule':
					case 'redirect':
					case 'forwarding':
						if (s.src == name || s.dest == name)
							vek.remove('firewall', s['.name']);
						break;
					}
				});
			}

			return found;
		});
	},

	renameZone: function(oldName, newName) {
		return initFirewallState().then(L.bind(function() {
			if (oldName == null || !isValidName(newName))
				return false;

			if (lookupZone(newName) != null)
				return false;

			var sections = vek.sections('firewall', 'zone'),
			    found = false;

			for (var i = 0; i < sections.length; i++) {
				if (sections[i].name != oldName)
					continue;

				vek.set('firewall', sections[i]['.name'], 'name', newName);
				found = true;
			}

			if (found == true) {
				vek.sections('firewall', null, function(s) {
					switch (s['.type']) {
					case 'rule':
					case 'redirect':
					case 'forwarding':
						if (s.src == oldName)
							vek.set('firewall', s['.name'], 'src', newName);
						if (s.dest == oldName)
							vek.set('firewall', s['.name'], 'dest', newName);
						break;
					}
				});
			}

			return found;
		}, this));
	},

	deleteNetwork: function(network) {
		return this.getZones().then(L.bind(function(zones) {
			var rv = false;

			for (var i = 0; i < zones.length; i++)
				if (zones[i].deleteNetwork(network))
					rv = true;

			return rv;
		}, this));
	},

	getColorForName: getColorForName,

	getZoneColorStyle: function(zone) {
		var hex = (zone instanceof Zone) ? zone.getColor() : getColorForName((zone != null && zone != '*') ? zone : null),
		    rgb = rgbOf(hex);

		return '--zone-color-rgb:%d, %d, %d; background-color:rgb(var(--zone-color-rgb))'.format(rgb[0], rgb[1], rgb[2]);
	}
});

var AbstractFirewallItem = L.Class.extend({
	get: function(option) {
		return vek.get('firewall', this.sid, option);
	},

	set: function(option, value) {
		return vek.set('firewall', this.sid, option, value);
	}
});

var Defaults = AbstractFirewallItem.extend({
	__init__: function() {
		var sections = vek.sections('firewall', 'defaults');

		for (var i = 0; i < sections.length; i++) {
			this.sid = sections[i]['.name'];
			break;
		}

		if (this.sid == null)
			this.sid = vek.add('firewall', 'defaults');
	},

	isSynFlood: function() {
		return (this.get('syn_flood') == '1' || this.get('synflood_protect') == '1');
	},

	isDropInvalid: function() {
		return (this.get('drop_invalid') == '1');
	},

	getInput: function() {
		return (this.get('input') || 'DROP').toUpperCase();
	},

	getOutput: function() {
		return (this.get('output') || 'DROP').toUpperCase();
	},

	getForward: function() {
		return (this.get('forward') || 'DROP').toUpperCase();
	}
});

var Zone = AbstractFirewallItem.extend({
	__init__: function(name) {
		var section = vek.get('firewall', name);

		if (section != null && section['.type'] == 'zone') {
			this.sid  = name;
			this.data = section;
		}
		else if (name != null) {
			var sections = vek.sections('firewall', 'zone');

			for (var i = 0; i < sections.length; i++) {
				if (sections[i].name != name)
					continue;

				this.sid  = sections[i]['.name'];
				this.data = sections[i];
				break;
			}
		}
	},

	isMasquerade: function() {
		return (this.get('masq') == '1');
	},

	getName: function() {
		return this.get('name');
	},

	getNetwork: function() {
		return this.get('network');
	},

	getInput: function() {
		return (this.get('input') || 'DROP').toUpperCase();
	},

	getOutput: function() {
		return (this.get('output') || 'DROP').toUpperCase();
	},

	getForward: function() {
		return (this.get('forward') || 'DROP').toUpperCase();
	},

	addNetwork: function(network) {
		var section = vek.get('network', network);

		if (section == null || section['.type'] != 'interface')
			return false;

		var newNetworks = this.getNetworks();

		if (newNetworks.filter(function(net) { return net == network; }).length)
			return false;

		newNetworks.push(network);
		this.set('network', newNetworks);

		return true;
	},

	deleteNetwork: function(network) {
		var oldNetworks = this.getNetworks(),
		    newNetworks = oldNetworks.filter(function(net) { return net != network; });

		if (newNetworks.length > 0)
			this.set('network', newNetworks);
		else
			this.set('network', null);

		return (newNetworks.length < oldNetworks.length);
	},

	getNetworks: function() {
		return L.toArray(this.get('network'));
	},

	clearNetworks: function() {
		this.set('network', null);
	},

	getDevices: function() {
		return L.toArray(this.get('device'));
	},

	getSubnets: function() {
		return L.toArray(this.get('subnet'));
	},

	getForwardingsBy: function(what) {
		var sections = vek.sections('firewall', 'forwarding'),
		    forwards = [];

		for (var i = 0; i < sections.length; i++) {
			if (sections[i].src == null || sections[i].dest == null)
				continue;

			if (sections[i][what] != this.getName())
				continue;

			forwards.push(new Forwarding(sections[i]['.name']));
		}

		return forwards;
	},

	addForwardingTo: function(dest) {
		var forwards = this.getForwardingsBy('src'),
		    zone = lookupZone(dest);

		if (zone == null || zone.getName() == this.getName())
			return null;

		for (var i = 0; i < forwards.length; i++)
			if (forwards[i].getDestination() == zone.getName())
				return null;

		var sid = vek.add('firewall', 'forwarding');

		vek.set('firewall', sid, 'src', this.getName());
		vek.set('firewall', sid, 'dest', zone.getName());

		return new Forwarding(sid);
	},

	addForwardingFrom: function(src) {
		var forwards = this.getForwardingsBy('dest'),
		    zone = lookupZone(src);

		if (zone == null || zone.getName() == this.getName())
			return null;

		for (var i = 0; i < forwards.length; i++)
			if (forwards[i].getSource() == zone.getName())
				return null;

		var sid = vek.add('firewall', 'forwarding');

		vek.set('firewall', sid, 'src', zone.getName());
		vek.set('firewall', sid, 'dest', this.getName());

		return new Forwarding(sid);
	},

	deleteForwardingsBy: function(what) {
		var sections = vek.sections('firewall', 'forwarding'),
		    found = false;

		for (var i = 0; i < sections.length; i++) {
			if (sections[i].src == null || sections[i].dest == null)
				continue;

			if (sections[i][what] != this.getName())
				continue;

			vek.remove('firewall', sections[i]['.name']);
			found = true;
		}

		return found;
	},

	deleteForwarding: function(forwarding) {
		if (!(forwarding instanceof Forwarding))
			return false;

		var section = vek.get('firewall', forwarding.sid);

		if (!section || section['.type'] != 'forwarding')
			return false;

		vek.remove('firewall', section['.name']);

		return true;
	},

	getColor: function(forName) {
		var name = (arguments.length > 0 ? forName : this.getName());

		return getColorForName(name);
	}
});

var Forwarding = AbstractFirewallItem.extend({
	__init__: function(sid) {
		this.sid = sid;
	},

	getSource: function() {
		return this.get('src');
	},

	getDestination: function() {
		return this.get('dest');
	},

	getSourceZone: function() {
		return lookupZone(this.getSource());
	},

	getDestinationZone: function() {
		return lookupZone(this.getDestination());
	}
});

var Rule = AbstractFirewallItem.extend({
	__init__: function(sid) {
		this.sid = sid;
	},

	getSource: function() {
		return this.get('src');
	},

	getDestination: function() {
		return this.get('dest');
	},

	getSourceZone: function() {
		return lookupZone(this.getSource());
	},

	getDestinationZone: function() {
		return lookupZone(this.getDestination());
	}
});

var Redirect = AbstractFirewallItem.extend({
	__init__: function(sid) {
		this.sid = sid;
	},

	getSource: function() {
		return this.get('src');
	},

	getDestination: function() {
		return this.get('dest');
	},

	getSourceZone: function() {
		return lookupZone(this.getSource());
	},

	getDestinationZone: function() {
		return lookupZone(this.getDestination());
	}
});

var firewall = new Firewall();

return L.Class.extend({
	Defaults: Defaults,
	Zone: Zone,
	Forwarding: Forwarding,
	Rule: Rule,
	Redirect: Redirect,

	getDefaults: firewall.getDefaults.bind(firewall),
	newZone: firewall.newZone.bind(firewall),
	addZone: firewall.addZone.bind(firewall),
	getZone: firewall.getZone.bind(firewall),
	getZones: firewall.getZones.bind(firewall),
	getZoneByNetwork: firewall.getZoneByNetwork.bind(firewall),
	deleteZone: firewall.deleteZone.bind(firewall),
	renameZone: firewall.renameZone.bind(firewall),
	deleteNetwork: firewall.deleteNetwork.bind(firewall),
	getColorForName: getColorForName,
	getZoneColorStyle: firewall.getZoneColorStyle.bind(firewall)
});
