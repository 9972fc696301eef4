'use strict';
'require ui';
'require rpc';
'require fs';
'require form';

/* Backup, restore, factory reset, the upgrade keep list and flashing a new
 * firmware image. */

var callSystemValidateFirmwareImage = rpc.declare({
	object: 'system',
	method: 'validate_firmware_image',
	params: [ 'path' ],
	expect: { '': { valid: false, forceable: true } }
});

var FIRMWARE = '/tmp/firmware.bin', BACKUP = '/tmp/backup.tar.gz';

/* The default LAN address and host name a device answers at after its
 * settings were wiped. */
var DEFAULT_ADDRS = [ '192.168.1.1', 'quenday.lan' ];

/* The upgrade command line for the chosen options: -n (settings dropped)
 * or -k (settings and the package list kept), then --force; the access
 * list grants exactly these lines. */
function sysupgradeArgs(keep, keepPackages, force) {
	var args = [];

	if (!keep)
		args.push('-n');
	else if (keepPackages)
		args.push('-k');

	if (force)
		args.push('--force');

	return args.concat([ FIRMWARE ]);
}

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(fs.stat('/lib/upgrade/platform.sh'), {}),
			fs.trimmed('/proc/sys/kernel/hostname'),
			fs.trimmed('/proc/mtd'),
			fs.trimmed('/proc/partitions'),
			fs.trimmed('/proc/mounts')
		]);
	},

	handleBackup: function(ev) {
		var form = E('form', {
			method: 'post',
			action: L.env.cgi_base + '/cgi-backup',
			enctype: 'application/x-www-form-urlencoded'
		}, E('input', { type: 'hidden', name: 'sessionid', value: L.env.sessionid }));

		ev.currentTarget.parentNode.appendChild(form);

		form.submit();
		form.parentNode.removeChild(form);
	},

	handleFirstboot: function(ev) {
		if (!confirm(_('Do you really want to erase all settings?')))
			return;

		ui.showModal(_('Erasing...'), [
			E('p', { 'class': 'spinning' }, _('The system is erasing the configuration partition now and will reboot itself when finished.'))
		]);

		/* Currently the sysupgrade rpc call will not return, hence no promise handling */
		fs.exec('/sbin/firstboot', [ '-r', '-y' ]).then(function() {
			return fs.exec('/sbin/reboot');
		});

		ui.awaitReconnect.apply(ui, DEFAULT_ADDRS);
	},

	handleRestore: function(ev) {
		return ui.uploadFile(BACKUP, ev.target.firstChild)
			.then(L.bind(function(btn, res) {
				btn.firstChild.data = _('Checking archive…');
				return fs.exec('/bin/tar', [ '-tzf', BACKUP ]);
			}, this, ev.target))
			.then(L.bind(function(btn, res) {
				if (res.code != 0) {
					ui.addNotification(null, E('p', _('The uploaded backup archive is not readable')));
					return fs.remove(BACKUP);
				}

				ui.showModal(_('Apply backup?'), [
					E('p', _('The uploaded backup archive appears to be valid and contains the files listed below. Press "Continue" to restore the backup and reboot, or "Cancel" to abort the operation.')),
					E('pre', {}, [ res.stdout ]),
					E('div', { 'class': 'right' }, [
						E('button', {
							'class': 'btn',
							'click': ui.createHandlerFn(this, function(ev) {
								return fs.remove(BACKUP).finally(ui.hideModal);
							})
						}, [ _('Cancel') ]), ' ',
						E('button', {
							'class': 'btn cbi-button-action important',
							'click': ui.createHandlerFn(this, 'handleRestoreConfirm', btn)
						}, [ _('Continue') ])
					])
				]);
			}, this, ev.target))
			.catch(function(e) { ui.addNotification(null, E('p', e.message)) })
			.finally(L.bind(function(btn) {
				btn.firstChild.data = _('Upload archive...');
			}, this, ev.target));
	},

	handleRestoreConfirm: function(btn, ev) {
		return fs.exec('/sbin/sysupgrade', [ '--restore-backup', BACKUP ])
			.then(L.bind(function(btn, res) {
				if (res.code != 0) {
					ui.addNotification(null, [
						E('p', _('The restore command failed with code %d').format(res.code)),
						res.stderr ? E('pre', {}, [ res.stderr ]) : ''
					]);
					L.raise('Error', 'Unpack failed');
				}

				btn.firstChild.data = _('Rebooting…');
				return fs.exec('/sbin/reboot');
			}, this, ev.target))
			.then(L.bind(function(res) {
				if (res.code != 0) {
					ui.addNotification(null, E('p', _('The reboot command failed with code %d').format(res.code)));
					L.raise('Error', 'Reboot failed');
				}

				ui.showModal(_('Rebooting…'), [
					E('p', { 'class': 'spinning' }, _('The system is rebooting now. If the restored configuration changed the current LAN IP address, you might need to reconnect manually.'))
				]);

				ui.awaitReconnect(window.location.host, DEFAULT_ADDRS[0], DEFAULT_ADDRS[1]);
			}, this))
			.catch(function(e) { ui.addNotification(null, E('p', e.message)) })
			.finally(function() { btn.firstChild.data = _('Upload archive...') });
	},

	handleSysupgrade: function(storage_size, ev) {
		return ui.uploadFile(FIRMWARE, ev.target.firstChild)
			.then(L.bind(function(btn, reply) {
				btn.firstChild.data = _('Checking image…');

				ui.showModal(_('Checking image…'), [
					E('span', { 'class': 'spinning' }, _('Verifying the uploaded image file.'))
				]);

				return callSystemValidateFirmwareImage(FIRMWARE)
					.then(function(res) { return [ reply, res ] });
			}, this, ev.target))
			.then(L.bind(function(btn, reply) {
				var file = reply[0], res = reply[1] || {},
				    body = [];

				body.push(E('p', _("Flash image? Please confirm the uploaded image matches your device.")));
				body.push(E('ul', {}, [
					file.size ? E('li', {}, [ '%s: %1024.2mB'.format(_('Size'), file.size) ]) : '',
					file.checksum ? E('li', {}, [ '%s: %s'.format(_('MD5'), file.checksum) ]) : '',
					file.sha256sum ? E('li', {}, [ '%s: %s'.format(_('SHA256'), file.sha256sum) ]) : ''
				]));

				var keep = E('input', { type: 'checkbox', checked: true }),
				    keepPkgs = E('input', { type: 'checkbox' }),
				    force = E('input', { type: 'checkbox' }),
				    cntbtn = E('button', {
					'class': 'btn cbi-button-action important',
					'click': ui.createHandlerFn(this, 'handleSysupgradeConfirm', btn, keep, keepPkgs, force),
					'disabled': (!res.valid && !res.forceable) ? true : null
				    }, [ _('Continue') ]);

				body.push(E('p', {}, E('label', {}, [ keep, ' ', _('Keep settings and retain the current configuration') ])));
				body.push(E('p', {}, E('label', {}, [ keepPkgs, ' ', _('Retain the list of installed packages') ])));

				if (!res.valid) {
					body.push(E('p', { 'class': 'alert-message' }, [
						res.forceable
							? _('The uploaded image file does not contain a supported format. Make sure that you choose the generic image format for your platform.')
							: _('The uploaded firmware does not allow keeping current configuration.')
					]));

					if (res.forceable) {
						body.push(E('p', {}, E('label', {}, [ force, ' ', _('Force upgrade') ])));
						cntbtn.disabled = true;
						force.addEventListener('change', function(ev) { cntbtn.disabled = !ev.target.checked });
					}
				}

				if (res.tests) {
					var failed = Object.keys(res.tests).filter(function(t) { return res.tests[t] === false });
					if (failed.length)
						body.push(E('p', {}, [ _('Failed checks:'), ' ', failed.join(', ') ]));
				}

				keep.addEventListener('change', function(ev) {
					keepPkgs.disabled = !ev.target.checked;
					if (!ev.target.checked)
						keepPkgs.checked = false;
				});

				body.push(E('div', { 'class': 'right' }, [
					E('button', {
						'class': 'btn',
						'click': ui.createHandlerFn(this, function(ev) {
							return fs.remove(FIRMWARE).finally(ui.hideModal);
						})
					}, [ _('Cancel') ]), ' ', cntbtn
				]));

				ui.showModal(_('Flash new firmware image'), body);
			}, this, ev.target))
			.catch(function(e) { ui.addNotification(null, E('p', e.message)) })
			.finally(L.bind(function(btn) {
				btn.firstChild.data = _('Flash image...');
			}, this, ev.target));
	},

	handleSysupgradeConfirm: function(btn, keep, keepPkgs, force, ev) {
		var args = sysupgradeArgs(keep.checked, keepPkgs.checked, force.checked);

		btn.firstChild.data = _('Flashing…');

		ui.showModal(_('Flashing…'), [
			E('p', { 'class': 'spinning' }, _('The system is flashing now.<br /> DO NOT POWER OFF THE DEVICE!<br /> Wait a few minutes before you try to reconnect. It might be necessary to renew the address of your computer to reach the device again, depending on your settings.').replace(/<br \/>/g, ''))
		]);

		/* The upgrade does not answer once it has started. */
		fs.exec('/sbin/sysupgrade', args);

		if (keep.checked)
			ui.awaitReconnect();
		else
			ui.awaitReconnect.apply(ui, DEFAULT_ADDRS);
	},

	handleBackupList: function(ev) {
		return fs.exec('/sbin/sysupgrade', [ '--list-backup' ]).then(function(res) {
			if (res.code != 0) {
				ui.addNotification(null, [
					E('p', _('The sysupgrade command failed with code %d').format(res.code)),
					res.stderr ? E('pre', {}, [ res.stderr ]) : ''
				]);
				L.raise('Error', 'Sysupgrade failed');
			}

			ui.showModal(_('Backup file list'), [
				E('p', _('Below is the determined list of files to backup. It consists of changed configuration files marked by the package manager, essential base files and the user defined backup patterns.')),
				E('ul', {}, (res.stdout || '').trim().split(/\n/).map(function(ln) { return E('li', {}, [ ln ]) })),
				E('div', { 'class': 'right' }, [
					E('button', { 'class': 'btn', 'click': ui.hideModal }, [ _('Dismiss') ])
				])
			], 'cbi-modal');
		}).catch(function(e) { ui.addNotification(null, E('p', e.message)) });
	},

	handleBackupSave: function(ev) {
		var ta = document.querySelector('#view textarea'),
		    value = ((ta ? ta.value : '') || '').trim().replace(/\r\n/g, '\n') + '\n';

		return fs.write('/etc/sysupgrade.conf', value).then(function() {
			if (ta) ta.value = value;
			ui.addNotification(null, E('p', _('Contents have been saved.')), 'info');
		}).catch(function(e) {
			ui.addNotification(null, E('p', _('Unable to save contents: %s').format(e.message)));
		});
	},

	render: function(rpc_replies) {
		var has_sysupgrade = (rpc_replies[0] != null && rpc_replies[0].type == 'file'),
		    hostname = rpc_replies[1],
		    procmtd = rpc_replies[2] || '',
		    procpart = rpc_replies[3] || '',
		    procmounts = rpc_replies[4] || '',
		    has_rootfs_data = (procmtd.match(/"rootfs_data"/) != null) || (procmounts.match(/overlayfs:\/overlay \/ /) != null),
		    storage_size = 0,
		    m, s, o, ss;

		procpart.split(/\n/).forEach(function(ln) {
			var f = ln.trim().split(/\s+/);
			if (f.length == 4 && /^\d+$/.test(f[2]) && !/\d$/.test(f[3]))
				storage_size = Math.max(storage_size, +f[2] * 1024);
		});

		m = new form.JSONMap({ actions: {}, config: {} }, _('Flash operations'));
		m.tabbed = true;

		s = m.section(form.NamedSection, 'actions', 'actions', _('Actions'));

		o = s.option(form.SectionValue, 'actions', form.NamedSection, 'actions', 'actions', _('Backup'), _('Click "Generate archive" to download a tar archive of the current configuration files.'));
		ss = o.subsection;

		o = ss.option(form.Button, 'dl_backup', _('Download backup'));
		o.inputstyle = 'action important';
		o.inputtitle = _('Generate archive');
		o.onclick = this.handleBackup;

		if (has_rootfs_data) {
			o = s.option(form.SectionValue, 'actions', form.NamedSection, 'actions', 'actions', _('Restore'), _('Reset the firmware to its initial state.'));
			ss = o.subsection;

			o = ss.option(form.Button, 'reset', _('Reset to defaults'));
			o.inputstyle = 'negative important';
			o.inputtitle = _('Perform reset');
			o.onclick = this.handleFirstboot;
		}

		o = s.option(form.SectionValue, 'actions', form.NamedSection, 'actions', 'actions', has_rootfs_data ? '' : _('Restore'), _('To restore configuration files, you can upload a previously generated backup archive here.'));
		ss = o.subsection;

		o = ss.option(form.Button, 'restore', _('Restore backup'), _('Custom files (certificates, scripts) may remain on the system. To prevent this, perform a factory-reset first.'));
		o.inputstyle = 'action important';
		o.inputtitle = _('Upload archive...');
		o.onclick = L.bind(this.handleRestore, this);

		o = s.option(form.SectionValue, 'actions', form.NamedSection, 'actions', 'actions', _('Flash new firmware image'),
			has_sysupgrade
				? _('Upload a sysupgrade-compatible image here to replace the running firmware.')
				: _('Sorry, there is no sysupgrade support present; a new firmware image must be flashed manually.'));
		ss = o.subsection;

		if (has_sysupgrade) {
			o = ss.option(form.Button, 'sysupgrade', _('Image'));
			o.inputstyle = 'action important';
			o.inputtitle = _('Flash image...');
			o.onclick = L.bind(this.handleSysupgrade, this, storage_size);
		}

		s = m.section(form.NamedSection, 'config', 'config', _('Configuration'), _('This is a list of shell glob patterns for matching files and directories to include during sysupgrade. Modified files in /etc/config/ and certain other configurations are automatically preserved.'));
		s.render = L.bind(function(view, section_id) {
			return L.resolveDefault(fs.read('/etc/sysupgrade.conf'), '').then(function(cfg) {
				return E('div', { 'class': 'cbi-section', 'data-tab': 'config', 'data-tab-title': _('Configuration') }, [
					E('div', { 'class': 'cbi-section-descr' }, [ _('This is a list of shell glob patterns for matching files and directories to include during sysupgrade. Modified files in /etc/config/ and certain other configurations are automatically preserved.') ]),
					E('p', {}, E('button', {
						'class': 'btn cbi-button-action',
						'click': ui.createHandlerFn(view, 'handleBackupList')
					}, [ _('Open list...') ])),
					E('textarea', { 'id': 'sysupgrade-conf', 'style': 'width:100%', 'rows': 12 }, [ cfg != null ? cfg : '' ]),
					E('div', { 'class': 'right' }, [
						E('button', {
							'class': 'btn cbi-button-save',
							'click': ui.createHandlerFn(view, 'handleBackupSave')
						}, [ _('Save') ])
					])
				]);
			});
		}, s, this);

		return m.render();
	},

	sysupgradeArgs: sysupgradeArgs,

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
