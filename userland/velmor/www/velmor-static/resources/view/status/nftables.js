'use strict';
'require fs';
'require ui';

/* The live nftables rule set, as the nft tool lists it in JSON: one box per
 * table, a table of rules per chain (hook, priority and policy of base
 * chains in its heading), sets with their elements; a link to the legacy
 * iptables view where those tools are installed. Everything the rule set
 * holds is shown as text. */

var NFT = '/usr/sbin/nft';

/* A short reading of one rule expression of the JSON listing. */
function exprText(expr) {
	if (!L.isObject(expr))
		return String(expr);

	var key = Object.keys(expr)[0], v = expr[key];

	switch (key) {
	case 'match':
		return '%s %s %s'.format(valueText(v.left), v.op == '==' ? '' : v.op, valueText(v.right)).replace(/\s+/g, ' ').trim();

	case 'counter':
		return L.isObject(v) ? _('counter: %d packets, %d bytes').format(v.packets || 0, v.bytes || 0) : _('counter');

	case 'accept': case 'drop': case 'return': case 'continue':
		return key;

	case 'reject':
		return L.isObject(v) && v.type ? 'reject with %s'.format(v.expr ? '%s %s'.format(v.type, v.expr) : v.type) : 'reject';

	case 'jump': case 'goto':
		return '%s %s'.format(key, v.target);

	case 'log':
		return L.isObject(v) && v.prefix ? 'log prefix "%s"'.format(v.prefix) : 'log';

	case 'limit':
		return 'limit rate %s/%s'.format(v.rate, v.per || 'second');

	case 'snat': case 'dnat':
		return '%s to %s'.format(key, [ valueText(v.addr), v.port ].filter(function(x) { return x != null && x !== '' }).join(':'));

	case 'masquerade': case 'notrack':
		return key;

	case 'mangle':
		return '%s set %s'.format(valueText(v.key), valueText(v.value));

	default:
		return '%s %s'.format(key, JSON.stringify(v));
	}
}

function valueText(v) {
	if (v == null)
		return '';

	if (Array.isArray(v))
		return '{ %s }'.format(v.map(valueText).join(', '));

	if (!L.isObject(v))
		return String(v);

	if (v.payload)
		return v.payload.protocol ? '%s %s'.format(v.payload.protocol, v.payload.field) : 'payload';

	if (v.meta)
		return 'meta %s'.format(v.meta.key);

	if (v.ct)
		return 'ct %s'.format(v.ct.key);

	if (v.prefix)
		return '%s/%d'.format(v.prefix.addr, v.prefix.len);

	if (v.range)
		return '%s-%s'.format(valueText(v.range[0]), valueText(v.range[1]));

	if (v.set)
		return valueText(v.set);

	return JSON.stringify(v);
}

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(fs.exec_direct(NFT, [ '--terse', '--json', 'list', 'ruleset' ], 'json'), null),
			L.resolveDefault(fs.stat('/usr/sbin/iptables'), null),
			L.resolveDefault(fs.stat('/usr/sbin/ip6tables'), null)
		]);
	},

	/* tables: [{family, name, chains: [{..., rules: []}], sets: []}] */
	parseRuleset: function(data) {
		var items = (L.isObject(data) && Array.isArray(data.nftables)) ? data.nftables : [],
		    tables = [], byName = {};

		var table = function(family, name) {
			var id = family + ' ' + name;

			if (!byName[id]) {
				byName[id] = { family: family, name: name, chains: [], chainByName: {}, sets: [] };
				tables.push(byName[id]);
			}

			return byName[id];
		};

		items.forEach(function(item) {
			if (!L.isObject(item))
				return;

			if (item.table) {
				table(item.table.family, item.table.name);
			}
			else if (item.chain) {
				var t = table(item.chain.family, item.chain.table),
				    c = Object.assign({ rules: [] }, item.chain);

				t.chainByName[c.name] = c;
				t.chains.push(c);
			}
			else if (item.rule) {
				var t = table(item.rule.family, item.rule.table),
				    c = t.chainByName[item.rule.chain];

				if (!c) {
					c = t.chainByName[item.rule.chain] = { name: item.rule.chain, rules: [] };
					t.chains.push(c);
				}

				c.rules.push(item.rule);
			}
			else if (item.set || item.map) {
				var s = item.set || item.map;
				table(s.family, s.table).sets.push(s);
			}
		});

		return tables;
	},

	renderChain: function(t, c) {
		var head = c.hook
			? _('Chain %s (hook %s, priority %s, policy %s)').format(c.name, c.hook, c.prio != null ? c.prio : '-', c.policy || 'accept')
			: _('Chain %s').format(c.name);

		var tbl = new ui.Table([ _('Rule'), _('Comment') ], { id: 'nft-%s-%s-%s'.format(t.family, t.name, c.name) },
			E('em', _('No rules in this chain.')));

		tbl.update(c.rules.map(function(r) {
			return [ (r.expr || []).map(exprText).join(' '), r.comment || '' ];
		}));

		return E('div', { 'class': 'cbi-section nft-chain', 'data-chain': c.name }, [
			E('h4', {}, [ head ]),
			tbl.render()
		]);
	},

	renderTable: function(t) {
		return E('div', { 'class': 'cbi-section nft-table', 'data-table': '%s %s'.format(t.family, t.name) }, [
			E('h3', {}, [ _('Table %s (family %s)').format(t.name, t.family) ]),
			E([], t.chains.map(L.bind(this.renderChain, this, t))),
			t.sets.length ? E('div', { 'class': 'nft-sets' }, [
				E('h4', {}, [ _('Sets') ]),
				E('ul', {}, t.sets.map(function(s) {
					return E('li', {}, [ '%s (%s): %s'.format(s.name, Array.isArray(s.type) ? s.type.join(' . ') : s.type,
						Array.isArray(s.elem) ? s.elem.map(valueText).join(', ') : _('no elements')) ]);
				}))
			]) : ''
		]);
	},

	render: function(data) {
		var ruleset = data[0], legacy = data[1] || data[2],
		    tables = this.parseRuleset(ruleset);

		return E([], [
			E('h2', {}, [ _('Firewall Status') ]),
			legacy ? E('p', {}, [ E('a', { 'href': L.url('admin/status/nftables/iptables') }, [ _('Show iptables rules') ]) ]) : '',
			ruleset == null
				? E('p', { 'class': 'alert-message' }, [ _('The nftables rule set could not be read.') ])
				: tables.length
					? E('div', { 'id': 'nftables' }, tables.map(L.bind(this.renderTable, this)))
					: E('p', {}, [ E('em', {}, [ _('No nftables rules are loaded.') ]) ])
		]);
	},

	exprText: exprText,

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
