'use strict';
'require rpc';
'require network';

/* The built-in Ethernet ports: link, speed and duplex, counters and the
 * networks each port belongs to. */

var callBuiltinPorts = rpc.declare({
	object: 'velmor',
	method: 'getBuiltinEthernetPorts',
	expect: { result: [] }
});

function portState(dev) {
	if (!dev || !dev.getCarrier())
		return _('no link');

	var speed = dev.getSpeed(),
	    duplex = dev.getDuplex();

	return '%s%s'.format(speed > 0 ? _('%d Mbit/s').format(speed) : _('connected'),
		duplex ? ', ' + (duplex == 'full' ? _('full-duplex') : _('half-duplex')) : '');
}

return L.Class.extend({
	title: _('Port status'),

	load: function() {
		return L.resolveDefault(callBuiltinPorts(), []).then(function(ports) {
			return network.getDevices().then(function(devices) {
				var byname = {};

				(devices || []).forEach(function(d) { byname[d.getName()] = d; });

				return (Array.isArray(ports) ? ports : []).filter(function(p) {
					return L.isObject(p) && typeof(p.device) == 'string';
				}).map(function(p) {
					return { role: p.role, name: p.device, dev: byname[p.device] };
				});
			});
		});
	},

	render: function(ports) {
		if (!ports.length)
			return null;

		var box = E('div', { 'class': 'ports-status-table' });

		ports.forEach(function(p) {
			var dev = p.dev,
			    nets = dev ? dev.getNetworks().map(function(n) { return n.getName(); }) : [];

			box.appendChild(E('div', {
				'class': 'ifacebox port-' + ((dev && dev.getCarrier()) ? 'up' : 'down'),
				'data-port': p.name
			}, [
				E('div', { 'class': 'ifacebox-head' }, [
					E('strong', {}, [ p.name ]), ' ',
					E('small', {}, [ p.role || '' ])
				]),
				E('div', { 'class': 'ifacebox-body left' }, [
					E('div', { 'class': 'port-link' }, [ portState(dev) ]),
					E('div', { 'class': 'port-counters' }, [
						'▲ %.2mB ▼ %.2mB'.format(dev ? dev.getTXBytes() : 0, dev ? dev.getRXBytes() : 0)
					]),
					E('div', { 'class': 'port-networks' }, [ nets.length ? nets.join(', ') : '-' ])
				])
			]));
		});

		return box;
	}
});
