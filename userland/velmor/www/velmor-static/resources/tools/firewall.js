'use strict';
'require ui';
'require vek';
'require form';
'require network';

/* Helpers of the firewall views: option kinds, host hints and the
 * migration of old SNAT redirects into NAT rules. */

var protocols = [
	'ip', 0, 'IP',
	'hopopt', 0, 'HOPOPT',
	'icmp', 1, 'ICMP',
	'igmp', 2, 'IGMP',
	'ipencap', 4, 'IP-ENCAP',
	'tcp', 6, 'TCP',
	'udp', 17, 'UDP',
	'ipv6', 41, 'IPv6',
	'gre', 47, 'GRE',
	'esp', 50, 'IPSEC-ESP',
	'ah', 51, 'IPSEC-AH',
	'ipv6-icmp', 58, 'IPv6-ICMP',
	'sctp', 132, 'SCTP',
	'udplite', 136, 'UDPLite'
];

function lookupProto(x) {
	if (x == null || x === '')
		return null;

	var s = String(x).toLowerCase();

	for (var i = 0; i < protocols.length; i += 3)
		if (s == protocols[i] || s == protocols[i + 1])
			return [ protocols[i + 1], protocols[i + 2], protocols[i] ];

	return [ -1, x, x ];
}

var CBIProtocolSelect = form.MultiValue.extend({
	__name__: 'CBI.ProtocolSelect',

	__init__: function() {
		this.super('__init__', arguments);

		this.value('all', _('Any'));
		this.value('tcp', 'TCP');
		this.value('udp', 'UDP');
		this.value('icmp', 'ICMP');
	}
});

/* inv: 1 sets the XOR mark, 2 the mark; false matches the mark. */
function addMarkOption(s, inv) {
	var opt = (inv == 2) ? s.taboption('advanced', form.Value, 'set_mark', _('Set mark'))
		: inv ? s.taboption('advanced', form.Value, 'set_xmark', _('XOR mark'))
		: s.taboption('advanced', form.Value, 'mark', _('Match mark'));
	opt.datatype = 'string';
	opt.validate = function(section_id, value) {
		var m = String(value).match(/^(!\s*)?(0x[0-9a-f]{1,8}|[0-9]{1,10})(?:\/(0x[0-9a-f]{1,8}|[0-9]{1,10}))?$/i);

		if (value != '' && (!m || +m[2] > 0xffffffff || (m[3] && +m[3] > 0xffffffff)))
			return _('Expecting: %s').format(_('valid firewall mark'));

		return true;
	};

	return opt;
}

function addDSCPOption(s, to) {
	var opt = s.taboption(to ? 'general' : 'advanced', form.Value, to ? 'set_dscp' : 'dscp',
		to ? _('DSCP mark') : _('Match DSCP'));

	opt.value('CS0');
	opt.value('CS1');
	opt.value('CS2');
	opt.value('CS3');
	opt.value('CS4');
	opt.value('CS5');
	opt.value('CS6');
	opt.value('CS7');
	opt.value('BE');
	opt.value('AF11');
	opt.value('EF');
	opt.validate = function(section_id, value) {
		if (value == '')
			return true;

		value = String(value).replace(/^!\s*/, '');

		var m = value.match(/^(?:CS[0-7]|BE|AF[1234][123]|EF|(0x[0-9a-f]{1,2}|[0-9]{1,2}))$/);

		if (!m || (m[1] != null && +m[1] > 0x3f))
			return _('Invalid DSCP mark');

		return true;
	};

	return opt;
}

function addLimitOption(s) {
	var o = s.taboption('advanced', form.Value, 'limit', _('Limit matching'));
	o.placeholder = _('unlimited');
	o.value('10/second');
	o.value('60/minute');
	o.value('3/hour');
	o.value('500/day');
	o.validate = function(section_id, value) {
		if (value == '')
			return true;

		var m = String(value).toLowerCase().match(/^(?:0x[0-9a-f]{1,8}|[0-9]{1,10})\/([a-z]+)$/);

		if (!m || ['second', 'minute', 'hour', 'day'].indexOf(m[1]) == -1)
			return _('Invalid limit value');

		return true;
	};

	return o;
}

function addLimitBurstOption(s) {
	var o = s.taboption('advanced', form.Value, 'limit_burst', _('Limit burst'));
	o.placeholder = '5';
	o.datatype = 'uinteger';
	o.depends({ limit: null, '!reverse': true });

	return o;
}

