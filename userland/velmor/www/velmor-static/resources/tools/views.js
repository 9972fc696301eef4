'use strict';
'require ui';
'require fs';

/* Shared pieces of the views: a text file editor page and a command
 * output box. */

return L.Class.extend({
	/* A view that edits one text file and runs a command after saving. */
	fileEditor: function(path, title, description, after) {
		return L.view.extend({
			load: function() {
				return L.resolveDefault(fs.read(path), '');
			},

			handleSave: function(ev) {
				var value = (document.querySelector('textarea').value || '').trim().replace(/\r\n/g, '\n') + '\n';

				return fs.write(path, value).then(function() {
					document.querySelector('textarea').value = value;
					ui.addNotification(null, E('p', _('Contents have been saved.')), 'info');

					if (after)
						return fs.exec(after[0], after.slice(1));
				}).catch(function(e) {
					ui.addNotification(null, E('p', _('Unable to save contents: %s').format(e.message)));
				});
			},

			render: function(text) {
				return E([
					E('h2', {}, [ title ]),
					E('p', { 'class': 'cbi-section-descr' }, [ description ]),
					E('p', {}, E('textarea', { 'style': 'width:100%', 'rows': 25 }, [ text != null ? text : '' ]))
				]);
			},

			handleSaveApply: null,
			handleReset: null
		});
	},

	commandOutput: function(res) {
		return E('pre', { 'class': 'command-output' }, [
			res.stdout || '', res.stderr ? E('span', { 'class': 'error' }, [ res.stderr ]) : ''
		]);
	}
});
