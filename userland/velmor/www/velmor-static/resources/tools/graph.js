'use strict';
'require rpc';

/* The real-time graphs: the collector's one-second samples drawn into an
 * SVG template 300 px high, 5 px per sample, scaled to the largest value
 * shown, with current, average and peak per line; refreshed by the poller. */

var callRealtimeStats = rpc.declare({
	object: 'velmor',
	method: 'getRealtimeStats',
	params: [ 'mode', 'device' ],
	expect: { result: [] }
});

var STEP = 5, HEIGHT = 300, SVGNS = 'http://www.w3.org/2000/svg';

function loadTemplate(name) {
	return L.Request.get(L.resource('svg/%s.svg'.format(name)), { cache: true }).then(function(res) {
		if (!res.ok)
			L.raise('NetworkError', 'HTTP error %d while loading the graph template', res.status);
		return res.text();
	});
}

/* The scale's top: the peak rounded up to a step of 2, 10, 100 or 1000
 * times a power of 1024. */
function scaleTop(peak) {
	if (!(peak > 0))
		return 1;

	var size = Math.floor(Math.log2(peak)),
	    div = Math.pow(2, size - (size % 10)),
	    mult = peak / div;

	mult = (mult < 5) ? 2 : ((mult < 50) ? 10 : ((mult < 500) ? 100 : 1000));

	return peak + (mult * div) - (peak % (mult * div));
}

/* One graph: `lines` are { line: <polyline id>, index: <field of the
 * sample>, multiply, offset, counter } (a counter's value is its change per
 * second), `fetch` yields the samples ([time, v1, v2, ...]), `cb(svg, info)`
 * fills the labels. */
var Graph = L.Class.extend({
	__init__: function(template, lines, fetch, cb, cls) {
		this.lines = lines;
		this.fetch = fetch;
		this.cb = cb;
		this.node = E('div', { 'style': 'width:100%;height:%dpx'.format(HEIGHT), 'class': cls || 'realtime-graph' },
			E(template.replace(/^<\?xml[^>]*>\s*/, '')));
		this.svg = this.node.firstElementChild;
		this.timestamp = 0;
		this.fill = 1;
		this.prev = null;
	},

	/* Lays the graph out once it is in the document. */
	setup: function() {
		var view = document.querySelector('#view'),
		    G = this.svg.firstElementChild;

		this.width = Math.max((this.node.offsetWidth || view.offsetWidth) - 2, STEP * 60);
		this.height = HEIGHT - 2;
		this.wanted = Math.floor(this.width / STEP);
		this.values = this.lines.map(function() { return [] });

		for (var i = 0; i < this.values.length; i++)
			for (var j = 0; j < this.wanted; j++)
				this.values[i][j] = 0;

		/* a line and a label per minute */
		for (var i = this.width % (STEP * 60); i < this.width; i += STEP * 60) {
			var line = document.createElementNS(SVGNS, 'line');
			line.setAttribute('x1', i);
			line.setAttribute('y1', 0);
			line.setAttribute('x2', i);
			line.setAttribute('y2', '100%');
			line.setAttribute('style', 'stroke:black;stroke-width:0.1');

			var text = document.createElementNS(SVGNS, 'text');
			text.setAttribute('x', i + 5);
			text.setAttribute('y', 15);
			text.setAttribute('style', 'fill:#eee; font-size:9pt; font-family:sans-serif; text-shadow:1px 1px 1px #000');
			text.appendChild(document.createTextNode(Math.round((this.width - i) / STEP / 60) + 'm'));

			G.appendChild(line);
			G.appendChild(text);
		}
	},

	update: function(data) {
		var info = { line_current: [], line_average: [], line_peak: [] },
		    last = NaN;

		if (this.width == null)
			this.setup();

		data = Array.isArray(data) ? data : [];

		for (var j = 0; j < data.length; j++) {
			var rec = data[j];

			if (!Array.isArray(rec) || rec[0] <= this.timestamp)
				continue;

			var prev = this.prev;
			this.prev = rec;

			for (var i = 0; i < this.lines.length; i++) {
				var l = this.lines[i],
				    idx = (l.index != null) ? l.index : i + 1,
				    v = +rec[idx] || 0;

				if (l.counter) {
					if (!prev)
						continue;
					var dt = Math.max(rec[0] - prev[0], 1);
					v = Math.max(v - (+prev[idx] || 0), 0) / dt;
				}

				v *= (l.multiply != null) ? l.multiply : 1;
				v -= Math.min(v, l.offset || 0);
				this.values[i].push(v);
			}

			if (!prev && this.lines.some(function(l) { return l.counter }))
				continue;

			this.fill++;
			last = rec[0];
		}

		if (!isNaN(last))
			this.timestamp = last;

		this.fill = Math.min(this.fill, this.wanted);

		for (var i = 0; i < this.values.length; i++) {
			var vals = this.values[i] = this.values[i].slice(-this.wanted);

			info.line_current[i] = vals.length ? vals[vals.length - 1] : 0;
			info.line_peak[i] = NaN;
			info.line_average[i] = 0;

			for (var j = 0; j < vals.length; j++) {
				info.line_peak[i] = isNaN(info.line_peak[i]) ? vals[j] : Math.max(info.line_peak[i], vals[j]);
				info.line_average[i] += vals[j];
			}

			info.line_average[i] = info.line_average[i] / Math.max(this.fill, 1);
		}

		info.peak = scaleTop(Math.max.apply(Math, info.line_peak.concat([0])));

		var scale = this.height / info.peak;

		for (var i = 0; i < this.lines.length; i++) {
			var el = this.svg.firstElementChild.getElementById(this.lines[i].line),
			    pt = '0,' + this.height,
			    y = this.height;

			if (!el)
				continue;

			for (var j = 0; j < this.values[i].length; j++) {
				y = this.height - Math.floor(this.values[i][j] * scale);
				pt += ' ' + (j * STEP) + ',' + (isNaN(y) ? this.height : y);
			}

			pt += ' ' + this.width + ',' + y + ' ' + this.width + ',' + this.height;
			el.setAttribute('points', pt);
		}

		info.label_25 = 0.25 * info.peak;
		info.label_50 = 0.50 * info.peak;
		info.label_75 = 0.75 * info.peak;
		info.timeframe = this.wanted / 60;

		if (typeof(this.cb) == 'function')
			this.cb(this.svg, info);

		return info;
	},

	poll: function() {
		return L.resolveDefault(this.fetch(), []).then(L.bind(this.update, this));
	}
});

