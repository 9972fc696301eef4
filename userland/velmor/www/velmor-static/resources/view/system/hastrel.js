'use strict';
'require form';

/* The web server's HTTP to HTTPS redirect. */

return L.view.extend({
	render: function() {
		var m, s, o;

		m = new form.Map('hastrel', _('HTTP(S) Access'), _('The web server offers the web interface over HTTP and HTTPS.'));

		s = m.section(form.NamedSection, 'main', 'hastrel');
		s.addremove = false;

		o = s.option(form.Flag, 'redirect_https', _('Redirect to HTTPS'), _('Enable automatic redirection of HTTP requests to HTTPS port.'));
		o.rmempty = false;

		return m.render();
	}
});
