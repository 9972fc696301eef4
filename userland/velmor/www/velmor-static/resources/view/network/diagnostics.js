'use strict';
'require ui';
'require vek';
'require fs';

/* Ping, traceroute and DNS lookup (and an ARP scan when installed), run
 * through the file object; the default targets come from the velmor
 * diag options. */

var DIRS = [ '/bin/', '/usr/bin/', '/sbin/', '/usr/sbin/' ];

function findTool(name) {
	return Promise.all(DIRS.map(function(d) {
		return L.resolveDefault(fs.stat(d + name), null);
	})).then(function(st) {
		for (var i = 0; i < st.length; i++)
			if (st[i] && st[i].type == 'file')
				return DIRS[i] + name;
		return null;
	});
}


return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(vek.load('velmor'), null),
			Promise.all([ 'ping', 'ping6', 'traceroute', 'traceroute6', 'nslookup', 'arp-scan' ].map(findTool))
		]);
	},

	runCommand: function(cmd, args) {
		var out = document.querySelector('.command-output');

		L.dom.content(out, E('span', { 'class': 'spinning' }, [ _('Waiting for command to complete...') ]));
		out.style.display = '';

		return fs.exec(cmd, args).then(function(res) {
			L.dom.content(out, [ res.stdout || '', res.stderr || '' ]);
		}).catch(function(err) {
			L.dom.content(out, E('span', { 'class': 'error' }, [ err.message || String(err) ]));
		});
	},

	handleCommand: function(kind, ev) {
		var field = document.querySelector('input[name="%s"]'.format(kind)),
		    sel = document.querySelector('select[name="%s-variant"]'.format(kind)),
		    variant = sel ? sel.value : kind,
		    target = field ? field.value.trim() : '';

		/* A target is a host name or an address: never something a tool
		 * would read as one of its options. */
		if (!this.validators[kind] || !this.validators[kind]()) {
			ui.addNotification(null, E('p', _('Invalid host name or address: %s').format(target)), 'danger');
			return Promise.resolve();
		}

		switch (variant) {
		case 'arp-scan':
			return this.runCommand(this.tools['arp-scan'], [ '-l', '-I', target ]);
		case 'ping':
			return this.runCommand(this.tools.ping, [ '-4', '-c', '5', '-W', '1', target ]);
		case 'ping6':
			return this.tools.ping6
				? this.runCommand(this.tools.ping6, [ '-c', '5', target ])
				: this.runCommand(this.tools.ping, [ '-6', '-c', '5', '-W', '1', target ]);
		case 'traceroute':
			return this.runCommand(this.tools.traceroute, [ '-4', '-q', '1', '-w', '1', '-n', '-m', '20', target ]);
		case 'traceroute6':
			return this.runCommand(this.tools.traceroute6, [ '-q', '1', '-w', '2', '-n', target ]);
		case 'nslookup':
			return this.runCommand(this.tools.nslookup, [ target ]);
		}
	},

	renderTool: function(kind, title, target, variants) {
		var input = E('input', {
			'style': 'margin:5px 0',
			'type': 'text',
			'name': kind,
			'value': target
		}), children = [ input ];

		this.validators = this.validators || {};
		this.validators[kind] = ui.addValidator(input, (kind == 'arp-scan') ? 'netdevname' : 'or(hostname,ipaddr)', false);

		if (variants.length > 1)
			children.push(' ', E('select', { 'name': '%s-variant'.format(kind), 'class': 'cbi-input-select' },
				variants.map(function(v) { return E('option', { 'value': v[0] }, [ v[1] ]) })));

		children.push(' ', E('button', {
			'class': 'cbi-button cbi-button-action',
			'click': ui.createHandlerFn(this, 'handleCommand', kind)
		}, [ title ]));

		return E('td', { 'class': 'td left', 'data-tool': kind }, children);
	},

	render: function(data) {
		var tools = data[1],
		    t = this.tools = {
			ping: tools[0] || '/bin/ping', ping6: tools[1], traceroute: tools[2] || '/bin/traceroute',
			traceroute6: tools[3], nslookup: tools[4] || '/bin/nslookup', 'arp-scan': tools[5]
		    },
		    diag = (data[0] != null) ? function(o) { return vek.get('velmor', 'diag', o) } : function() { return null },
		    dns = diag('dns') || 'localhost',
		    ping = diag('ping') || 'localhost',
		    route = diag('route') || 'localhost',
		    ping_v = [ [ 'ping', 'IPv4' ], [ 'ping6', 'IPv6' ] ],
		    trace_v = [ [ 'traceroute', 'IPv4' ] ],
		    cells;

		if (t.traceroute6)
			trace_v.push([ 'traceroute6', 'IPv6' ]);

		cells = [
			this.renderTool('ping', _('Ping'), ping, ping_v),
			this.renderTool('traceroute', _('Traceroute'), route, trace_v),
			this.renderTool('nslookup', _('Nslookup'), dns, [ [ 'nslookup', 'nslookup' ] ])
		];

		if (t['arp-scan'])
			cells.push(this.renderTool('arp-scan', _('Arp-scan'), 'br-lan', [ [ 'arp-scan', 'arp-scan' ] ]));

		return E([], [
			E('h2', {}, [ _('Diagnostics') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('Execution of various network commands to check the connection and name resolution to other systems.') ]),
			E('table', { 'class': 'table' }, [ E('tr', { 'class': 'tr' }, cells) ]),
			E('pre', { 'class': 'command-output', 'style': 'display:none' })
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
