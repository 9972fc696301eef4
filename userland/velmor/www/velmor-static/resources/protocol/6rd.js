'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^6rd-.+$/);

return network.registerProtocol('6rd', {
	getI18n: function() {
		return _("IPv6-over-IPv4 (6rd)");
	},

	getPackageName: function() {
		return '6rd';
	},

	getDevice: function() {
		return network.instantiateDevice('6rd-' + this.sid, this);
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
		o = s.taboption('general', form.Value, 'peeraddr', _("Remote IPv4 address"));
		o.datatype = 'ip4addr("nomask")';
		o = s.taboption('general', form.Value, 'ip6prefix', _("IPv6 prefix"));
		o.datatype = 'ip6addr';
		o = s.taboption('general', form.Value, 'ip6prefixlen', _("IPv6 prefix length"));
		o.datatype = 'range(0,128)';
		o = s.taboption('general', form.Value, 'ip4prefixlen', _("IPv4 prefix length"));
		o.datatype = 'range(0,32)';
		o = s.taboption('general', form.Value, 'ttl', _("Use TTL on tunnel interface"));
		o.datatype = 'range(1,255)';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1480)';
	}
});
