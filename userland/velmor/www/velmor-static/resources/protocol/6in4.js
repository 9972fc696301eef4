'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^6in4-.+$/);

return network.registerProtocol('6in4', {
	getI18n: function() {
		return _("IPv6-in-IPv4 (RFC4213)");
	},

	getPackageName: function() {
		return '6in4';
	},

	getDevice: function() {
		return network.instantiateDevice('6in4-' + this.sid, this);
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
		o = s.taboption('general', form.Value, 'ip6addr', _("Local IPv6 address"));
		o.datatype = 'cidr6';
		o = s.taboption('general', form.Value, 'ip6prefix', _("IPv6 routed prefix"));
		o.datatype = 'cidr6';
		o = s.taboption('general', form.Flag, '_update', _("Dynamic tunnel"));
		o = s.taboption('general', form.Value, 'tunnelid', _("Tunnel ID"));
		o = s.taboption('general', form.Value, 'username', _("Tunnel broker username"));
		o = s.taboption('general', form.Value, 'password', _("Password"));
		o.password = true;
		o = s.taboption('general', form.Value, 'ttl', _("Use TTL on tunnel interface"));
		o.datatype = 'range(1,255)';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1480)';
	}
});
