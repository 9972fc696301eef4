'use strict';
'require form';
'require network';

return network.registerProtocol('dhcp', {
	getI18n: function() {
		return _('DHCP client');
	},

	renderFormOptions: function(s) {
		var o;

		o = s.taboption('general', form.Value, 'hostname', _('Hostname to send when requesting DHCP'));
		o.default = '';
		o.value('', _('Send the hostname of this device'));
		o.value('*', _('Do not send a hostname'));
		o.datatype = 'or(hostname, "*")';

		o = s.taboption('advanced', form.Flag, 'broadcast', _('Use broadcast flag'),
			_('Asks the server to answer by broadcast; some providers need it'));

		o = s.taboption('advanced', form.Value, 'clientid', _('Client ID to send when requesting DHCP'));
		o.datatype = 'hexstring';

		s.taboption('advanced', form.Value, 'vendorid', _('Vendor Class to send when requesting DHCP'));
	}
});
