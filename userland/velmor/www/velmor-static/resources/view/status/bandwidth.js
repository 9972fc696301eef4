'use strict';
'require ui';
'require network';
'require tools.graph as graph';

/* Per-device traffic: inbound and outbound rates from the collector's byte
 * counters, with averages and peaks. */

function bits(v) {
	return '%.2mbit/s (%.2mB/s)'.format(v * 8, v);
}

return L.view.extend({
	load: function() {
		return Promise.all([
			graph.loadTemplate('bandwidth'),
			network.getDevices()
		]);
	},

	render: function(data) {
		var svg = data[0],
		    devs = data[1].filter(function(d) { return d.getName() != 'lo' && d.getType() != 'alias' }),
		    graphs = [],
		    panes = E('div', {});

		devs.sort(function(a, b) { return L.naturalCompare(a.getName(), b.getName()) });

		devs.forEach(function(dev, n) {
			var name = dev.getName(),
			    prefix = 'lb_bw%d_'.format(n),
			    pane = E('div', { 'data-tab': name, 'data-tab-title': name }),
			    g = new graph.Graph(svg, [
				{ line: 'rx', index: 1, counter: true },
				{ line: 'tx', index: 3, counter: true }
			], function() {
				return graph.stats('interface', name);
			}, function(svg, info) {
				graph.fillScale(svg, info, function(v) { return '%.2mbit/s'.format(v * 8) });
				graph.fillLegend(pane, prefix, info, bits);
			}, 'bandwidth-graph');

			pane.appendChild(g.node);
			pane.appendChild(graph.legend(prefix, [
				[ _('Inbound:'), '#00ff00' ],
				[ _('Outbound:'), '#0000ff' ]
			]));
			panes.appendChild(pane);
			graphs.push(g);
		});

		var view = E('div', {}, [
			E('h2', {}, [ _('Traffic') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('This page gives an overview over current network traffic.') ]),
			devs.length ? panes : E('em', {}, [ _('No network interfaces') ])
		]);

		if (devs.length) {
			ui.tabs.initTabGroup(panes.childNodes);
			graph.start(graphs, 3);
		}

		return view;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
