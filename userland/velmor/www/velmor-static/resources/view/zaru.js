'use strict';
'require ui';
'require fs';
'require rpc';

/* The software page: installed and available packages from the package
 * manager's "Field: value" records, with filter, paging and actions. */

var callMountPoints = rpc.declare({
	object: 'velmor',
	method: 'getMountPoints',
	expect: { result: [] }
});

var PAGE = 100;

/* Records separated by blank lines; "Field: value" lines, continuation
 * lines (starting with a blank) belong to the field before. */
function parseRecords(text) {
	var records = [], rec = {}, last = null;

	String(text || '').split(/\n/).forEach(function(line) {
		if (/^\s*$/.test(line)) {
			if (rec.Package)
				records.push(rec);
			rec = {};
			last = null;
			return;
		}

		var m = /^([A-Za-z][A-Za-z0-9-]*):\s?(.*)$/.exec(line);

		if (m) {
			last = m[1];
			rec[last] = m[2];
		}
		else if (last != null && /^\s/.test(line)) {
			rec[last] += '\n' + line.trim();
		}
	});

	if (rec.Package)
		records.push(rec);

	return records.map(function(r) {
		return {
			name: r.Package,
			version: r.Version || '',
			size: +r.Size || 0,
			description: r.Description || '',
			depends: (r.Depends || '').split(/\s*,\s*/).filter(function(d) { return d != ''; }),
			installed: /\binstalled\b/.test(r.Status || '')
		};
	});
}

return L.view.extend({
	parseRecords: parseRecords,

	load: function() {
		var call = function(cmd) {
			return L.resolveDefault(fs.exec('/usr/libexec/zaru-call', [ cmd ]), { stdout: '' }).then(function(r) { return r.stdout || ''; });
		};

		return Promise.all([
			call('list-installed'),
			call('list-available'),
			L.resolveDefault(callMountPoints(), [])
		]);
	},

	handleAction: function(action, name, ev) {
		var args = [ action ].concat(name ? [ name ] : []);

		ui.showModal(_('Executing package manager'), [ E('p', { 'class': 'spinning' }, _('Waiting for the command to complete…')) ]);

		return fs.exec('/usr/libexec/zaru-call', args).then(function(res) {
			ui.showModal(_('Executing package manager'), [
				E('p', {}, [ _('The command ended with code %d.').format(res.code) ]),
				res.stdout ? E('pre', {}, [ res.stdout ]) : '',
				res.stderr ? E('pre', { 'class': 'error' }, [ res.stderr ]) : '',
				E('div', { 'class': 'right' }, E('button', { 'class': 'btn', 'click': function() { ui.hideModal(); location.reload(); } }, _('Dismiss')))
			]);
		}).catch(function(e) {
			ui.addNotification(null, E('p', e.message));
		});
	},

	renderList: function(node, packages, installed, filter, offset) {
		var self = this,
		    words = (filter || '').split(/\s+/).filter(function(w) { return w != ''; }),
		    list = packages.filter(function(p) {
		    	/* blank-separated words are alternatives */
		    	return !words.length || words.some(function(w) {
		    		return p.name.indexOf(w) > -1 || p.description.indexOf(w) > -1;
		    	});
		    }).sort(function(a, b) { return L.naturalCompare(a.name, b.name); }),
		    table = new ui.Table([ _('Package name'), _('Version'), _('Size'), _('Description'), _('Actions') ],
		    	{ id: installed ? 'packages-installed' : 'packages-available' }, E('em', _('No packages')));

		table.update(list.slice(offset, offset + PAGE).map(function(p) {
			return [
				p.name, p.version, p.size ? '%.2mB'.format(p.size) : '-', p.description,
				E('button', {
					'class': 'btn cbi-button-%s'.format(installed ? 'negative' : 'positive'),
					'click': ui.createHandlerFn(self, 'handleAction', installed ? 'remove' : 'install', p.name)
				}, installed ? _('Remove…') : _('Install…'))
			];
		}));

		L.dom.content(node, [
			table.render(),
			E('div', { 'class': 'pager' }, [
				offset > 0 ? E('button', { 'class': 'btn', 'click': function() { self.renderList(node, packages, installed, filter, Math.max(offset - PAGE, 0)); } }, '«') : '',
				' %d-%d / %d '.format(list.length ? offset + 1 : 0, Math.min(offset + PAGE, list.length), list.length),
				offset + PAGE < list.length ? E('button', { 'class': 'btn', 'click': function() { self.renderList(node, packages, installed, filter, offset + PAGE); } }, '»') : ''
			])
		]);
	},

	render: function(data) {
		var installed = parseRecords(data[0]),
		    available = parseRecords(data[1]),
		    mounts = data[2],
		    root = mounts.filter(function(m) { return m.mount == '/'; })[0],
		    self = this,
		    instNode = E('div'), availNode = E('div'),
		    query = /[?&]query=([^&]*)/.exec(window.location.search),
		    filter = E('input', { 'type': 'text', 'placeholder': _('Type to filter…'),
		                          'value': query ? decodeURIComponent(query[1].replace(/\+/g, ' ')) : null });

		filter.addEventListener('input', function() {
			self.renderList(instNode, installed, true, filter.value, 0);
			self.renderList(availNode, available, false, filter.value, 0);
		});

		this.renderList(instNode, installed, true, filter.value, 0);
		this.renderList(availNode, available, false, filter.value, 0);

		return E([], [
			E('h2', {}, [ _('Software') ]),
			root ? E('p', {}, [ _('Free space: %s of %s').format('%.2mB'.format(root.free), '%.2mB'.format(root.size)) ]) : '',
			E('p', {}, [
				E('button', { 'class': 'btn cbi-button-action', 'click': ui.createHandlerFn(this, 'handleAction', 'update', null) }, _('Update lists…')),
				' ', filter
			]),
			E('h3', {}, [ _('Installed packages') ]), instNode,
			E('h3', {}, [ _('Available packages') ]), availNode
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
