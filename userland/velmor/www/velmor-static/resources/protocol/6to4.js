'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^6to4-.+$/);

return network.registerProtocol('6to4', {
	getI18n: function() {
		return _("IPv6-over-IPv4 (6to4)");
	},

	getPackageName: function() {
		return '6rd';
	},

	getDevice: function() {
		return network.instantiateDevice('6to4-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'ipaddr', _("Local IPv4 address"));
		o.datatype = 'ip4addr("nomask")';
		o = s.taboption('general', form.Value, 'ttl', _("Use TTL on tunnel interface"));
		o.datatype = 'range(1,255)';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1480)';
	}
});
