'use strict';
'require fs';
'require ui';

/* The legacy packet filter's tables as iptables and ip6tables list them
 * (numbered rules with their counters, per chain), with buttons to reset
 * the counters and to restart the firewall. */

var TABLES = [ 'filter', 'nat', 'mangle', 'raw' ],
    TOOLS = [ [ 'IPv4', '/usr/sbin/iptables' ], [ 'IPv6', '/usr/sbin/ip6tables' ] ];

/* [{name, policy, packets, bytes, references, rules: [[num, pkts, bytes,
 * target, prot, opt, in, out, source, destination, options]]}] */
function parseListing(text) {
	var chains = [], chain = null;

	(text || '').split(/\n/).forEach(function(line) {
		var m = /^Chain (\S+) \((?:policy (\S+) (\d+) packets, (\d+) bytes|(\d+) references)\)/.exec(line);

		if (m) {
			chain = { name: m[1], policy: m[2] || null, packets: m[3], bytes: m[4], references: m[5], rules: [] };
			chains.push(chain);
			return;
		}

		if (!chain || /^\s*$/.test(line) || /^num\s/.test(line))
			return;

		var f = line.trim().split(/\s+/);

		if (f.length < 10 || !/^\d+$/.test(f[0]))
			return;

		chain.rules.push(f.slice(0, 10).concat([ f.slice(10).join(' ') ]));
	});

	return chains;
}

return L.view.extend({
	load: function() {
		return Promise.all(TOOLS.map(function(tool) {
			return L.resolveDefault(fs.stat(tool[1]), null).then(function(st) {
				if (!st)
					return null;

				return Promise.all(TABLES.map(function(table) {
					return L.resolveDefault(fs.exec_direct(tool[1], [ '--line-numbers', '-w', '-nvxL', '-t', table ]), '');
				}));
			});
		}));
	},

	handleResetCounters: function(ev) {
		return Promise.all(TOOLS.map(function(tool) {
			return L.resolveDefault(fs.exec(tool[1], [ '-Z' ]), null);
		})).then(function() { location.reload(); });
	},

	handleRestart: function(ev) {
		return fs.exec_direct('/etc/init.d/firewall', [ 'restart' ]).then(function() { location.reload(); });
	},

	renderChain: function(family, table, chain) {
		var title = chain.policy
			? _('Chain %s (Policy: %s, Packets: %d, Traffic: %1024.2mB)').format(chain.name, chain.policy, +chain.packets, +chain.bytes)
			: _('Chain %s (References: %d)').format(chain.name, +chain.references);

		var t = new ui.Table([ _('Rule #'), _('Pkts.'), _('Traffic'), _('Target'), _('Prot.'), _('Flags'), _('In'), _('Out'),
			_('Source'), _('Destination'), _('Options') ], { 'id': 'ipt-%s-%s-%s'.format(family, table, chain.name) },
			E('em', _('No rules in this chain.')));

		t.update(chain.rules.map(function(r) {
			return [ r[0], r[1], '%1024.2mB'.format(+r[2]), r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10] ];
		}));

		return E('div', { 'class': 'cbi-section ipt-chain', 'data-chain': '%s %s %s'.format(family, table, chain.name) }, [
			E('h4', {}, [ title ]), t.render()
		]);
	},

	render: function(data) {
		var boxes = [];

		TOOLS.forEach(L.bind(function(tool, i) {
			if (!data[i])
				return;

			TABLES.forEach(L.bind(function(table, j) {
				var chains = parseListing(data[i][j]);

				if (!chains.length)
					return;

				boxes.push(E('div', { 'class': 'cbi-section', 'data-table': '%s %s'.format(tool[0], table) }, [
					E('h3', {}, [ _('%s table "%s"').format(tool[0], table) ]),
					E([], chains.map(L.bind(this.renderChain, this, tool[0], table)))
				]));
			}, this));
		}, this));

		return E([], [
			E('h2', {}, [ _('Firewall Status') ]),
			E('div', { 'class': 'cbi-page-actions' }, [
				E('button', { 'class': 'btn cbi-button-reset', 'click': ui.createHandlerFn(this, 'handleResetCounters') }, [ _('Reset Counters') ]), ' ',
				E('button', { 'class': 'btn cbi-button-apply', 'click': ui.createHandlerFn(this, 'handleRestart') }, [ _('Restart Firewall') ])
			]),
			boxes.length ? E('div', { 'id': 'iptables' }, boxes) : E('p', {}, [ E('em', {}, [ _('No iptables rules are loaded.') ]) ])
		]);
	},

	parseListing: parseListing,

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
