/*
 * Helpers for server-rendered forms: translation lookup, dependency
 * toggling and validation hooks. Fields declare themselves in markup:
 *   data-depends='[{"cbid.pkg.sec.opt": "value"}, ...]'  on a field's row
 *   data-type="datatype expression" data-optional="true" on an input
 * cbi_init() wires them up once the client framework has loaded.
 */
(function(window, document) {
	'use strict';

	var deps = [];

	function fieldValue(id) {
		var el = document.getElementById(id);

		if (!el)
			return null;

		if (el.type == 'checkbox' || el.type == 'radio')
			return el.checked ? el.value : '';

		return el.value;
	}

	function isVisible(id) {
		var el = document.getElementById(id),
		    row = el ? el.closest('[data-depends], .cbi-value') : null;

		return !!el && !(row && row.classList.contains('hidden'));
	}

	function satisfied(alternatives) {
		if (!Array.isArray(alternatives) || !alternatives.length)
			return true;

		for (var i = 0; i < alternatives.length; i++) {
			var ok = true, reverse = !!alternatives[i]['!reverse'];

			for (var k in alternatives[i]) {
				if (k.charAt(0) == '!')
					continue;

				if (!isVisible(k) || fieldValue(k) != alternatives[i][k])
					ok = false;
			}

			if (ok != reverse)
				return true;
		}

		return false;
	}

	/* Registers one row whose visibility follows its dependencies. */
	function cbi_d_add(row, alternatives) {
		deps.push({ row: row, alternatives: alternatives });
	}

	/* Re-evaluates every row until nothing changes any more. */
	function cbi_d_update() {
		for (var round = 0; round < 10; round++) {
			var changed = false;

			for (var i = 0; i < deps.length; i++) {
				var show = satisfied(deps[i].alternatives),
				    hidden = deps[i].row.classList.contains('hidden');

				if (show == hidden) {
					deps[i].row.classList.toggle('hidden', !show);
					changed = true;
				}
			}

			if (!changed)
				break;
		}
	}

	function cbi_validate_field(field, optional, type) {
		return L.require('validation').then(function(validation) {
			var v = validation.create(field, type, optional),
			    fn = v.validate.bind(v);

			field.addEventListener('keyup', fn);
			field.addEventListener('blur', fn);
			fn();

			return v;
		});
	}

	function cbi_init() {
		document.querySelectorAll('[data-depends]').forEach(function(row) {
			var alternatives = null;

			try { alternatives = JSON.parse(row.getAttribute('data-depends')); }
			catch (e) { return; }

			cbi_d_add(row, alternatives);
		});

		document.querySelectorAll('input, select, textarea').forEach(function(el) {
			el.addEventListener('change', cbi_d_update);
		});

		document.querySelectorAll('[data-type]').forEach(function(field) {
			cbi_validate_field(field, field.getAttribute('data-optional') == 'true', field.getAttribute('data-type'));
		});

		cbi_d_update();
	}

	window.cbi_d_add = cbi_d_add;
	window.cbi_d_update = cbi_d_update;
	window.cbi_validate_field = cbi_validate_field;
	window.cbi_init = cbi_init;

	/* Translation lookup for legacy scripts: the boot file's own. */
	window._ = window._ || function(s) { return s; };

})(window, document);