function transformHostHints(family, hosts) {
	var choice_values = [], choice_labels = {};

	if (!family || family == 'ipv4') {
		L.sortedKeys(hosts, 'ipv4', 'addr').forEach(function(mac) {
			var val = hosts[mac].ipv4,
			    txt = hosts[mac].name || mac;

			choice_values.push(val);
			choice_labels[val] = E([], [ val, ' (', E('strong', {}, [ txt ]), ')' ]);
		});
	}

	if (!family || family == 'ipv6') {
		L.sortedKeys(hosts, 'ipv6', 'addr').forEach(function(mac) {
			var val = hosts[mac].ipv6,
			    txt = hosts[mac].name || mac;

			choice_values.push(val);
			choice_labels[val] = E([], [ val, ' (', E('strong', {}, [ txt ]), ')' ]);
		});
	}

	return [choice_values, choice_labels];
}

function addIPOption(s, tab, name, label, description, family, hosts, multiple) {
	var o = s.taboption(tab, multiple ? form.DynamicList : form.Value, name, label, description);

	o.modalonly = true;
	o.datatype = 'list(neg(ipmask("true")))';
	o.placeholder = multiple ? _('-- add IP --') : _('any');

	if (family != null) {
		var choices = transformHostHints(family, hosts);

		for (var i = 0; i < choices[0].length; i++)
			o.value(choices[0][i], choices[1][choices[0][i]]);
	}

	return o;
}

function addLocalIPOption(s, tab, name, label, description, devices) {
	var o = s.taboption(tab, form.Value, name, label, description);
	var fwd = (name == 'snat_ip');

	o.modalonly = true;
	o.datatype = 'ip4addr("nomask")';
	o.placeholder = fwd ? _('-- select IP --') : _('any');

	for (var i = 0; i < (devices || []).length; i++) {
		var addrs = (devices[i].ipaddrs || []).concat(devices[i].ip6addrs || []);

		for (var j = 0; j < addrs.length; j++)
			o.value(addrs[j].address || addrs[j], addrs[j].address || addrs[j]);
	}

	return o;
}

function addMACOption(s, tab, name, label, description, hosts) {
	var o = s.taboption(tab, form.DynamicList, name, label, description);

	o.modalonly = true;
	o.datatype = 'list(macaddr)';
	o.placeholder = _('-- add MAC --');

	L.sortedKeys(hosts).forEach(function(mac) {
		o.value(mac, E([], [ mac, ' (', E('strong', {}, [
			hosts[mac].name ||
			L.toArray(hosts[mac].ipaddrs || hosts[mac].ipv4)[0] ||
			L.toArray(hosts[mac].ip6addrs || hosts[mac].ipv6)[0] ||
			'?'
		]), ')' ]));
	});

	return o;
}

/* Old configurations kept SNAT as redirects; they become NAT rules: dest
 * names the source zone now, the rewritten address and port move to
 * snat_ip and snat_port, and the reflection and src options go. */
function migrateSNATRedirect(sid) {
	var old = vek.get('firewall', sid),
	    nsid = vek.add('firewall', 'nat');

	for (var key in old) {
		if (!old.hasOwnProperty(key) || key.charAt(0) == '.')
			continue;

		switch (key) {
		case 'dest':
			vek.set('firewall', nsid, 'src', old[key]);
			break;

		case 'src_dip':
			vek.set('firewall', nsid, 'snat_ip', old[key]);
			break;

		case 'src_dport':
			vek.set('firewall', nsid, 'snat_port', old[key]);
			break;

		case 'reflection':
		case 'reflection_src':
		case 'src':
			break;

		default:
			vek.set('firewall', nsid, key, old[key]);
		}
	}

	vek.remove('firewall', sid);

	return nsid;
}

function handleSNATMigration(ev) {
	vek.sections('firewall', 'redirect', function(s) {
		if (s.target == 'SNAT')
			migrateSNATRedirect(s['.name']);
	});

	return vek.save()
		.then(L.bind(ui.changes.init, ui.changes))
		.then(L.bind(ui.changes.apply, ui.changes));
}

function checkLegacySNAT() {
	var redirects = vek.sections('firewall', 'redirect');

	for (var i = 0; i < redirects.length; i++)
		if ((redirects[i]['target'] || '').toLowerCase() == 'snat')
			return true;

	return false;
}

function renderMigration() {
	ui.showModal(_('Firewall configuration migration'), [
		E('p', _('The existing firewall configuration needs to be changed for this page to function properly.')),
		E('p', _('Upon pressing "Continue", "redirect" sections with target "SNAT" will be converted to "nat" sections and the firewall will be restarted to apply the updated configuration.')),
		E('div', { 'class': 'right' },
			E('button', {
				'class': 'btn cbi-button-action',
				'click': ui.createHandlerFn(this, handleSNATMigration)
			}, [ _('Continue') ]))
	]);
}

/* A zone as a coloured badge ("any zone" for "*", "this device" for none). */
function zoneBadge(name, firewall) {
	return E('span', {
		'class': 'zonebadge',
		'style': firewall.getZoneColorStyle(name == null || name == '' ? null : name)
	}, [ name == null || name == '' ? _('this device') : (name == '*' ? _('any zone') : name) ]);
}

