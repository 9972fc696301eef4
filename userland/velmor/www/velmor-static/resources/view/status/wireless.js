'use strict';
'require ui';
'require network';
'require tools.graph as graph';

/* Per-radio signal, noise and rate. */

return L.view.extend({
	load: function() {
		return Promise.all([
			graph.loadTemplate('wireless'),
			network.getWifiNetworks()
		]);
	},

	render: function(data) {
		var svg = data[0],
		    ifnames = [],
		    graphs = [],
		    panes = E('div', {});

		data[1].forEach(function(net) {
			var ifname = net.getIfname();
			if (ifname && ifnames.indexOf(ifname) == -1)
				ifnames.push(ifname);
		});

		ifnames.sort(L.naturalCompare);

		ifnames.forEach(function(ifname, n) {
			var prefix = 'lb_wl%d_'.format(n),
			    pane = E('div', { 'data-tab': ifname, 'data-tab-title': ifname }),
			    g = new graph.Graph(svg, [
				{ line: 'rate', index: 1, multiply: 0.001 },
				{ line: 'rssi', index: 2, offset: 155 },
				{ line: 'noise', index: 3, offset: 155 }
			], function() {
				return graph.stats('wireless', ifname);
			}, function(svg, info) {
				graph.fillScale(svg, info, function(v) { return '%d'.format(v) });
				graph.fillLegend(pane, prefix, info, function(v, i) {
					return i == 0 ? '%.2f %s'.format(v, _('Mbit/s')) : '%d %s'.format(v - 155, _('dBm'));
				});
			}, 'wireless-graph');

			pane.appendChild(g.node);
			pane.appendChild(graph.legend(prefix, [
				[ _('Phy Rate:'), '#ff8800' ],
				[ _('Signal:'), '#00aa00' ],
				[ _('Noise:'), '#0000ff' ]
			]));
			panes.appendChild(pane);
			graphs.push(g);
		});

		var view = E('div', {}, [
			E('h2', {}, [ _('Wireless') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('This page gives an overview over currently active wireless connections.') ]),
			ifnames.length ? panes : E('em', {}, [ _('No wireless interfaces') ])
		]);

		if (ifnames.length) {
			ui.tabs.initTabGroup(panes.childNodes);
			graph.start(graphs, 3);
		}

		return view;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
