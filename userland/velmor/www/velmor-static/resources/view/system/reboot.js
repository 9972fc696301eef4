'use strict';
'require ui';
'require rpc';

/* Reboot, then wait for the device to answer again. */

var callReboot = rpc.declare({
	object: 'system',
	method: 'reboot',
	expect: { result: 0 }
});

return L.view.extend({
	handleReboot: function(ev) {
		return callReboot().then(function(res) {
			if (res != 0) {
				ui.addNotification(null, E('p', _('The reboot command failed with code %d').format(res)));
				L.raise('Error', 'Reboot failed');
			}

			ui.showModal(_('Rebooting…'), [
				E('p', { 'class': 'spinning' }, _('Waiting for device...'))
			]);

			window.setTimeout(function() {
				ui.showModal(_('Rebooting…'), [
					E('p', { 'class': 'spinning alert-message warning' },
						_('Device unreachable! Still waiting for device...'))
				]);
			}, 150000);

			ui.awaitReconnect();
		}).catch(function(e) { ui.addNotification(null, E('p', e.message)); });
	},

	render: function() {
		return E([
			E('h2', _('Reboot')),
			E('p', {}, _('Reboots the operating system of your device')),
			E('hr'),
			E('button', {
				'class': 'btn cbi-button cbi-button-action important',
				'click': ui.createHandlerFn(this, 'handleReboot'),
				'disabled': !L.hasViewPermission() || null
			}, _('Perform reboot'))
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
