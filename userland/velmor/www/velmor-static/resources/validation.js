'use strict';

/* Datatype expressions such as "or(port, portrange)" are compiled once into
 * a flat list of (function, arguments) pairs and checked against a field's
 * value on every change. */

/* Address parsing: each returns the address as 16-bit words, or null. */

function parseIPv4(s) {
	var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(s);

	if (!m)
		return null;

	var b = [ +m[1], +m[2], +m[3], +m[4] ];

	for (var i = 0; i < 4; i++)
		if (b[i] > 255)
			return null;

	return b;
}

function parseIPv6(s) {
	if (typeof(s) != 'string' || !/^[0-9a-fA-F:.]+$/.test(s))
		return null;

	var tail = [];

	/* A trailing dotted quad stands for the last two words. */
	var m = /^(.*:)(\d+\.\d+\.\d+\.\d+)$/.exec(s);
	if (m) {
		var v4 = parseIPv4(m[2]);
		if (!v4)
			return null;
		tail = [ v4[0] * 256 + v4[1], v4[2] * 256 + v4[3] ];
		s = m[1];
		if (!/::$/.test(s))
			s = s.replace(/:$/, '');
		else if (s == '::')
			s = '::';
	}

	var halves = s.split('::');

	if (halves.length > 2)
		return null;

	var parse = function(part) {
		if (part == '')
			return [];

		var groups = part.split(':'), words = [];

		for (var i = 0; i < groups.length; i++) {
			if (!/^[0-9a-fA-F]{1,4}$/.test(groups[i]))
				return null;
			words.push(parseInt(groups[i], 16));
		}

		return words;
	};

	var head = parse(halves[0]);
	if (head == null)
		return null;

	if (halves.length == 1) {
		var words = head.concat(tail);
		return (words.length == 8) ? words : null;
	}

	var rest = parse(halves[1]);
	if (rest == null)
		return null;

	rest = rest.concat(tail);

	var fill = 8 - head.length - rest.length;
	if (fill < 1)
		return null;

	var out = head.slice();
	for (var i = 0; i < fill; i++)
		out.push(0);

	return out.concat(rest);
}

/* The prefix length of a contiguous netmask, or -1. */
function maskBits(words, wordBits) {
	var bits = 0, seenZero = false;

	for (var i = 0; i < words.length; i++)
		for (var b = wordBits - 1; b >= 0; b--) {
			if (words[i] & (1 << b)) {
				if (seenZero)
					return -1;
				bits++;
			}
			else {
				seenZero = true;
			}
		}

	return bits;
}

function compareWords(a, b) {
	for (var i = 0; i < a.length; i++)
		if (a[i] != b[i])
			return a[i] - b[i];
	return 0;
}

function isPrefix(s, max) {
	return /^\d{1,3}$/.test(s) && +s <= max;
}

/* "addr", "addr/prefix" or "addr/netmask" of one family */
function checkIP4(s, nomask, needmask) {
	var parts = s.split('/');

	if (parts.length > 2 || parseIPv4(parts[0]) == null)
		return false;

	if (parts.length == 1)
		return !needmask;

	if (nomask)
		return false;

	if (isPrefix(parts[1], 32))
		return true;

	var nm = parseIPv4(parts[1]);
	return (nm != null && maskBits(nm, 8) >= 0);
}

function checkIP6(s, nomask, needmask) {
	var parts = s.split('/');

	if (parts.length > 2 || parseIPv6(parts[0]) == null)
		return false;

	if (parts.length == 1)
		return !needmask;

	if (nomask)
		return false;

	if (isPrefix(parts[1], 128))
		return true;

	var nm = parseIPv6(parts[1]);
	return (nm != null && maskBits(nm, 16) >= 0);
}

function bytelen(x) {
	return new Blob([ String(x) ]).size;
}

function byteLength(s) {
	if (typeof(window.TextEncoder) == 'function')
		return new window.TextEncoder().encode(String(s)).length;
	return bytelen(s);
}

