'use strict';
'require tools.views as views';

/* The custom firewall commands file, followed by a firewall restart. */

return views.fileEditor('/etc/firewall.user', _('Firewall - Custom Rules'),
	_('Custom rules allow you to execute arbitrary commands which are not otherwise covered by the firewall framework. The commands are executed after each firewall restart, right after the default ruleset has been loaded.'),
	[ '/etc/init.d/firewall', 'restart' ]);
