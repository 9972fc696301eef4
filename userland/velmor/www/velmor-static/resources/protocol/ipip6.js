'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^ipip6-.+$/);

return network.registerProtocol('ipip6', {
	getI18n: function() {
		return _("IPv4 over IPv6 (RFC2473-IPIPv6)");
	},

	getPackageName: function() {
		return 'ds-lite';
	},

	getDevice: function() {
		return network.instantiateDevice('ipip6-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'peeraddr', _("Remote IPv6 address"));
		o.datatype = 'ip6addr("nomask")';
		o = s.taboption('general', form.Value, 'ip4ifaddr', _("Local IPv4 address"));
		o.datatype = 'ip4addr("nomask")';
		o = s.taboption('general', form.Value, 'ip6addr', _("Local IPv6 address"));
		o.datatype = 'ip6addr("nomask")';
		o = s.taboption('general', form.Value, 'encaplimit', _("Encapsulation limit"));
		o.datatype = 'or("ignore",range(0,255))';
		o = s.taboption('general', form.Flag, 'defaultroute', _("Default gateway"));
		o = s.taboption('general', form.Value, 'metric', _("Use gateway metric"));
		o.datatype = 'uinteger';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1500)';
	}
});
