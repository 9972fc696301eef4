'use strict';
'require form';

return L.Class.extend({
	trigger: _('Heartbeat interval (kernel: heartbeat)'),
	kernel: true,
	addFormOptions: function(s) {}
});
