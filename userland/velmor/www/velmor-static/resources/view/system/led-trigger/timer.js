'use strict';
'require form';

return L.Class.extend({
	trigger: _('Custom flash interval (kernel: timer)'),
	kernel: true,
	addFormOptions: function(s) {
		var o;

		o = s.option(form.Value, 'delayon', _('On-State Delay'));
		o.modalonly = true;
		o.datatype = 'uinteger';
		o.placeholder = '500';
		o.depends('trigger', 'timer');

		o = s.option(form.Value, 'delayoff', _('Off-State Delay'));
		o.modalonly = true;
		o.datatype = 'uinteger';
		o.placeholder = '500';
		o.depends('trigger', 'timer');
	}
});
