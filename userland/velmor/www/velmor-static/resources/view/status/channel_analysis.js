'use strict';
'require rpc';
'require ui';
'require network';
'require tools.prng as random';

/* Per radio a chart of the networks its scan sees, drawn over the
 * radio's channels (each network as a hill as wide as the channels it
 * covers and as high as its signal, in the colour its SSID derives), and
 * the same networks as a table. */

var callFrequencyList = rpc.declare({
	object: 'plenko',
	method: 'freqlist',
	params: [ 'device' ],
	expect: { results: [] }
});

var SVGNS = 'http://www.w3.org/2000/svg',
    HEIGHT = 300, SLOT = 30, PAD = 20;

function svg(tag, attrs, children) {
	var node = document.createElementNS(SVGNS, tag);

	for (var k in attrs)
		if (attrs[k] != null)
			node.setAttribute(k, attrs[k]);

	(children || []).forEach(function(c) {
		node.appendChild(typeof(c) == 'string' ? document.createTextNode(c) : c);
	});

	return node;
}

/* The height of a signal in dBm: -100 at the bottom, -20 near the top. */
function signalHeight(signal) {
	var s = Math.max(-100, Math.min(-20, +signal || -100));
	return (s + 100) / 80 * (HEIGHT - 2 * PAD);
}

return L.view.extend({
	load: function() {
		return network.getWifiDevices().then(function(radios) {
			return Promise.all(radios.map(function(radio) {
				return Promise.all([
					L.resolveDefault(callFrequencyList(radio.getName()), []),
					L.resolveDefault(radio.getScanList(), [])
				]).then(function(res) {
					return { radio: radio, freqs: res[0], scan: res[1] };
				});
			}));
		});
	},

	renderChart: function(data) {
		var channels = data.freqs.map(function(f) { return +f.channel; })
			.filter(function(c, i, a) { return !isNaN(c) && a.indexOf(c) == i; })
			.sort(function(a, b) { return a - b; });

		data.scan.forEach(function(net) {
			if (net.channel != null && channels.indexOf(+net.channel) == -1)
				channels.push(+net.channel);
		});

		channels.sort(function(a, b) { return a - b; });

		var width = Math.max(channels.length, 1) * SLOT + 2 * PAD,
		    base = HEIGHT - PAD,
		    five = (data.freqs[0] && data.freqs[0].mhz > 3000),
		    x = function(ch) { return PAD + (channels.indexOf(ch) + 0.5) * SLOT; },
		    chart = svg('svg', { 'width': width, 'height': HEIGHT, 'class': 'channel-graph',
		                         'viewBox': '0 0 %d %d'.format(width, HEIGHT) });

		chart.appendChild(svg('line', { x1: PAD, y1: base, x2: width - PAD, y2: base, stroke: 'currentColor' }));

		channels.forEach(function(ch) {
			chart.appendChild(svg('text', { x: x(ch), y: HEIGHT - 4, 'text-anchor': 'middle', 'font-size': 10,
			                                fill: 'currentColor' }, [ String(ch) ]));
		});

		data.scan.forEach(function(net) {
			var ch = +net.channel;

			if (channels.indexOf(ch) == -1)
				return;

			/* 20 MHz wide: two channels to each side on 2.4 GHz, the slot
			 * itself on 5 GHz */
			var half = five ? SLOT / 2 : 2 * SLOT,
			    h = signalHeight(net.signal),
			    cx = x(ch),
			    color = random.derive_color(net.ssid || net.bssid || '');

			chart.appendChild(svg('polygon', {
				'points': '%d,%d %d,%d %d,%d %d,%d'.format(cx - half, base, cx - half / 2, base - h,
					cx + half / 2, base - h, cx + half, base),
				'fill': color, 'fill-opacity': 0.5, 'stroke': color,
				'data-ssid': net.ssid || ''
			}, [ svg('title', {}, [ '%s (%s dBm)'.format(net.ssid || net.bssid || '?', net.signal) ]) ]));
			chart.appendChild(svg('text', { x: cx, y: base - h - 4, 'text-anchor': 'middle', 'font-size': 10,
			                                fill: 'currentColor' }, [ net.ssid || _('hidden') ]));
		});

		return chart;
	},

	render: function(all) {
		var body = E('div', { 'id': 'channel_analysis' });

		if (!all.length)
			body.appendChild(E('p', {}, [ E('em', {}, [ _('No wireless radio is configured.') ]) ]));

		all.forEach(L.bind(function(data) {
			var table = new ui.Table([ _('SSID'), _('Channel'), _('Signal'), _('BSSID') ], {},
				E('em', _('No networks seen.')));

			table.update(data.scan.slice().sort(function(a, b) { return (b.signal || -200) - (a.signal || -200); })
				.map(function(net) {
					return [ net.ssid || E('em', {}, [ _('hidden') ]), net.channel != null ? String(net.channel) : '?',
						net.signal != null ? '%d dBm'.format(net.signal) : '?', net.bssid || '' ];
				}));

			body.appendChild(E('div', { 'class': 'cbi-section', 'data-radio': data.radio.getName() }, [
				E('h3', {}, [ data.radio.getI18n() ]),
				E('div', { 'style': 'overflow-x:auto' }, [ this.renderChart(data) ]),
				E('div', { 'class': 'channel-networks' }, [ table.render() ])
			]));
		}, this));

		return E([], [
			E('h2', {}, [ _('Channel Analysis') ]),
			E('p', {}, [ _('The networks each radio sees, by channel and signal strength.') ]),
			body
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
