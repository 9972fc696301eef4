'use strict';
'require ui';
'require rpc';
'require network';

/* Radios and their networks, then the associated stations, with a
 * disconnect button where the access list permits it and the driver offers
 * it, and the WPS push button of networks that have one. */

var callSessionAccess = rpc.declare({
	object: 'session',
	method: 'access',
	params: [ 'scope', 'object', 'function' ],
	expect: { 'access': false }
});

function wpsCall(ifname, method) {
	return rpc.declare({
		object: 'hostapd.%s'.format(ifname),
		method: method,
		expect: { '': {} }
	});
}

return L.Class.extend({
	title: _('Wireless'),

	handleDelClient: function(wifinet, mac, ev) {
		var row = ev.currentTarget.closest('.tr');

		ev.currentTarget.disabled = true;
		ev.currentTarget.blur();

		return wifinet.disconnectClient(mac, true, 5, 60000).then(function() {
			if (row)
				row.style.opacity = 0.5;
		});
	},

	handleWPS: function(ifname, ev) {
		return wpsCall(ifname, 'wps_start')().then(function() {
			ui.addNotification(null, E('p', _('WPS push button active on %s').format(ifname)), 'info');
		});
	},

	load: function() {
		return Promise.all([
			network.getWifiDevices(),
			network.getWifiNetworks(),
			network.getHostHints(),
			L.resolveDefault(callSessionAccess('access-group', 'velmor-mod-status-index-wifi', 'write'), false)
		]).then(function(radios_networks_hints) {
			var tasks = [];

			for (var i = 0; i < radios_networks_hints[1].length; i++)
				tasks.push(L.resolveDefault(radios_networks_hints[1][i].getAssocList(), []).then(L.bind(function(net, list) {
					net.assoclist = list.sort(function(a, b) { return a.mac > b.mac });
				}, this, radios_networks_hints[1][i])));

			return Promise.all(tasks).then(function() {
				return radios_networks_hints;
			});
		});
	},

	renderbox: function(radio, networks) {
		var rows = networks.filter(function(n) { return n.getWifiDeviceName() == radio.getName() }).map(function(net) {
			var up = net.isUp(),
			    quality = net.getSignalPercent();

			return E('div', { 'class': 'ifacebox-body', 'data-network': net.getName() }, [
				E('strong', {}, [ _('SSID'), ': ', net.getActiveSSID() || net.getSSID() || '?' ]), E('br'),
				E('span', {}, [ _('Mode'), ': ', net.getActiveMode() ]), E('br'),
				E('span', {}, [ _('BSSID'), ': ', up ? (net.getActiveBSSID() || '-') : '-' ]), E('br'),
				E('span', {}, [ _('Encryption'), ': ', up ? net.getActiveEncryption() : '-' ]), E('br'),
				E('span', {}, [ _('Signal'), ': ', up ? '%d %s (%d%%)'.format(net.getSignal() || 0, _('dBm'), quality >= 0 ? quality : 0) : '-' ]), E('br'),
				E('span', {}, [ _('Associations'), ': ', up ? String((net.assoclist || []).length) : '-' ]),
				(up && net.get('wps_pushbutton') == '1' && this.isWritable)
					? E([], [ E('br'), E('button', { 'class': 'cbi-button cbi-button-apply', 'click': ui.createHandlerFn(this, 'handleWPS', net.getIfname()) }, [ _('Start WPS') ]) ])
					: ''
			]);
		}, this);

		return E('div', { 'class': 'ifacebox', 'data-radio': radio.getName() }, [
			E('div', { 'class': 'ifacebox-head center ' + (radio.isUp() ? 'active' : '') }, [
				E('strong', {}, [ radio.getName() ])
			])
		].concat(rows.length ? rows : [ E('div', { 'class': 'ifacebox-body' }, E('em', _('No wireless networks'))) ]));
	},

	render: function(data) {
		var seen = {},
		    radios = data[0],
		    networks = data[1],
		    hosthints = data[2];

		this.isWritable = (data[3] === true);

		var table = E('div', { 'class': 'network-status-table' });

		for (var i = 0; i < radios.sort(function(a, b) { return a.getName() > b.getName() }).length; i++)
			table.appendChild(this.renderbox(radios[i], networks));

		if (!table.lastElementChild)
			return null;

		var assoclist = new ui.Table([ _('Network'), _('MAC address'), _('Host'), _('Signal / Noise'), _('RX Rate / TX Rate'), this.isWritable ? _('Disconnect') : null ].filter(function(c) { return c != null }),
			{ id: 'wifi_assoclist_table' }, E('em', _('No information available')));

		var rows = [];

		for (var i = 0; i < networks.length; i++) {
			var net = networks[i];

			for (var k = 0; k < (net.assoclist || []).length; k++) {
				var bss = net.assoclist[k],
				    name = hosthints.getHostnameByMACAddr(bss.mac),
				    ipv4 = hosthints.getIPAddrByMACAddr(bss.mac),
				    ipv6 = hosthints.getIP6AddrByMACAddr(bss.mac),
				    hint = name ? [ name, ipv4 || ipv6 ].filter(Boolean).join(' / ') : (ipv4 || ipv6 || '?');

				var row = [
					E('span', {}, [ net.getShortName() ]),
					bss.mac,
					hint,
					'%d / %d %s'.format(bss.signal || 0, bss.noise || 0, _('dBm')),
					'%.1f / %.1f %s'.format(((bss.rx || {}).rate || 0) / 1000, ((bss.tx || {}).rate || 0) / 1000, _('Mbit/s'))
				];

				if (this.isWritable)
					row.push(net.isClientDisconnectSupported()
						? E('button', { 'class': 'cbi-button cbi-button-remove', 'click': ui.createHandlerFn(this, 'handleDelClient', net, bss.mac) }, [ _('Disconnect') ])
						: '-');

				rows.push(row);
			}
		}

		assoclist.update(rows);

		return E([
			table,
			E('h3', _('Associated Stations')),
			assoclist.render()
		]);
	}
});
