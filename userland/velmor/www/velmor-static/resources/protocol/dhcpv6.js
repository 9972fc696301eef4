'use strict';
'require form';
'require network';

return network.registerProtocol('dhcpv6', {
	getI18n: function() {
		return _("DHCPv6 client");
	},

	getPackageName: function() {
		return 'fennic6c';
	},

	isFloating: function() {
		return false;
	},

	isVirtual: function() {
		return false;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'reqaddress', _("Request IPv6-address"));
		o = s.taboption('general', form.Value, 'reqprefix', _("Request IPv6-prefix of length"));
		o = s.taboption('general', form.Flag, 'norelease', _("Do not send a Release when restarting"));
		o = s.taboption('general', form.Value, 'clientid', _("Client ID to send when requesting DHCP"));
		o.datatype = 'hexstring';
	}
});
