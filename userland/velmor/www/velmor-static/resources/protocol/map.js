'use strict';
'require form';
'require network';

network.registerPatternVirtual(/^map-.+$/);

return network.registerProtocol('map', {
	getI18n: function() {
		return _("MAP / LW4over6");
	},

	getPackageName: function() {
		return 'map-t';
	},

	getDevice: function() {
		return network.instantiateDevice('map-' + this.sid, this);
	},

	isFloating: function() {
		return true;
	},

	isVirtual: function() {
		return true;
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'maptype', _("Type"));
		o = s.taboption('general', form.Value, 'peeraddr', _("BR / DMR / AFTR"));
		o.datatype = 'ip6addr("nomask")';
		o = s.taboption('general', form.Value, 'ipaddr', _("IPv4 prefix"));
		o.datatype = 'ip4addr("nomask")';
		o = s.taboption('general', form.Value, 'ip4prefixlen', _("IPv4 prefix length"));
		o.datatype = 'range(0,32)';
		o = s.taboption('general', form.Value, 'ip6prefix', _("IPv6 prefix"));
		o.datatype = 'ip6addr("nomask")';
		o = s.taboption('general', form.Value, 'ip6prefixlen', _("IPv6 prefix length"));
		o.datatype = 'range(0,64)';
		o = s.taboption('general', form.Value, 'ealen', _("EA-bit length"));
		o.datatype = 'range(0,48)';
		o = s.taboption('general', form.Value, 'psidlen', _("PSID-bits length"));
		o.datatype = 'range(0,16)';
		o = s.taboption('general', form.Value, 'offset', _("PSID offset"));
		o.datatype = 'range(0,16)';
		o = s.taboption('general', form.Value, 'ttl', _("Use TTL on tunnel interface"));
		o.datatype = 'range(1,255)';
		o = s.taboption('general', form.Value, 'mtu', _("Use MTU on tunnel interface"));
		o.datatype = 'range(1280,1500)';
		o = s.taboption('general', form.Flag, 'legacymap', _("Use legacy MAP"));
	}
});
