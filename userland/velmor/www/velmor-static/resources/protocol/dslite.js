'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^ds-.+$/);

return network.registerProtocol('dslite', {
	getI18n: function() {
		return _("Dual-Stack Lite (RFC6333)");
	},

	getPackageName: function() {
		return 'ds-lite';
	},

	getDevice: function() {
		return network.instantiateDevice('ds-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'peeraddr', _("DS-Lite AFTR address"));
		o.datatype = 'or(hostname,ip6addr("nomask"))';
		o = s.taboption('general', form.Value, 'ip6addr', _("Local IPv6 address"));
		o.datatype = 'ip6addr("nomask")';
		o = s.taboption('general', form.Value, 'encaplimit', _("Encapsulation limit"));
		o.datatype = 'or("ignore",range(0,255))';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1500)';
	}
});