/* The value to check: an input's own, or for a widget without one (a
 * dropdown, a dynamic list) what its instance holds, several values
 * joined by spaces. */
/* The field's value: its text, or the items of a list widget (a dynamic
 * list, a multiple choice), each of which is checked on its own. */
function fieldValue(field) {
	var v = field.value;

	if (v === undefined && L.dom && typeof(L.dom.findClassInstance) == 'function') {
		var inst = L.dom.findClassInstance(field);
		v = (inst && typeof(inst.getValue) == 'function') ? inst.getValue() : null;
	}

	if (Array.isArray(v))
		return v.map(function(item) { return (item != null) ? String(item) : ''; });

	return (v != null) ? String(v) : '';
}

var Validator = L.Class.extend({
	__name__: 'Validation',

	__init__: function(field, type, optional, vfunc, validatorFactory) {
		this.field = field;
		this.optional = optional;
		this.vfunc = vfunc;
		this.vstack = validatorFactory.compile(type);
		this.factory = validatorFactory;
	},

	assert: function(condition, message) {
		if (!condition) {
			this.field.classList.add('cbi-input-invalid');
			this.error = message;
			return false;
		}

		this.field.classList.remove('cbi-input-invalid');
		this.error = null;
		return true;
	},

	apply: function(name, value, args) {
		var func;

		if (typeof(name) === 'function')
			func = name;
		else if (typeof(this.factory.types[name]) === 'function')
			func = this.factory.types[name];
		else
			return false;

		if (value != null)
			this.value = value;

		return func.apply(this, args);
	},

	validate: function() {
		var doc = this.field.ownerDocument || document;

		/* a field not in the document is valid */
		if (!doc.body || !doc.body.contains(this.field))
			return true;

		this.field.classList.remove('cbi-input-invalid');
		this.error = null;

		var value = fieldValue(this.field),
		    items = Array.isArray(value) ? value : [ value ],
		    valid = true;

		if (items.length == 0 || (items.length == 1 && items[0].length === 0)) {
			this.value = '';
			valid = this.assert(this.optional, _('non-empty value'));
		}
		else {
			for (var i = 0; i < items.length && valid === true; i++) {
				this.value = items[i];
				valid = this.vstack[0].apply(this, this.vstack[1]);
			}
		}

		if (valid !== true) {
			var message = _('Expecting: %s').format(this.error);
			this.markInvalid(message);
			return false;
		}

		if (typeof(this.vfunc) == 'function')
			for (var i = 0; i < items.length && valid === true && items[i].length; i++)
				valid = this.vfunc(items[i]);

		if (valid !== true) {
			this.assert(false, valid);
			this.markInvalid(String(valid));
			return false;
		}

		this.field.classList.remove('cbi-input-invalid');
		this.field.removeAttribute('data-tooltip');
		this.field.removeAttribute('data-tooltip-style');
		this.field.dispatchEvent(new CustomEvent('validation-success', { bubbles: true }));
		return true;
	},

	markInvalid: function(message) {
		this.error = message;
		this.field.classList.add('cbi-input-invalid');
		this.field.setAttribute('data-tooltip', message);
		this.field.setAttribute('data-tooltip-style', 'error');
		this.field.dispatchEvent(new CustomEvent('validation-failure', {
			bubbles: true,
			detail: { message: message }
		}));
	}
});

