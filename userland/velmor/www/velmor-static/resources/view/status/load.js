'use strict';
'require tools.graph as graph';

/* The load average graph (1, 5 and 15 minutes). */

return L.view.extend({
	load: function() {
		return graph.loadTemplate('load');
	},

	render: function(svg) {
		var g = new graph.Graph(svg, [
			{ line: 'load01', multiply: 0.01 },
			{ line: 'load05', multiply: 0.01 },
			{ line: 'load15', multiply: 0.01 }
		], function() {
			return graph.stats('load');
		}, function(svg, info) {
			var fmt = function(v) { return '%.2f'.format(v) };
			graph.fillScale(svg, info, fmt);
			graph.fillLegend(document.querySelector('#view'), 'lb_load', info, fmt);
		}, 'load-graph');

		var view = E('div', {}, [
			E('h2', {}, [ _('Load') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('This page gives an overview over the system load averages.') ]),
			g.node,
			graph.legend('lb_load', [
				[ _('1 Minute Load:'), '#ff0000' ],
				[ _('5 Minute Load:'), '#ff6600' ],
				[ _('15 Minute Load:'), '#ffaa00' ]
			])
		]);

		graph.start([ g ], 3);

		return view;
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
