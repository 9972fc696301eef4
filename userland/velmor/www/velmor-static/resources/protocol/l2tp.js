'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^l2tp-.+$/);

return network.registerProtocol('l2tp', {
	getI18n: function() {
		return _("L2TP");
	},

	getPackageName: function() {
		return 'xl2tpd';
	},

	getDevice: function() {
		return network.instantiateDevice('l2tp-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'server', _("L2TP Server"));
		o.datatype = 'or(hostname, hostport, ipaddrport(1))';
		o = s.taboption('general', form.Value, 'username', _("PAP/CHAP username"));
		o = s.taboption('general', form.Value, 'password', _("PAP/CHAP password"));
		o.password = true;
		o = s.taboption('general', form.Value, 'ppp_ipv6', _("Obtain IPv6 address"));
		o = s.taboption('general', form.Value, 'mtu', _("Override MTU"));
		o.datatype = 'max(9200)';
	}
});
