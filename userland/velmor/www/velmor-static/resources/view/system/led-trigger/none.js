'use strict';
'require form';

return L.Class.extend({
	trigger: _('Always off (kernel: none)'),
	kernel: true,
	addFormOptions: function(s) {
		var o = s.option(form.Flag, 'default', _('Default state'));
		o.default = '0';
		o.modalonly = true;
		o.depends('trigger', 'none');
	}
});
