'use strict';
'require rpc';
'require ui';

/* Active DHCP and DHCPv6 leases. */

var callLeases = rpc.declare({
	object: 'velmor-rpc',
	method: 'getDHCPLeases',
	expect: { '': {} }
});

return L.Class.extend({
	title: '',

	load: function() {
		return L.resolveDefault(callLeases(), {});
	},

	render: function(data) {
		var leases = Array.isArray(data.dhcp_leases) ? data.dhcp_leases : [],
		    leases6 = Array.isArray(data.dhcp6_leases) ? data.dhcp6_leases : [];

		var table = new ui.Table(
			[ _('Hostname'), _('IPv4 address'), _('MAC address'), _('Lease time remaining') ],
			{ id: 'status_leases' }, E('em', _('There are no active leases')));

		table.update(leases.map(function(lease) {
			return [
				lease.hostname || '-',
				lease.ipaddr,
				lease.macaddr,
				(lease.expires === false) ? E('em', _('unlimited')) : (lease.expires <= 0 ? E('em', _('expired')) : '%t'.format(lease.expires))
			];
		}));

		var table6 = new ui.Table(
			[ _('Host'), _('IPv6 address'), _('DUID'), _('Lease time remaining') ],
			{ id: 'status_leases6' }, E('em', _('There are no active leases')));

		table6.update(leases6.map(function(lease) {
			return [
				lease.hostname || '-',
				lease.ip6addr || (Array.isArray(lease.ip6addrs) ? lease.ip6addrs.join(' ') : ''),
				lease.duid,
				(lease.expires === false) ? E('em', _('unlimited')) : (lease.expires <= 0 ? E('em', _('expired')) : '%t'.format(lease.expires))
			];
		}));

		return E([
			E('h3', _('Active DHCP Leases')), table.render(),
			E('h3', _('Active DHCPv6 Leases')), table6.render()
		]);
	}
});
