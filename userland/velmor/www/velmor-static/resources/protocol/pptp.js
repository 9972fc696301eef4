'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^pptp-.+$/);

return network.registerProtocol('pptp', {
	getI18n: function() {
		return _("PPtP");
	},

	getPackageName: function() {
		return 'ppp-mod-pptp';
	},

	getDevice: function() {
		return network.instantiateDevice('pptp-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'server', _("VPN Server"));
		o.datatype = 'host';
		o = s.taboption('general', form.Value, 'username', _("PAP/CHAP username"));
		o = s.taboption('general', form.Value, 'password', _("PAP/CHAP password"));
		o.password = true;
		o = s.taboption('general', form.Value, 'ppp_ipv6', _("Obtain IPv6 address"));
		o = s.taboption('general', form.Value, 'keepalive', _("LCP echo failure threshold and interval"));
		o = s.taboption('general', form.Value, 'demand', _("Inactivity timeout"));
		o.datatype = 'uinteger';
		o = s.taboption('general', form.Value, 'mtu', _("Override MTU"));
		o.datatype = 'max(9200)';
	}
});