/* The table under a graph: one row per line with its colour, then
 * current, average and peak in cells with the ids <prefix><n>_cur,
 * _avg and _peak. */
function legend(prefix, rows) {
	var table = E('table', { 'class': 'table', 'style': 'width:100%;table-layout:fixed' }, [
		E('tr', { 'class': 'tr' }, [
			E('th', { 'class': 'th right' }, [ '' ]),
			E('th', { 'class': 'th right' }, [ _('Current') ]),
			E('th', { 'class': 'th right' }, [ _('Average') ]),
			E('th', { 'class': 'th right' }, [ _('Peak') ])
		])
	]);

	for (var i = 0; i < rows.length; i++)
		table.appendChild(E('tr', { 'class': 'tr' }, [
			E('td', { 'class': 'td right' }, [ E('strong', { 'style': 'border-bottom:2px solid ' + rows[i][1] }, [ rows[i][0] ]) ]),
			E('td', { 'class': 'td right', 'id': '%s%02d_cur'.format(prefix, i) }, [ '-' ]),
			E('td', { 'class': 'td right', 'id': '%s%02d_avg'.format(prefix, i) }, [ '-' ]),
			E('td', { 'class': 'td right', 'id': '%s%02d_peak'.format(prefix, i) }, [ '-' ])
		]));

	return table;
}

function fillLegend(root, prefix, info, fmt) {
	for (var i = 0; i < info.line_current.length; i++) {
		var cur = root.querySelector('#%s%02d_cur'.format(prefix, i)),
		    avg = root.querySelector('#%s%02d_avg'.format(prefix, i)),
		    peak = root.querySelector('#%s%02d_peak'.format(prefix, i));

		if (cur) L.dom.content(cur, fmt(info.line_current[i], i));
		if (avg) L.dom.content(avg, fmt(info.line_average[i], i));
		if (peak) L.dom.content(peak, fmt(info.line_peak[i], i));
	}
}

function fillScale(svg, info, fmt) {
	var G = svg.firstElementChild;

	[ '25', '50', '75' ].forEach(function(n) {
		var el = G.getElementById('label_' + n);
		if (el && el.firstChild)
			el.firstChild.data = fmt(info['label_' + n]);
	});
}

/* Starts polling the graphs (every `interval` seconds) once they are laid
 * out. */
function start(graphs, interval) {
	window.requestAnimationFrame(function() {
		graphs.forEach(function(g) { g.setup() });
		L.Poll.add(function() {
			return Promise.all(graphs.map(function(g) { return g.poll() }));
		}, interval || 3);
	});
}

return L.Class.extend({
	STEP: STEP,
	HEIGHT: HEIGHT,
	stats: callRealtimeStats,
	loadTemplate: loadTemplate,
	scaleTop: scaleTop,
	Graph: Graph,
	legend: legend,
	fillLegend: fillLegend,
	fillScale: fillScale,
	start: start
});
