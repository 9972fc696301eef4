'use strict';
'require tools.views as views';

/* The root crontab as text, saved and then the cron daemon reloaded. */

return views.fileEditor('/etc/crontabs/root', _('Scheduled Tasks'),
	_('This is the system crontab in which scheduled tasks can be defined.'),
	[ '/etc/init.d/cron', 'reload' ]);
