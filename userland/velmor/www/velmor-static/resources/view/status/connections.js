'use strict';
'require ui';
'require rpc';
'require tools.graph as graph';

/* Connection counts (UDP, TCP, other) and the active connection list with
 * host names where the reverse lookup gives one. */

var callConntrackList = rpc.declare({
	object: 'velmor',
	method: 'getConntrackList',
	expect: { result: [] }
});

var callLookup = rpc.declare({
	object: 'network.rrdns',
	method: 'lookup',
	params: [ 'addrs', 'timeout', 'limit' ],
	expect: { '': {} }
});

return L.view.extend({
	dns: {},

	load: function() {
		return graph.loadTemplate('connections');
	},

	updateList: function(table, list) {
		var rows = [], lookups = [], dns = this.dns;

		list = Array.isArray(list) ? list : [];
		list.sort(function(a, b) { return (+b.bytes || 0) - (+a.bytes || 0) });

		for (var i = 0; i < list.length; i++) {
			var c = list[i],
			    src = c.src != null ? String(c.src) : '',
			    dst = c.dst != null ? String(c.dst) : '';

			[ src, dst ].forEach(function(a) {
				if (a && dns[a] == null && lookups.indexOf(a) == -1)
					lookups.push(a);
			});

			rows.push([
				c.layer3 ? String(c.layer3).toUpperCase() : '-',
				c.layer4 ? String(c.layer4).toUpperCase() : '-',
				(dns[src] || src) + (c.sport ? ':' + c.sport : ''),
				(dns[dst] || dst) + (c.dport ? ':' + c.dport : ''),
				'%1024.2mB (%d %s)'.format(+c.bytes || 0, +c.packets || 0, _('Pkts.'))
			]);
		}

		table.update(rows);

		if (lookups.length)
			return L.resolveDefault(callLookup(lookups.slice(0, 100), 1000, 1000), {}).then(function(res) {
				for (var a in res)
					dns[a] = String(res[a]);
				lookups.forEach(function(a) { if (dns[a] == null) dns[a] = '' });
			});
	},

	render: function(svg) {
		var g = new graph.Graph(svg, [
			{ line: 'udp', index: 1 },
			{ line: 'tcp', index: 2 },
			{ line: 'other', index: 3 }
		], function() {
			return graph.stats('conntrack');
		}, function(svg, info) {
			var fmt = function(v) { return '%d'.format(v) };
			graph.fillScale(svg, info, fmt);
			graph.fillLegend(document.querySelector('#view'), 'lb_conn', info, fmt);
		}, 'connections-graph');

		var table = new ui.Table(
			[ _('Network'), _('Protocol'), _('Source'), _('Destination'), _('Transfer') ],
			{ id: 'connections' }, E('em', _('No information available')));

		var view = E('div', {}, [
			E('h2', {}, [ _('Connections') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('This page gives an overview over currently active network connections.') ]),
			g.node,
			graph.legend('lb_conn', [
				[ _('UDP:'), '#0000ff' ],
				[ _('TCP:'), '#00aa00' ],
				[ _('Other:'), '#ff0000' ]
			]),
			E('h3', {}, [ _('Active Connections') ]),
			table.render()
		]);

		graph.start([ g ], 3);

		L.Poll.add(L.bind(function() {
			return L.resolveDefault(callConntrackList(), []).then(L.bind(this.updateList, this, table));
		}, this), 5);

		return view;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
