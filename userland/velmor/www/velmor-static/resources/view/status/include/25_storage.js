'use strict';
'require rpc';

/* Space on the root and temporary file systems and on every other mount. */

var callSystemInfo = rpc.declare({
	object: 'system',
	method: 'info'
});

var callMountPoints = rpc.declare({
	object: 'velmor',
	method: 'getMountPoints',
	expect: { result: [] }
});

function progressbar(used, total) {
	var u = Math.max(+used || 0, 0),
	    t = Math.max(+total || 0, 0),
	    pc = t ? Math.floor((100 / t) * u) : 0;

	return E('div', {
		'class': 'cbi-progressbar',
		'title': '%s / %s (%d%%)'.format('%.2mB'.format(u), '%.2mB'.format(t), pc)
	}, E('div', { 'style': 'width:%.2f%%'.format(pc) }));
}

return L.Class.extend({
	title: _('Storage'),

	load: function() {
		return Promise.all([
			L.resolveDefault(callSystemInfo(), {}),
			L.resolveDefault(callMountPoints(), [])
		]);
	},

	render: function(data) {
		var info = L.isObject(data[0]) ? data[0] : {},
		    mounts = Array.isArray(data[1]) ? data[1] : [],
		    rows = [];

		/* The system object counts kilobytes. */
		[ [ _('Disk space'), info.root ], [ _('Temp space'), info.tmp ] ].forEach(function(r) {
			if (L.isObject(r[1]) && r[1].total > 0)
				rows.push([ r[0], (r[1].total - r[1].free) * 1024, r[1].total * 1024 ]);
		});

		mounts.forEach(function(m) {
			if (!L.isObject(m) || m.mount == '/' || m.mount == '/tmp' || !(m.size > 0))
				return;
			rows.push([ '%s (%s)'.format(m.mount, m.device), m.size - m.free, m.size ]);
		});

		var table = E('table', { 'class': 'table' });

		rows.forEach(function(r) {
			table.appendChild(E('tr', { 'class': 'tr' }, [
				E('td', { 'class': 'td left', 'width': '33%' }, [ r[0] ]),
				E('td', { 'class': 'td left' }, [ progressbar(r[1], r[2]) ])
			]));
		});

		return table;
	}
});
