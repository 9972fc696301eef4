'use strict';
'require fs';
'require rpc';
'require ui';

/* Neighbour tables, routes and rules of both families, as the ip tool
 * prints them, with interface names from the network daemon. */

var callNetworkInterfaceDump = rpc.declare({
	object: 'network.interface',
	method: 'dump',
	expect: { 'interface': [] }
});

function applyMask(addr, prefix) {
	return prefix ? '%s/%s'.format(addr, prefix) : addr;
}

return L.view.extend({
	load: function() {
		var run = function(args) {
			return L.resolveDefault(fs.exec('/sbin/ip', args), { stdout: '' }).then(function(res) { return res.stdout || ''; });
		};

		return Promise.all([
			L.resolveDefault(callNetworkInterfaceDump(), []),
			run([ '-4', 'neigh', 'show' ]),
			run([ '-4', 'route', 'show', 'table', 'all' ]),
			run([ '-4', 'rule', 'show' ]),
			run([ '-6', 'neigh', 'show' ]),
			run([ '-6', 'route', 'show', 'table', 'all' ]),
			run([ '-6', 'rule', 'show' ])
		]);
	},

	getNetworkByDevice: function(networks, dev) {
		for (var i = 0; i < networks.length; i++)
			if (networks[i].l3_device == dev || networks[i].device == dev)
				return networks[i].interface;

		return dev;
	},

	parseNeigh: function(s, networks) {
		return s.split(/\n/).filter(function(l) { return l.trim() != ''; }).map(L.bind(function(line) {
			var f = line.trim().split(/\s+/), r = { addr: f[0] };

			for (var i = 1; i < f.length; i += 2)
				r[f[i]] = f[i + 1];

			return [ r.addr, r.lladdr || '-', this.getNetworkByDevice(networks, r.dev) || '-' ];
		}, this));
	},

	parseRoute: function(s, networks) {
		return s.split(/\n/).filter(function(l) { return l.trim() != ''; }).map(L.bind(function(line) {
			var f = line.trim().split(/\s+/), r = { target: f[0] };

			for (var i = 1; i < f.length; i += 2)
				r[f[i]] = f[i + 1];

			return [ this.getNetworkByDevice(networks, r.dev) || '-', r.target, r.via || '-', r.metric || '0', r.table || 'main' ];
		}, this));
	},

	parseRule: function(s) {
		return s.split(/\n/).filter(function(l) { return l.trim() != ''; }).map(function(line) {
			var m = /^(\d+):\s+(.*)$/.exec(line.trim());
			return m ? [ m[1], m[2] ] : [ '-', line ];
		});
	},

	table: function(id, caps, rows) {
		var t = new ui.Table(caps, { id: id }, E('em', _('No entries available')));
		t.update(rows);
		return t.render();
	},

	render: function(data) {
		var networks = data[0];

		return E([], [
			E('h2', {}, [ _('Routing') ]),
			E('p', {}, [ _('The following rules are currently active on this system.') ]),
			E('h3', {}, [ _('IPv4 Neighbours') ]),
			this.table('neigh4', [ _('IP address'), _('MAC address'), _('Interface') ], this.parseNeigh(data[1], networks)),
			E('h3', {}, [ _('Active IPv4 Routes') ]),
			this.table('route4', [ _('Network'), _('Target'), _('Gateway'), _('Metric'), _('Table') ], this.parseRoute(data[2], networks)),
			E('h3', {}, [ _('Active IPv4 Rules') ]),
			this.table('rule4', [ _('Priority'), _('Rule') ], this.parseRule(data[3])),
			E('h3', {}, [ _('IPv6 Neighbours') ]),
			this.table('neigh6', [ _('IP address'), _('MAC address'), _('Interface') ], this.parseNeigh(data[4], networks)),
			E('h3', {}, [ _('Active IPv6 Routes') ]),
			this.table('route6', [ _('Network'), _('Target'), _('Gateway'), _('Metric'), _('Table') ], this.parseRoute(data[5], networks)),
			E('h3', {}, [ _('Active IPv6 Rules') ]),
			this.table('rule6', [ _('Priority'), _('Rule') ], this.parseRule(data[6]))
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
