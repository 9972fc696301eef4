'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^pppoa-.+$/);

return network.registerProtocol('pppoa', {
	getI18n: function() {
		return _("PPPoATM");
	},

	getPackageName: function() {
		return 'ppp-mod-pppoa';
	},

	getDevice: function() {
		return network.instantiateDevice('pppoa-' + this.sid, this);
	},

	isFloating: function() {
		return false;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'encaps', _("PPPoA Encapsulation"));
		o = s.taboption('general', form.Value, 'atmdev', _("ATM device number"));
		o.datatype = 'uinteger';
		o = s.taboption('general', form.Value, 'vci', _("ATM Virtual Channel Identifier (VCI)"));
		o.datatype = 'uinteger';
		o = s.taboption('general', form.Value, 'vpi', _("ATM Virtual Path Identifier (VPI)"));
		o.datatype = 'uinteger';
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
