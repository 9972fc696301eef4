'use strict';
'require ui';

/* The login form of the theme: focus the password field, submit on enter. */

return L.Class.extend({
	__init__: function() {
		var form = document.querySelector('form'),
		    btn = document.querySelector('button');

		if (!form)
			return;

		var pass = form.querySelector('input[type="password"]');

		if (pass)
			pass.focus();

		form.querySelectorAll('input').forEach(function(input) {
			input.addEventListener('keydown', function(ev) {
				if (ev.key == 'Enter') {
					ev.preventDefault();
					if (btn)
						btn.click();
				}
			});
		});
	}
});