/* The words of a rule's match: protocol, zones, addresses, ports, ICMP
 * types, marks, DSCP, helpers and time restrictions; every value is text. */
function describeMatch(s, firewall) {
	var parts = [],
	    protos = L.toArray(s.proto).map(function(p) { var l = lookupProto(p); return l ? l[1] : p; }),
	    add = function(label, values) {
	    	values = L.toArray(values);
	    	if (values.length)
	    		parts.push(E('span', {}, [ label + ' ', E('var', {}, [ values.join(', ') ]) ]));
	    };

	add(_('Incoming'), s.family == 'ipv6' ? 'IPv6' : s.family == 'ipv4' ? 'IPv4' : null);
	add(_('protocol'), protos.length ? protos : [ _('any') ]);
	parts.push(E('span', {}, [ _('From') + ' ', zoneBadge(s.src, firewall) ]));
	add(_('address'), s.src_ip);
	add(_('MAC'), s.src_mac);
	add(_('port'), s.src_port);
	parts.push(E('span', {}, [ _('To') + ' ', zoneBadge(s.dest, firewall) ]));
	add(_('address'), s.dest_ip);
	add(_('port'), s.dest_port || s.src_dport);
	add(_('ICMP type'), s.icmp_type);
	add(_('mark'), s.mark);
	add(_('DSCP'), s.dscp);
	add(_('helper'), s.helper);
	add(_('on weekdays'), s.weekdays);
	add(_('on days of the month'), s.monthdays);
	if (s.start_time || s.stop_time)
		add(_('time'), '%s-%s'.format(s.start_time || '00:00:00', s.stop_time || '23:59:59'));
	if (s.start_date || s.stop_date)
		add(_('date'), '%s-%s'.format(s.start_date || '', s.stop_date || ''));

	return E('span', { 'class': 'rule-match' }, parts.reduce(function(acc, p) {
		if (acc.length)
			acc.push(', ');
		acc.push(p);
		return acc;
	}, []));
}

/* The words of a rule's action. */
function describeAction(s) {
	var target = String(s.target || '').toUpperCase();

	switch (target) {
	case 'ACCEPT':  return E('span', {}, [ _('Accept input') ]);
	case 'REJECT':  return E('span', {}, [ _('Refuse input') ]);
	case 'DROP':    return E('span', {}, [ _('Discard input') ]);
	case 'NOTRACK': return E('span', {}, [ _('Do not track input') ]);
	case 'HELPER':  return E('span', {}, [ _('Assign conntrack helper'), ' ', E('var', {}, [ s.set_helper || '?' ]) ]);
	case 'MARK':    return E('span', {}, [ _('Assign firewall mark'), ' ', E('var', {}, [ s.set_mark || s.set_xmark || '?' ]) ]);
	case 'DSCP':    return E('span', {}, [ _('Assign DSCP classification'), ' ', E('var', {}, [ s.set_dscp || '?' ]) ]);
	case 'DNAT':    return E('span', {}, [ _('Forward to'), ' ', E('var', {}, [ (s.dest_ip || _('this device')) + (s.dest_port ? ':' + s.dest_port : '') ]) ]);
	case 'SNAT':    return E('span', {}, [ _('Rewrite to'), ' ', E('var', {}, [ (s.snat_ip || '?') + (s.snat_port ? ':' + s.snat_port : '') ]) ]);
	case 'MASQUERADE': return E('span', {}, [ _('Rewrite to outbound device IP') ]);
	default:        return E('span', {}, [ target || _('Accept input') ]);
	}
}

return L.Class.extend({
	fmt: function(fmtstr, args, values) {
		return fmtstr.replace(/%\{(\w+)\}/g, function(m, k) {
			return (args && args[k] != null) ? args[k] : '';
		});
	},

	describeMatch: describeMatch,
	describeAction: describeAction,

	map_invert: function(v, fn) {
		return L.toArray(v).map(function(v) {
			v = String(v);

			if (fn != null && typeof(v[fn]) == 'function')
				v = v[fn].call(v);

			return {
				ival: v,
				inv: v.charAt(0) == '!',
				val: v.replace(/^!\s*/, '')
			};
		});
	},

	lookupProto: lookupProto,

	addDSCPOption: addDSCPOption,
	addMarkOption: addMarkOption,
	addLimitOption: addLimitOption,
	addLimitBurstOption: addLimitBurstOption,

	transformHostHints: transformHostHints,
	addIPOption: addIPOption,
	addLocalIPOption: addLocalIPOption,
	addMACOption: addMACOption,

	checkLegacySNAT: checkLegacySNAT,
	handleSNATMigration: handleSNATMigration,
	migrateSNATRedirect: migrateSNATRedirect,
	renderMigration: renderMigration,

	CBIProtocolSelect: CBIProtocolSelect
});
