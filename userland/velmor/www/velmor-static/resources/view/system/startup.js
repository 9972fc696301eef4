'use strict';
'require ui';
'require rpc';
'require fs';

/* Init scripts with their start order and actions; the rc.local text. */

var callInitList = rpc.declare({
	object: 'velmor',
	method: 'getInitList',
	expect: { '': {} }
});

var callInitAction = rpc.declare({
	object: 'velmor',
	method: 'setInitAction',
	params: [ 'name', 'action' ],
	expect: { result: false }
});

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(fs.read('/etc/rc.local'), ''),
			callInitList()
		]);
	},

	handleAction: function(name, action, ev) {
		return callInitAction(name, action).then(function(success) {
			if (success != true)
				throw _('Command failed');

			return true;
		}).catch(function(e) {
			ui.addNotification(null, E('p', _('Failed to execute "/etc/init.d/%s %s" action: %s').format(name, action, e)));
		});
	},

	handleEnableDisable: function(name, isEnabled, ev) {
		return this.handleAction(name, isEnabled ? 'disable' : 'enable', ev).then(L.bind(function(name, isEnabled, btn) {
			btn.parentNode.replaceChild(this.renderEnableDisable({
				name: name,
				enabled: isEnabled
			}), btn);
		}, this, name, !isEnabled, ev.currentTarget));
	},

	handleRcLocalSave: function(ev) {
		var value = (document.querySelector('textarea').value || '').trim().replace(/\r\n/g, '\n') + '\n';

		return fs.write('/etc/rc.local', value).then(function() {
			document.querySelector('textarea').value = value;
			ui.addNotification(null, E('p', _('Contents have been saved.')), 'info');
		}).catch(function(e) {
			ui.addNotification(null, E('p', _('Unable to save contents: %s').format(e.message)));
		});
	},

	renderEnableDisable: function(init) {
		return E('button', {
			'class': 'btn cbi-button-%s'.format(init.enabled ? 'positive' : 'negative'),
			'click': ui.createHandlerFn(this, 'handleEnableDisable', init.name, init.enabled)
		}, init.enabled ? _('Enabled') : _('Disabled'));
	},

	render: function(data) {
		var rcLocal = data[0],
		    initList = data[1],
		    rows = [], list = [];

		var table = new ui.Table([ _('Start priority'), _('Initscript'), _('Enable/Disable'), _('Start'), _('Restart'), _('Stop') ],
			{ id: 'initscripts' }, E('em', _('No init scripts')));

		for (var scriptname in initList)
			list.push(Object.assign({ name: scriptname }, initList[scriptname]));

		list.sort(function(a, b) {
			if (a.index != b.index)
				return a.index - b.index;

			return L.naturalCompare(a.name, b.name);
		});

		for (var i = 0; i < list.length; i++) {
			rows.push([
				'%02d'.format(list[i].index),
				list[i].name,
				this.renderEnableDisable(list[i]),
				E('button', { 'class': 'btn cbi-button-action', 'click': ui.createHandlerFn(this, 'handleAction', list[i].name, 'start') }, _('Start')),
				E('button', { 'class': 'btn cbi-button-action', 'click': ui.createHandlerFn(this, 'handleAction', list[i].name, 'restart') }, _('Restart')),
				E('button', { 'class': 'btn cbi-button-action', 'click': ui.createHandlerFn(this, 'handleAction', list[i].name, 'stop') }, _('Stop'))
			]);
		}

		table.update(rows);

		return E([], [
			E('h2', {}, [ _('Startup') ]),
			E('h3', {}, [ _('Initscripts') ]),
			E('p', {}, [ _('You can enable or disable installed init scripts here. Changes will applied after a device reboot.') ]),
			table.render(),
			E('h3', {}, [ _('Local Startup') ]),
			E('p', {}, [ _('This is the content of /etc/rc.local. Insert your own commands here (in front of \'exit 0\') to execute them at the end of the boot process.') ]),
			E('p', {}, E('textarea', { 'style': 'width:100%', 'rows': 20 }, [ (rcLocal != null ? rcLocal : '') ])),
			E('div', { 'class': 'cbi-page-actions' }, [
				E('button', {
					'class': 'btn cbi-button-save',
					'click': ui.createHandlerFn(this, 'handleRcLocalSave')
				}, _('Save'))
			])
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
