'use strict';
'require fs';
'require network';

/* Upstream (WAN) status and the number of tracked connections. */

function progressbar(value, max) {
	var vn = parseInt(value) || 0,
	    mn = parseInt(max) || 100,
	    pc = Math.floor((100 / mn) * vn);

	return E('div', {
		'class': 'cbi-progressbar',
		'title': '%s / %s (%d%%)'.format(vn, mn, pc)
	}, E('div', { 'style': 'width:%.2f%%'.format(pc) }));
}

function renderbox(ifc, ipv6) {
	var dev = ifc.getL3Device(),
	    active = (dev && ifc.getProtocol() != 'none'),
	    addrs = (ipv6 ? ifc.getIP6Addrs() : ifc.getIPAddrs()),
	    dnssrv = (ipv6 ? ifc.getDNS6Addrs() : ifc.getDNSAddrs());

	return E('div', { 'class': 'ifacebox' }, [
		E('div', { 'class': 'ifacebox-head' }, [ E('strong', {}, [ ipv6 ? _('IPv6 Upstream') : _('IPv4 Upstream') ]) ]),
		E('div', { 'class': 'ifacebox-body left' }, [
			L.itemlist(E('span'), [
				_('Protocol'), ifc.getI18n() || E('em', _('Not connected')),
				_('Address'), addrs[0],
				_('Gateway'), ipv6 ? null : ifc.getGatewayAddr(),
				_('DNS') + ' 1', dnssrv[0],
				_('DNS') + ' 2', dnssrv[1],
				_('Connected'), active && ifc.getUptime() ? '%t'.format(ifc.getUptime()) : null
			])
		])
	]);
}

return L.Class.extend({
	title: _('Network'),

	load: function() {
		return Promise.all([
			network.getWANNetworks(),
			network.getWAN6Networks(),
			L.resolveDefault(fs.trimmed('/proc/sys/net/netfilter/nf_conntrack_count'), null),
			L.resolveDefault(fs.trimmed('/proc/sys/net/netfilter/nf_conntrack_max'), null)
		]);
	},

	render: function(data) {
		var wan_nets = data[0],
		    wan6_nets = data[1],
		    ct_count = +data[2],
		    ct_max = +data[3];

		var netstatus = E('div', { 'class': 'network-status-table' });

		for (var i = 0; i < wan_nets.length; i++)
			netstatus.appendChild(renderbox(wan_nets[i], false));

		for (var i = 0; i < wan6_nets.length; i++)
			netstatus.appendChild(renderbox(wan6_nets[i], true));

		var ctstatus = E('table', { 'class': 'table' });

		if (ct_max)
			ctstatus.appendChild(E('tr', { 'class': 'tr' }, [
				E('td', { 'class': 'td left', 'width': '33%' }, [ _('Active Connections') ]),
				E('td', { 'class': 'td left' }, [ progressbar(ct_count, ct_max) ])
			]));

		return E([ netstatus, ctstatus ]);
	}
});
