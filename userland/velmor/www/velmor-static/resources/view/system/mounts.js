'use strict';
'require ui';
'require rpc';
'require vek';
'require form';
'require fs';

/* Mount points: global options, mount and swap sections, the mounted file
 * systems with unmount buttons and "Generate Config". */

var callBlockDevices = rpc.declare({
	object: 'velmor',
	method: 'getBlockDevices',
	expect: { '': {} }
});

var callMountPoints = rpc.declare({
	object: 'velmor',
	method: 'getMountPoints',
	expect: { result: [] }
});

var callBlockDetect = rpc.declare({
	object: 'velmor',
	method: 'setBlockDetect',
	expect: { result: false }
});

var checkBlockDetect = function() {
	return callBlockDetect().then(function(res) {
		if (res !== true)
			throw new Error(_('Unable to execute block utility'));
		vek.unload('fstab');
		return true;
	});
};

function devLabel(devs, key, value) {
	for (var d in devs)
		if (devs[d][key] == value)
			return '%s (%s, %1024.2mB)'.format(value, devs[d].dev, devs[d].size || 0);
	return value;
}

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(callBlockDevices(), {}),
			L.resolveDefault(fs.lines('/proc/filesystems'), []),
			L.resolveDefault(fs.lines('/etc/filesystems'), []),
			L.resolveDefault(fs.stat('/usr/sbin/e2fsck'), null),
			L.resolveDefault(fs.stat('/usr/sbin/fsck.f2fs'), null),
			L.resolveDefault(fs.stat('/usr/sbin/fsck.fat'), null),
			L.resolveDefault(fs.stat('/usr/bin/btrfsck'), null),
			L.resolveDefault(fs.stat('/usr/bin/ntfsfix'), null),
			vek.load('fstab')
		]);
	},

	handleUmount: function(m, path, ev) {
		return fs.exec('/bin/umount', [ path ])
			.then(L.bind(m.load, m))
			.then(L.bind(m.render, m))
			.catch(function(e) { ui.addNotification(null, E('p', e.message)) });
	},

	render: function(results) {
		var devices = results[0],
		    procfs = results[1],
		    etcfs = results[2],
		    triggers = {},
		    trigger, m, s, o;

		var fsck = {
			ext2: results[3], ext3: results[3], ext4: results[3],
			f2fs: results[4], vfat: results[5], btrfs: results[6], ntfs: results[7]
		};

		var filesystems = {};

		for (var i = 0; i < procfs.length; i++)
			if (procfs[i].match(/\S/) && !procfs[i].match(/^nodev\t/))
				filesystems[procfs[i].trim()] = true;

		for (var i = 0; i < etcfs.length; i++)
			if (etcfs[i].match(/\S/))
				filesystems[etcfs[i].trim()] = true;

		filesystems = Object.keys(filesystems).sort();

		m = new form.Map('fstab', _('Mount Points'));

		s = m.section(form.TypedSection, 'global', _('Global Settings'));
		s.addremove = false;
		s.anonymous = true;

		o = s.option(form.Button, '_detect', _('Generate Config'), _('Find all currently attached filesystems and swap and replace configuration with defaults based on what was detected'));
		o.inputstyle = 'reload';
		o.onclick = function() {
			return m.save(function() {
				return checkBlockDetect().then(L.bind(m.load, m)).then(L.bind(m.render, m));
			}).catch(function(e) { ui.addNotification(null, E('p', e.message)) });
		};

		o = s.option(form.Flag, 'anon_swap', _('Anonymous Swap'), _('Mount swap not specifically configured'));
		o.default = o.disabled;
		o.rmempty = false;

		o = s.option(form.Flag, 'anon_mount', _('Anonymous Mount'), _('Mount filesystems not specifically configured'));
		o.default = o.disabled;
		o.rmempty = false;

		o = s.option(form.Flag, 'auto_swap', _('Automount Swap'), _('Automatically mount swap on hotplug'));
		o.default = o.enabled;
		o.rmempty = false;

		o = s.option(form.Flag, 'auto_mount', _('Automount Filesystem'), _('Automatically mount filesystems on hotplug'));
		o.default = o.enabled;
		o.rmempty = false;

		o = s.option(form.Flag, 'check_fs', _('Check filesystems before mount'), _('Automatically check filesystem for errors before mounting'));
		o.default = o.disabled;
		o.rmempty = false;

		/* The mounted file systems */
		s = m.section(form.GridSection, '_mtab');
		s.render = L.bind(function(view, section_id) {
			return callMountPoints().then(L.bind(function(mounts) {
				var table = new ui.Table([ _('Filesystem'), _('Mount Point'), _('Available'), _('Used'), _('Unmount') ],
					{ id: 'mounted' }, E('em', _('No information available')));

				var rows = [];

				for (var i = 0; i < mounts.length; i++) {
					var used = mounts[i].size - mounts[i].free,
					    umount = true;

					if (/^\/(overlay|rom|tmp(?:\/.+)?|dev(?:\/.+)?|)$/.test(mounts[i].mount))
						umount = false;

					rows.push([
						mounts[i].device,
						mounts[i].mount,
						'%1024.2mB / %1024.2mB'.format(mounts[i].avail, mounts[i].size),
						'%.2f%% (%1024.2mB)'.format(mounts[i].size ? 100 / mounts[i].size * used : 0, used),
						umount ? E('button', {
							'class': 'btn cbi-button-remove',
							'click': ui.createHandlerFn(view, 'handleUmount', m, mounts[i].mount)
						}, [ _('Unmount') ]) : '-'
					]);
				}

				table.update(rows);

				return E('div', { 'class': 'cbi-section cbi-tblsection' }, [
					E('h3', _('Mounted file systems')), table.render()
				]);
			}, this));
		}, s, this);

		/* Mount points */
		s = m.section(form.GridSection, 'mount', _('Mount Points'), _('Mount Points define at which point a memory device will be attached to the filesystem'));
		s.modaltitle = _('Mount Points - Mount Entry');
		s.anonymous = true;
		s.addremove = true;
		s.sortable = true;

		s.tab('general', _('General Settings'));
		s.tab('advanced', _('Advanced Settings'));

		o = s.taboption('general', form.Flag, 'enabled', _('Enabled'));
		o.rmempty = false;
		o.editable = true;

		o = s.taboption('general', form.DummyValue, '_device', _('Device'));
		o.modalonly = false;
		o.textvalue = function(section_id) {
			var v = vek.get('fstab', section_id) || {};
			return v.uuid ? 'UUID: ' + v.uuid : (v.label ? 'Label: ' + v.label : (v.device || '?'));
		};

		o = s.taboption('general', form.Value, 'uuid', _('UUID'), _('If specified, mount the device by its UUID instead of a fixed device node'));
		o.modalonly = true;
		o.value('', _('-- match by uuid --'));
		for (var d in devices)
			if (devices[d].uuid)
				o.value(devices[d].uuid, devLabel(devices, 'uuid', devices[d].uuid));

		o = s.taboption('general', form.Value, 'label', _('Label'), _('If specified, mount the device by the partition label instead of a fixed device node'));
		o.modalonly = true;
		o.depends('uuid', '');
		o.value('', _('-- match by label --'));
		for (var d in devices)
			if (devices[d].label)
				o.value(devices[d].label, devLabel(devices, 'label', devices[d].label));

		o = s.taboption('general', form.Value, 'device', _('Device'), _('The device file of the memory or partition (e.g. "/dev/sda1")'));
		o.modalonly = true;
		o.depends({ uuid: '', label: '' });
		for (var d in devices)
			if (devices[d].dev && devices[d].type != 'swap')
				o.value(devices[d].dev, devLabel(devices, 'dev', devices[d].dev));

		o = s.taboption('general', form.Value, 'target', _('Mount point'), _('Specifies the directory the device is attached to'));
		o.value('/', _('Use as root filesystem (/)'));
		o.value('/overlay', _('Use as external overlay (/overlay)'));
		o.rmempty = false;
		o.datatype = 'string';
		o.validate = function(section_id, value) {
			if (value != '' && value.charAt(0) != '/')
				return _('Expecting: %s').format(_('an absolute path'));
			return true;
		};

		o = s.taboption('advanced', form.ListValue, 'fstype', _('Filesystem'));
		o.textvalue = function(section_id) {
			return this.cfgvalue(section_id) || E('em', _('auto'));
		};
		o.default = '';
		o.value('', _('auto'));
		filesystems.forEach(function(f) { o.value(f) });

		o = s.taboption('advanced', form.Value, 'options', _('Mount options'), _('See "mount" manpage for details'));
		o.textvalue = function(section_id) { return this.cfgvalue(section_id) || 'defaults' };
		o.placeholder = 'defaults';

		s.taboption('advanced', form.Flag, 'enabled_fsck', _('Run filesystem check'), _('Run a filesystem check before mounting the device'))
			.validate = function(section_id, value) {
				var t = this.map.lookupOption('fstype', section_id),
				    type = t ? t[0].formvalue(section_id) : null;

				if (value == '1' && type && fsck[type] === null)
					return _('The check tool for "%s" is not installed').format(type);

				return true;
			};

		/* Swap */
		s = m.section(form.GridSection, 'swap', _('SWAP'), _('If your physical memory is insufficient unused data can be temporarily swapped to a swap-device resulting in a higher amount of usable RAM. Be aware that swapping data is a very slow process as the swap-device cannot be accessed with the high datarates of the RAM.'));
		s.modaltitle = _('Mount Points - Swap Entry');
		s.anonymous = true;
		s.addremove = true;
		s.sortable = true;
		s.nodescriptions = true;

		o = s.option(form.Flag, 'enabled', _('Enabled'));
		o.rmempty = false;
		o.editable = true;

		o = s.option(form.Value, 'uuid', _('UUID'));
		o.modalonly = true;
		o.value('', _('-- match by uuid --'));
		for (var d in devices)
			if (devices[d].uuid && devices[d].type == 'swap')
				o.value(devices[d].uuid);

		o = s.option(form.Value, 'label', _('Label'));
		o.modalonly = true;
		o.depends('uuid', '');

		o = s.option(form.Value, 'device', _('Device'), _('The device file of the memory or partition (e.g. "/dev/sda1")'));
		o.depends({ uuid: '', label: '' });
		for (var d in devices)
			if (devices[d].dev && devices[d].type == 'swap')
				o.value(devices[d].dev);

		return m.render();
	}
});
