'use strict';
'require ui';
'require rpc';
'require fs';

/* The process table with Hang Up, Terminate and Kill. */

var callProcessList = rpc.declare({
	object: 'velmor',
	method: 'getProcessList',
	expect: { result: [] }
});

return L.view.extend({
	load: function() {
		return callProcessList();
	},

	handleSignal: function(signum, pid, ev) {
		return fs.exec('/bin/kill', ['-%d'.format(signum), '%s'.format(pid)]).then(L.bind(function(res) {
			if (res.code != 0)
				ui.addNotification(null, E('p', _('Unable to send the signal: %s').format(res.stderr || res.code)), 'danger');

			return callProcessList().then(L.bind(this.updateTable, this));
		}, this)).catch(function(e) { ui.addNotification(null, E('p', e.message), 'danger'); });
	},

	updateTable: function(processes) {
		var rows = [];

		processes.sort(function(a, b) { return (+a.PID) - (+b.PID); });

		for (var i = 0; i < processes.length; i++) {
			var proc = processes[i];

			rows.push([
				proc.PID,
				proc.USER,
				proc.COMMAND,
				proc['%CPU'],
				proc['%MEM'],
				E('div', {}, [
					E('button', {
						'class': 'btn cbi-button-action',
						'click': ui.createHandlerFn(this, 'handleSignal', 1, proc.PID)
					}, _('Hang Up')), ' ',
					E('button', {
						'class': 'btn cbi-button-negative',
						'click': ui.createHandlerFn(this, 'handleSignal', 15, proc.PID)
					}, _('Terminate')), ' ',
					E('button', {
						'class': 'btn cbi-button-negative',
						'click': ui.createHandlerFn(this, 'handleSignal', 9, proc.PID)
					}, _('Kill'))
				])
			]);
		}

		this.table.update(rows);
	},

	render: function(processes) {
		this.table = new ui.Table(
			[ _('PID'), _('Owner'), _('Command'), _('CPU usage (%)'), _('Memory usage (%)'), _('Actions') ],
			{ id: 'processes', sortable: true }, E('em', _('No information available')));

		this.updateTable(processes);

		L.Poll.add(L.bind(function() {
			return callProcessList().then(L.bind(this.updateTable, this));
		}, this));

		return E([
			E('h2', _('Processes')),
			E('div', { 'class': 'cbi-map-descr' }, _('This list gives an overview over currently running system processes and their status.')),
			this.table.render()
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
