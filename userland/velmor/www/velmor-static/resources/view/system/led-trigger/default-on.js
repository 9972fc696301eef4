'use strict';
'require form';

return L.Class.extend({
	trigger: _('Always on (kernel: default-on)'),
	kernel: true,
	addFormOptions: function(s) {}
});
