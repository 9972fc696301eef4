'use strict';
'require form';
'require tools.widgets as widgets';

return L.Class.extend({
	trigger: _('Network device activity (kernel: netdev)'),
	kernel: true,
	addFormOptions: function(s) {
		var o;

		o = s.option(widgets.DeviceSelect, '_net_dev', _('Device'));
		o.vekoption = 'dev';
		o.modalonly = true;
		o.noaliases = true;
		o.depends('trigger', 'netdev');
		o.remove = function(section_id) {
			var topt = this.map.lookupOption('trigger', section_id),
			    tval = topt ? topt[0].formvalue(section_id) : null;

			if (tval != 'netdev')
				this.map.data.unset('system', section_id, 'dev');
		};

		o = s.option(form.MultiValue, 'mode', _('Trigger Mode'));
		o.rmempty = true;
		o.modalonly = true;
		o.depends('trigger', 'netdev');
		o.value('link', _('Link On'));
		o.value('tx', _('Transmit'));
		o.value('rx', _('Receive'));
	}
});
