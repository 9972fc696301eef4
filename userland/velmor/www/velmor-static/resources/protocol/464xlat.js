'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^464-.+$/);

return network.registerProtocol('464xlat', {
	getI18n: function() {
		return _("464XLAT (CLAT)");
	},

	getPackageName: function() {
		return '464xlat';
	},

	getDevice: function() {
		return network.instantiateDevice('464-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'ip6prefix', _("IPv6 prefix"));
		o.datatype = 'ip6addr';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1500)';
	}
});