var ValidatorFactory = L.Class.extend({
	__name__: 'ValidatorFactory',

	create: function(field, type, optional, vfunc) {
		return new Validator(field, type, optional, vfunc, this);
	},

	compile: function(code) {
		var pos = 0,
		    esc = false,
		    depth = 0,
		    stack = [ ];

		code += ',';

		for (var i = 0; i < code.length; i++) {
			if (esc) {
				esc = false;
				continue;
			}

			switch (code.charCodeAt(i)) {
			case 92: /* \ */
				esc = true;
				break;

			case 40: /* ( */
			case 44: /* , */
				if (depth <= 0) {
					if (pos < i) {
						var label = code.substring(pos, i)
							.replace(/\\(.)/g, '$1')
							.replace(/^[ \t]+/g, '')
							.replace(/[ \t]+$/g, '');

						if (label && !isNaN(label)) {
							stack.push(parseFloat(label));
						}
						else if (label.match(/^(['"]).*\1$/)) {
							stack.push(label.replace(/^(['"])(.*)\1$/, '$2'));
						}
						else if (typeof this.types[label] == 'function') {
							stack.push(this.types[label]);
							stack.push(null);
						}
						else {
							L.raise('SyntaxError', 'Unhandled token "%s"', label);
						}
					}

					pos = i + 1;
				}

				depth += (code.charCodeAt(i) == 40);
				break;

			case 41: /* ) */
				if (--depth <= 0) {
					if (typeof stack[stack.length - 2] != 'function')
						L.raise('SyntaxError', 'Argument list follows non-function');

					stack[stack.length - 1] = this.compile(code.substring(pos, i));
					pos = i + 1;
				}

				break;
			}
		}

		return stack;
	},

	parseIPv4: parseIPv4,
	parseIPv6: parseIPv6,

	types: {
		integer: function() {
			return this.assert(/^-?\d+$/.test(this.value), _('valid integer value'));
		},

		uinteger: function() {
			return this.assert(/^\d+$/.test(this.value), _('positive integer value'));
		},

		float: function() {
			return this.assert(/^-?\d+(?:\.\d+)?$/.test(this.value), _('valid decimal value'));
		},

		ufloat: function() {
			return this.assert(/^\d+(?:\.\d+)?$/.test(this.value), _('positive decimal value'));
		},

		ipaddr: function(nomask) {
			return this.assert(checkIP4(this.value, nomask) || checkIP6(this.value, nomask),
				nomask ? _('valid IP address') : _('valid IP address or prefix'));
		},

		ip4addr: function(nomask) {
			return this.assert(checkIP4(this.value, nomask),
				nomask ? _('valid IPv4 address') : _('valid IPv4 address or network'));
		},

		ip6addr: function(nomask) {
			return this.assert(checkIP6(this.value, nomask),
				nomask ? _('valid IPv6 address') : _('valid IPv6 address or prefix'));
		},

		ip4prefix: function() {
			return this.assert(isPrefix(this.value, 32), _('valid IPv4 prefix value (0-32)'));
		},

		ip6prefix: function() {
			return this.assert(isPrefix(this.value, 128), _('valid IPv6 prefix value (0-128)'));
		},

		cidr: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value, p = v.split('/');
			return this.assert(p.length == 2 && isPrefix(p[1], parseIPv4(p[0]) ? 32 : 128) &&
				(parseIPv4(p[0]) != null || parseIPv6(p[0]) != null), _('valid IPv4 or IPv6 CIDR'));
		},

		cidr4: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value, p = v.split('/');
			return this.assert(p.length == 2 && parseIPv4(p[0]) != null && isPrefix(p[1], 32),
				_('valid IPv4 CIDR'));
		},

		cidr6: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value, p = v.split('/');
			return this.assert(p.length == 2 && parseIPv6(p[0]) != null && isPrefix(p[1], 128),
				_('valid IPv6 CIDR'));
		},

		ipnet4: function() {
			var p = this.value.split('/'), nm = (p.length == 2) ? parseIPv4(p[1]) : null;
			return this.assert(p.length == 2 && parseIPv4(p[0]) != null && nm != null && maskBits(nm, 8) >= 0,
				_('IPv4 network in address/netmask notation'));
		},

		ipnet6: function() {
			var p = this.value.split('/'), nm = (p.length == 2) ? parseIPv6(p[1]) : null;
			return this.assert(p.length == 2 && parseIPv6(p[0]) != null && nm != null && maskBits(nm, 16) >= 0,
				_('IPv6 network in address/netmask notation'));
		},

		ip6hostid: function() {
			if (this.value == 'eui64' || this.value == 'random')
				return this.assert(true);

			var w = parseIPv6(this.value);
			return this.assert(w != null && !(w[0] || w[1] || w[2] || w[3]), _('valid IPv6 host id'));
		},

		ipmask: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value;
			return this.assert(checkIP4(v, false) || checkIP6(v, false),
				_('valid network in address/netmask notation'));
		},

		ipmask4: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value;
			return this.assert(checkIP4(v, false), _('valid IPv4 network'));
		},

		ipmask6: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value;
			return this.assert(checkIP6(v, false), _('valid IPv6 network'));
		},

		iprange: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value, p = v.split('-');
			if (p.length == 2) {
				var a4 = parseIPv4(p[0]), b4 = parseIPv4(p[1]);
				if (a4 && b4)
					return this.assert(compareWords(a4, b4) <= 0, _('valid IP address range'));
				var a6 = parseIPv6(p[0]), b6 = parseIPv6(p[1]);
				if (a6 && b6)
					return this.assert(compareWords(a6, b6) <= 0, _('valid IP address range'));
			}
			return this.assert(false, _('valid IP address range'));
		},

		iprange4: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value, p = v.split('-'),
			    a = (p.length == 2) ? parseIPv4(p[0]) : null, b = (p.length == 2) ? parseIPv4(p[1]) : null;
			return this.assert(a != null && b != null && compareWords(a, b) <= 0, _('valid IPv4 address range'));
		},

		iprange6: function(negative) {
			var v = negative ? this.value.replace(/^!/, '') : this.value, p = v.split('-'),
			    a = (p.length == 2) ? parseIPv6(p[0]) : null, b = (p.length == 2) ? parseIPv6(p[1]) : null;
			return this.assert(a != null && b != null && compareWords(a, b) <= 0, _('valid IPv6 address range'));
		},

		port: function() {
			return this.assert(/^\d{1,5}$/.test(this.value) && +this.value <= 65535, _('valid port value'));
		},

		portrange: function() {
			var m = /^(\d{1,5})-(\d{1,5})$/.exec(this.value);

			if (m)
				return this.assert(+m[1] <= 65535 && +m[2] <= 65535 && +m[1] <= +m[2],
					_('valid port or port range (port1-port2)'));

			return this.assert(/^\d{1,5}$/.test(this.value) && +this.value <= 65535,
				_('valid port or port range (port1-port2)'));
		},

		macaddr: function(multicast) {
			var m = this.value.match(/^([a-fA-F0-9]{2}):([a-fA-F0-9]{2}:){4}[a-fA-F0-9]{2}$/);
			return this.assert(m != null && !(+multicast && !(parseInt(m[1], 16) & 1)),
				multicast ? _('valid multicast MAC address') : _('valid MAC address'));
		},

		host: function(ipv4only) {
			return this.assert(this.apply('hostname') ||
				checkIP4(this.value, true) || (!+ipv4only && checkIP6(this.value, true)),
				_('valid hostname or IP address'));
		},

		hostname: function(strict) {
			var v = this.value,
			    ok = v.length <= 253 &&
			         (/^[a-zA-Z0-9_]+$/.test(v) ||
			          (/^[a-zA-Z0-9_][a-zA-Z0-9_\-.]*[a-zA-Z0-9]$/.test(v) && !/^[0-9.]+$/.test(v))) &&
			         (!strict || !/^_/.test(v));

			return this.assert(ok, _('valid hostname'));
		},

		network: function() {
			return this.assert(this.apply('vekname') || this.apply('hostname') ||
				this.apply('ip4addr') || this.apply('ip6addr'),
				_('valid VEK identifier, hostname or IP address range'));
		},

		hostport: function(ipv4only) {
			var hp = this.value.split(/:/);
			return this.assert(hp.length == 2 && this.apply('host', hp[0], [ipv4only]) && this.apply('port', hp[1]),
				_('valid host:port'));
		},

		ip4addrport: function() {
			var hp = this.value.split(/:/);
			return this.assert(hp.length == 2 && checkIP4(hp[0], true) && this.apply('port', hp[1]),
				_('valid IPv4 address:port'));
		},

		ipaddrport: function(bracket) {
			var m4 = this.value.match(/^([^\[\]:]+):(\d+)$/),
			    m6 = this.value.match((+bracket == 1) ? /^\[(.+)\]:(\d+)$/ : /^([^\[\]]+):(\d+)$/),
			    v = this.value, ok = false;

			if (m4)
				ok = checkIP4(m4[1], true) && this.apply('port', m4[2], []);
			else if (m6)
				ok = checkIP6(m6[1], true) && this.apply('port', m6[2], []);

			this.value = v;
			return this.assert(ok, _('valid address:port'));
		},

		wpakey: function() {
			var v = this.value;

			if (v.length == 64)
				return this.assert(/^[0-9a-fA-F]{64}$/.test(v), _('valid hexadecimal WPA key'));

			return this.assert(v.length >= 8 && v.length <= 63, _('key between 8 and 63 characters'));
		},

		wepkey: function() {
			var v = this.value;

			if (v.substr(0, 2) === 's:')
				v = v.substr(2);

			if (v.length == 10 || v.length == 26)
				return this.assert(/^[0-9a-fA-F]+$/.test(v), _('valid hexadecimal WEP key'));

			return this.assert(v.length === 5 || v.length === 13, _('key with either 5 or 13 characters'));
		},

		vekname: function() {
			return this.assert(/^[a-zA-Z0-9_]+$/.test(this.value), _('valid VEK identifier'));
		},

		netdevname: function() {
			var v = this.value;

			if (v == '.' || v == '..')
				return this.assert(false, _('valid network device name, not "." or ".."'));

			return this.assert(/^[^:\/%\s]{1,15}$/.test(v) && byteLength(v) <= 15,
				_('valid network device name between 1 and 15 characters not containing ":", "/", "%" or spaces'));
		},

		range: function(min, max) {
			var val = parseFloat(this.value);
			return this.assert(!isNaN(val) && /^-?\d+(?:\.\d+)?$/.test(this.value) && val >= +min && val <= +max,
				_('value between %f and %f').format(min, max));
		},

		min: function(min) {
			var val = parseFloat(this.value);
			return this.assert(!isNaN(val) && /^-?\d+(?:\.\d+)?$/.test(this.value) && val >= +min,
				_('value greater or equal to %f').format(min));
		},

		max: function(max) {
			var val = parseFloat(this.value);
			return this.assert(!isNaN(val) && /^-?\d+(?:\.\d+)?$/.test(this.value) && val <= +max,
				_('value smaller or equal to %f').format(max));
		},

		length: function(len) {
			return this.assert(byteLength(this.value) == +len,
				_('value with %d characters').format(len));
		},

		rangelength: function(min, max) {
			var len = byteLength(this.value);
			return this.assert((len >= +min) && (len <= +max),
				_('value between %d and %d characters').format(min, max));
		},

		minlength: function(min) {
			return this.assert(byteLength(this.value) >= +min,
				_('value with at least %d characters').format(min));
		},

		maxlength: function(max) {
			return this.assert(byteLength(this.value) <= +max,
				_('value with at most %d characters').format(max));
		},

		or: function() {
			var errors = [];

			for (var i = 0; i < arguments.length; i += 2) {
				if (typeof arguments[i] != 'function') {
					if (arguments[i] == this.value)
						return this.assert(true);
					errors.push('"%s"'.format(arguments[i]));
					i--;
				}
				else if (arguments[i].apply(this, arguments[i + 1])) {
					return this.assert(true);
				}
				else {
					errors.push(this.error);
				}
			}

			var t = _('One of the following: %s');

			return this.assert(false, t.format('\n - ' + errors.join('\n - ')));
		},

		and: function() {
			for (var i = 0; i < arguments.length; i += 2) {
				if (typeof arguments[i] != 'function') {
					if (arguments[i] != this.value)
						return this.assert(false, '"%s"'.format(arguments[i]));
					i--;
				}
				else if (!arguments[i].apply(this, arguments[i + 1])) {
					return false;
				}
			}

			return this.assert(true);
		},

		neg: function() {
			var value = this.value;

			this.value = value.replace(/^[ \t]*![ \t]*/, '');

			var ok = arguments[0].apply(this, arguments[1]);

			this.value = value;

			if (ok)
				return this.assert(true);

			return this.assert(false, _('Potential negation of: %s').format(this.error));
		},

		list: function(subvalidator, subargs) {
			this.field.setAttribute('data-is-list', 'true');

			var value = this.value,
			    tokens = value.match(/[^ \t]+/g) || [];

			for (var i = 0; i < tokens.length; i++) {
				var ok = this.apply(subvalidator, tokens[i], subargs);
				this.value = value;
				if (!ok)
					return false;
			}

			return this.assert(true);
		},

		phonedigit: function() {
			return this.assert(/^\+?[0-9\*#!\.]+$/.test(this.value),
				_('valid phone digit (0-9, "*", "#", "!" or ".")'));
		},

		timehhmmss: function() {
			var m = /^(\d\d):(\d\d):(\d\d)$/.exec(this.value);
			return this.assert(m != null && +m[1] <= 23 && +m[2] <= 59 && +m[3] <= 59,
				_('valid time (HH:MM:SS)'));
		},

		dateyyyymmdd: function() {
			var m = /^(\d\d\d\d)-(\d\d)-(\d\d)$/.exec(this.value || '');

			if (m) {
				var year = +m[1], month = +m[2], day = +m[3],
				    days_in_month = [ 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 ];

				var is_leap_year = function(year) {
					return ((!(year % 4) && (year % 100)) || !(year % 400));
				};

				var get_days_in_month = function(month, year) {
					return (month === 2 && is_leap_year(year)) ? 29 : days_in_month[month - 1];
				};

				/* Firewall rules in the past don't make sense */
				return this.assert(year >= 2015 && month >= 1 && month <= 12 &&
					day >= 1 && day <= get_days_in_month(month, year),
					_('valid date (YYYY-MM-DD)'));
			}

			return this.assert(false, _('valid date (YYYY-MM-DD)'));
		},

		unique: function(subvalidator, subargs) {
			var ctx = this,
			    option = L.dom.findClassInstance(ctx.field),
			    widget = option,
			    section = ctx.field.closest ? ctx.field.closest('.cbi-section') : null,
			    unique = true,
			    value = ctx.value;

			if (subvalidator != null && !this.apply(subvalidator, value, subargs))
				return false;

			if (section && widget && widget.options && widget.options.name != null) {
				var others = section.querySelectorAll('[data-widget="%s"][data-name="%s"]'
					.format(widget.__name__, widget.options.name));

				for (var i = 0; i < others.length; i++) {
					var inst = L.dom.findClassInstance(others[i]);

					if (!inst || inst === widget || typeof(inst.getValue) != 'function')
						continue;

					var v = inst.getValue(),
					    list = Array.isArray(v) ? v : [ v ];

					if (list.indexOf(value) != -1) {
						unique = false;
						break;
					}
				}
			}

			return this.assert(unique, _('unique value'));
		},

		hexstring: function() {
			return this.assert(/^([a-fA-F0-9]{2})+$/i.test(this.value),
				_('hexadecimal encoded value'));
		},

		string: function() {
			return true;
		},

		directory: function() {
			return true;
		},

		file: function() {
			return true;
		},

		device: function() {
			return true;
		}
	}
});

return ValidatorFactory;
