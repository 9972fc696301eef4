'use strict';
'require ui';
'require rpc';
'require vek';
'require form';
'require fs';
'require network';
'require firewall';
'require tools.widgets as widgets';

var dom = L.dom;

/* Radios and their wireless networks: status badges, enable toggles, the
 * per-network modal (general, advanced, encryption, macfilter, roaming),
 * scanning and joining a scanned network. */

var callFrequencyList = rpc.declare({
	object: 'plenko',
	method: 'freqlist',
	params: [ 'device' ],
	expect: { results: [] }
});

var callTxPowerList = rpc.declare({
	object: 'plenko',
	method: 'txpowerlist',
	params: [ 'device' ],
	expect: { results: [] }
});

var callCountryList = rpc.declare({
	object: 'plenko',
	method: 'countrylist',
	params: [ 'device' ],
	expect: { results: [] }
});

var callScan = rpc.declare({
	object: 'plenko',
	method: 'scan',
	params: [ 'device' ],
	expect: { results: [] }
});

var callRename = rpc.declare({
	object: 'vek',
	method: 'rename',
	params: [ 'config', 'section', 'name' ]
});

var ENCRYPTIONS = [
	[ 'none', _('No Encryption') ],
	[ 'owe', _('OWE') ],
	[ 'sae', _('WPA3-SAE') ],
	[ 'sae-mixed', _('WPA2-PSK/WPA3-SAE Mixed Mode') ],
	[ 'psk2', _('WPA2-PSK') ],
	[ 'psk-mixed', _('WPA-PSK/WPA2-PSK Mixed Mode') ],
	[ 'psk', _('WPA-PSK') ],
	[ 'wpa3', _('WPA3-EAP') ],
	[ 'wpa2', _('WPA2-EAP') ],
	[ 'wpa', _('WPA-EAP') ],
	[ 'wep-open', _('WEP Open System') ],
	[ 'wep-shared', _('WEP Shared Key') ]
];

function count_changes(section_id) {
	var changes = ui.changes.changes, n = 0;

	if (!L.isObject(changes) || !Array.isArray(changes.wireless))
		return 0;

	for (var i = 0; i < changes.wireless.length; i++)
		n += (changes.wireless[i][1] == section_id);

	return n;
}

function render_radio_badge(radio) {
	return E('span', { 'class': 'ifacebadge', 'data-up': radio.isUp() ? 'true' : 'false' }, [ radio.getName() ]);
}

function render_signal_badge(signalPercent, signalValue, noiseValue) {
	var title = signalValue ? '%s: %d %s / %s: %d %s'.format(_('Signal'), signalValue, _('dBm'), _('Noise'), noiseValue || 0, _('dBm')) : _('No signal');

	return E('div', { 'class': 'ifacebadge', 'title': title, 'data-signal': String(signalValue || 0) }, [
		E('span', {}, [ (signalValue ? '%d %s'.format(signalValue, _('dBm')) : '-') ])
	]);
}

function render_network_status(radioNet) {
	var mode = radioNet.getActiveMode(),
	    bssid = radioNet.getActiveBSSID(),
	    channel = radioNet.getChannel(),
	    disabled = (radioNet.get('disabled') == '1' || vek.get('wireless', radioNet.getWifiDeviceName(), 'disabled') == '1'),
	    is_assoc = (bssid && bssid != '00:00:00:00:00:00' && channel && mode != 'Unknown' && !disabled),
	    is_mesh = (radioNet.getMode() == 'mesh'),
	    changecount = count_changes(radioNet.getName()),
	    status_text = null;

	if (changecount)
		status_text = E('a', {
			href: '#',
			click: L.bind(ui.changes.displayChanges, ui.changes)
		}, _('Interface has %d pending changes').format(changecount));
	else if (!is_assoc)
		status_text = E('em', disabled ? _('Wireless is disabled') : _('Wireless is not associated'));

	return E('div', { 'class': 'wifi-status' }, [
		E('big', {}, E('strong', {}, [ is_mesh ? _('Mesh ID') : _('SSID'), ': ', (is_mesh ? radioNet.getMeshID() : radioNet.getSSID()) || '?' ])),
		' | ', E('span', {}, [ _('Mode'), ': ', radioNet.getActiveMode() ]),
		' | ', E('span', {}, [ _('BSSID'), ': ', (is_assoc && bssid) ? bssid : '-' ]),
		' | ', E('span', {}, [ _('Encryption'), ': ', is_assoc ? radioNet.getActiveEncryption() : '-' ]),
		status_text ? E([], [ ' | ', status_text ]) : ''
	]);
}

return L.view.extend({
	load: function() {
		return Promise.all([
			network.getWifiDevices(),
			network.getWifiNetworks(),
			vek.load('wireless'),
			L.resolveDefault(vek.load('system'), null)
		]);
	},

	handleRestart: function(radio, ev) {
		return fs.exec('/sbin/wifi', [ 'up', radio ]).then(function(res) {
			if (res.code != 0)
				ui.addNotification(null, E('p', _('The wireless restart failed: %s').format(res.stderr || res.code)));
		}).catch(function(e) { ui.addNotification(null, E('p', e.message)) });
	},

	handleScan: function(radioDev, ev) {
		var table = new ui.Table([ _('Signal'), _('SSID'), _('Channel'), _('Mode'), _('BSSID'), _('Encryption'), '' ],
			{ id: 'scan_results' }, E('em', { 'class': 'spinning' }, _('Starting wireless scan...')));

		ui.showModal(_('Join Network: Wireless Scan'), [
			table.render(),
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': ui.hideModal }, [ _('Dismiss') ]), ' ',
				E('button', {
					'class': 'btn cbi-button-action',
					'click': ui.createHandlerFn(this, 'handleScan', radioDev)
				}, [ _('Repeat scan') ])
			])
		]);

		return L.resolveDefault(callScan(radioDev), []).then(L.bind(function(results) {
			results.sort(function(a, b) { return (b.signal || -255) - (a.signal || -255) });

			table.update(results.map(L.bind(function(res) {
				var enc = network.formatWifiEncryption(res.encryption) || _('Open');

				return [
					render_signal_badge(null, res.signal, res.noise),
					res.ssid != null ? String(res.ssid) : E('em', _('hidden')),
					res.channel != null ? String(res.channel) : '?',
					res.mode != null ? String(res.mode) : '?',
					res.bssid != null ? String(res.bssid) : '?',
					enc,
					E('button', {
						'class': 'btn cbi-button-action important',
						'click': ui.createHandlerFn(this, 'handleJoin', radioDev, res)
					}, [ _('Join Network') ])
				];
			}, this)), E('em', _('No networks found')));
		}, this));
	},

	handleJoin: function(radioDev, res, ev) {
		var m2 = new form.JSONMap({
			join: {
				name: 'wwan',
				zone: 'wan',
				bssid_lock: '0',
				replace: '0',
				key: ''
			}
		}, _('Joining Network: %q').format(res.ssid || res.bssid || '?'));

		var s2 = m2.section(form.NamedSection, 'join', 'join'), o;

		o = s2.option(form.Flag, 'replace', _('Replace wireless configuration'),
			_('Check this option to delete the existing networks from this radio.'));

		o = s2.option(form.Value, 'name', _('Name of the new network'),
			_('The allowed characters are: A-Z, a-z, 0-9 and _'));
		o.datatype = 'vekname';
		o.validate = function(section_id, value) {
			if (vek.get('network', value) != null)
				return _('The network name is already used');
			return true;
		};

		var enc = res.encryption || {},
		    is_wep = !!enc.wep,
		    is_psk = Array.isArray(enc.authentication) && enc.authentication.some(function(a) { return a == 'psk' || a == 'sae' }),
		    is_sae = Array.isArray(enc.authentication) && enc.authentication.indexOf('sae') != -1;

		if (is_wep || is_psk) {
			o = s2.option(form.Value, 'key', is_wep ? _('WEP passphrase') : _('WPA passphrase'),
				_('Specify the secret encryption key here.'));
			o.password = true;
			o.rmempty = false;
			o.datatype = is_wep ? 'wepkey' : 'wpakey';
		}

		if (res.bssid)
			o = s2.option(form.Flag, 'bssid_lock', _('Lock to BSSID'),
				_('Instead of joining any network with a matching SSID, only connect to the BSSID %s.').format(res.bssid));

		o = s2.option(widgets.ZoneSelect, 'zone', _('Create / Assign firewall-zone'));
		o.rmempty = true;

		return m2.render().then(L.bind(function(nodes) {
			ui.showModal(_('Joining Network: %q').format(res.ssid || res.bssid || '?'), [
				nodes,
				E('div', { 'class': 'right' }, [
					E('button', { 'class': 'btn', 'click': ui.hideModal }, [ _('Cancel') ]), ' ',
					E('button', {
						'class': 'cbi-button cbi-button-positive important',
						'click': ui.createHandlerFn(this, 'handleJoinConfirm', radioDev, res, m2)
					}, [ _('Submit') ])
				])
			], 'cbi-modal');
		}, this));
	},

	handleJoinConfirm: function(radioDev, res, jm, ev) {
		var get = function(opt) { return jm.lookupOption(opt, 'join')[0].formvalue('join') },
		    nameval, zoneval, keyval, replval, lockval;

		try {
			nameval = get('name');
			zoneval = get('zone');
			keyval = jm.lookupOption('key', 'join') ? get('key') : null;
			replval = get('replace') == '1';
			lockval = jm.lookupOption('bssid_lock', 'join') ? get('bssid_lock') == '1' : false;
		} catch (e) { return }

		if (!nameval || jm.lookupOption('name', 'join')[0].isValid('join') === false)
			return;

		var enc = res.encryption || {},
		    auth = Array.isArray(enc.authentication) ? enc.authentication : [],
		    wpa = Array.isArray(enc.wpa) ? enc.wpa : [],
		    encryption = 'none';

		if (enc.wep)
			encryption = 'wep-open';
		else if (auth.indexOf('sae') != -1)
			encryption = 'sae';
		else if (auth.indexOf('psk') != -1)
			encryption = (wpa.indexOf(2) != -1) ? 'psk2' : 'psk';
		else if (auth.indexOf('802.1x') != -1)
			encryption = (wpa.indexOf(2) != -1) ? 'wpa2' : 'wpa';

		if (replval)
			vek.sections('wireless', 'wifi-iface', function(s) {
				if (s.device == radioDev)
					vek.remove('wireless', s['.name']);
			});

		return network.addNetwork(nameval, { proto: 'dhcp' }).then(function(net) {
			var sid = vek.add('wireless', 'wifi-iface');

			vek.set('wireless', sid, 'device', radioDev);
			vek.set('wireless', sid, 'mode', (res.mode == 'Ad-Hoc') ? 'adhoc' : 'sta');
			vek.set('wireless', sid, 'network', nameval);
			vek.set('wireless', sid, 'encryption', encryption);

			if (res.ssid)
				vek.set('wireless', sid, 'ssid', res.ssid);
			if (lockval || !res.ssid)
				vek.set('wireless', sid, 'bssid', res.bssid);
			if (keyval != null && keyval != '')
				vek.set('wireless', sid, 'key', keyval);

			vek.unset('wireless', radioDev, 'disabled');

			if (zoneval)
				return firewall.getZone(zoneval).then(function(zone) {
					return zone ? zone : firewall.addZone(zoneval);
				}).then(function(zone) {
					if (zone)
						zone.addNetwork(nameval);
				});
		}).then(function() {
			return vek.save();
		}).then(function() {
			ui.hideModal();
			return ui.changes.init();
		}).then(function() {
			window.location.reload();
		}).catch(function(e) { ui.addNotification(null, E('p', e.message)) });
	},

	render: function(data) {
		var radios = data[0],
		    m, s, o;

		m = new form.Map('wireless', _('Wireless Overview'));
		m.chain('network');
		m.chain('firewall');

		/* The radios */
		s = m.section(form.GridSection, 'wifi-device', _('Radios'));
		s.anonymous = true;
		s.addremove = false;

		s.tab('general', _('Device Configuration'));
		s.tab('advanced', _('Advanced Settings'));

		s.modaltitle = function(section_id) {
			return _('Wireless') + ' » ' + section_id;
		};

		s.renderRowActions = function(section_id) {
			var tdEl = this.super('renderRowActions', [ section_id, _('Edit') ]);

			dom.content(tdEl.lastChild, [
				E('button', {
					'class': 'cbi-button cbi-button-neutral',
					'title': _('Restart radio interface'),
					'click': ui.createHandlerFn(this.map.view, 'handleRestart', section_id)
				}, [ _('Restart') ]),
				E('button', {
					'class': 'cbi-button cbi-button-action',
					'title': _('Find and join network'),
					'click': ui.createHandlerFn(this.map.view, 'handleScan', section_id)
				}, [ _('Scan') ]),
				tdEl.lastChild.firstChild
			]);

			return tdEl;
		};

		o = s.option(form.DummyValue, '_badge');
		o.modalonly = false;
		o.textvalue = function(section_id) {
			var radio = radios.filter(function(r) { return r.getName() == section_id })[0];
			return radio ? render_radio_badge(radio) : section_id;
		};

		o = s.option(form.DummyValue, '_stat', _('Status'));
		o.modalonly = false;
		o.textvalue = function(section_id) {
			var radio = radios.filter(function(r) { return r.getName() == section_id })[0];

			if (!radio)
				return E('em', _('Device is not present'));

			var hw = radio.getHWModes(), ht = radio.getHTModes();

			return E('span', {}, [
				E('strong', {}, [ _('Generic 802.11%s Wireless Controller').format((hw || []).join('')) ]), ' ',
				_('Channel'), ': ', radio.get('channel') || _('auto'), ' ',
				(ht && ht.length) ? '(' + ht.join(', ') + ')' : ''
			]);
		};

		o = s.option(form.Flag, 'disabled', _('Enable'));
		o.enabled = '0';
		o.disabled = '1';
		o.default = '0';
		o.editable = true;
		o.modalonly = false;

		o = s.taboption('general', form.ListValue, 'band', _('Band'));
		o.modalonly = true;
		o.value('2g', _('2.4 GHz'));
		o.value('5g', _('5 GHz'));
		o.value('6g', _('6 GHz'));
		o.rmempty = true;

		o = s.taboption('general', form.Value, 'channel', _('Channel'));
		o.modalonly = true;
		o.value('auto', _('auto'));
		o.datatype = 'or("auto", uinteger)';
		o.load = function(section_id) {
			return L.resolveDefault(callFrequencyList(section_id), []).then(L.bind(function(list) {
				list.forEach(L.bind(function(f) {
					if (!f.restricted)
						this.value(String(f.channel), '%d (%.3f GHz)'.format(f.channel, f.mhz / 1000));
				}, this));
				return form.Value.prototype.load.apply(this, [ section_id ]);
			}, this));
		};

		o = s.taboption('general', form.Value, 'htmode', _('Width'));
		o.modalonly = true;
		[ 'HT20', 'HT40', 'VHT20', 'VHT40', 'VHT80', 'VHT160', 'HE20', 'HE40', 'HE80', 'HE160' ].forEach(function(h) { o.value(h) });

		o = s.taboption('general', form.ListValue, 'txpower', _('Maximum transmit power'),
			_('Specifies the maximum transmit power the wireless radio may use. Depending on regulatory requirements and wireless usage, the actual transmit power may be reduced by the driver.'));
		o.modalonly = true;
		o.rmempty = true;
		o.value('', _('driver default'));
		o.load = function(section_id) {
			return L.resolveDefault(callTxPowerList(section_id), []).then(L.bind(function(list) {
				list.forEach(L.bind(function(p) {
					this.value(String(p.dbm), '%d dBm (%d mW)'.format(p.dbm, p.mw));
				}, this));
				return form.ListValue.prototype.load.apply(this, [ section_id ]);
			}, this));
		};

		o = s.taboption('advanced', form.ListValue, 'country', _('Country Code'));
		o.modalonly = true;
		o.rmempty = true;
		o.value('', _('driver default'));
		o.load = function(section_id) {
			return L.resolveDefault(callCountryList(section_id), []).then(L.bind(function(list) {
				list.forEach(L.bind(function(c) {
					this.value(String(c.iso3166), '%s - %s'.format(c.iso3166, c.country));
				}, this));
				return form.ListValue.prototype.load.apply(this, [ section_id ]);
			}, this));
		};

		o = s.taboption('advanced', form.Flag, 'legacy_rates', _('Allow legacy 802.11b rates'));
		o.modalonly = true;
		o.default = o.disabled;

		o = s.taboption('advanced', form.Value, 'distance', _('Distance Optimization'),
			_('Distance to farthest network member in meters. Set only for distances above one kilometer; otherwise it is harmful.'));
		o.modalonly = true;
		o.datatype = 'or(range(0,114750),"auto")';
		o.placeholder = 'auto';

		o = s.taboption('advanced', form.Value, 'frag', _('Fragmentation Threshold'));
		o.modalonly = true;
		o.datatype = 'min(256)';
		o.placeholder = _('off');

		o = s.taboption('advanced', form.Value, 'rts', _('RTS/CTS Threshold'));
		o.modalonly = true;
		o.datatype = 'uinteger';
		o.placeholder = _('off');

		o = s.taboption('advanced', form.Value, 'beacon_int', _('Beacon Interval'));
		o.modalonly = true;
		o.datatype = 'range(15,65535)';
		o.placeholder = 100;

		/* The wireless networks */
		s = m.section(form.GridSection, 'wifi-iface', _('Wireless Networks'));
		s.anonymous = true;
		s.addremove = true;
		s.addbtntitle = _('Add');

		s.tab('general', _('General Setup'));
		s.tab('advanced', _('Advanced Settings'));
		s.tab('encryption', _('Wireless Security'));
		s.tab('macfilter', _('MAC-Filter'));
		s.tab('roaming', _('WLAN roaming'));

		s.modaltitle = function(section_id) {
			var ssid = vek.get('wireless', section_id, 'ssid');
			return _('Wireless Network') + ' » ' + (ssid ? ssid : section_id);
		};

		s.handleAdd = function(ev) {
			var radio = radios[0] ? radios[0].getName() : null,
			    sid = vek.add('wireless', 'wifi-iface');

			if (radio)
				vek.set('wireless', sid, 'device', radio);
			vek.set('wireless', sid, 'mode', 'ap');
			vek.set('wireless', sid, 'ssid', 'Quenday');
			vek.set('wireless', sid, 'encryption', 'none');
			this.addedSection = sid;

			return this.renderMoreOptionsModal(sid);
		};

		o = s.option(form.DummyValue, '_status');
		o.modalonly = false;
		o.textvalue = function(section_id) {
			var net = data[1].filter(function(n) { return n.getName() == section_id })[0];
			return net ? render_network_status(net) : E('div', { 'class': 'wifi-status' }, [
				E('big', {}, E('strong', {}, [ _('SSID'), ': ', vek.get('wireless', section_id, 'ssid') || '?' ]))
			]);
		};

		o = s.option(form.Flag, 'disabled', _('Enable'));
		o.enabled = '0';
		o.disabled = '1';
		o.default = '0';
		o.editable = true;
		o.modalonly = false;

		o = s.taboption('general', form.ListValue, 'device', _('Radio'));
		o.modalonly = true;
		vek.sections('wireless', 'wifi-device', function(r) { o.value(r['.name']) });

		o = s.taboption('general', form.ListValue, 'mode', _('Mode'));
		o.modalonly = true;
		o.value('ap', _('Access Point'));
		o.value('sta', _('Client'));
		o.value('adhoc', _('Ad-Hoc'));
		o.value('mesh', _('802.11s'));
		o.value('monitor', _('Monitor'));
		o.value('ap-wds', '%s (%s)'.format(_('Access Point'), _('WDS')));
		o.value('sta-wds', '%s (%s)'.format(_('Client'), _('WDS')));
		o.cfgvalue = function(section_id) {
			var mode = vek.get('wireless', section_id, 'mode'),
			    wds = vek.get('wireless', section_id, 'wds');
			return (mode == 'ap' || mode == 'sta') && wds == '1' ? mode + '-wds' : (mode || 'ap');
		};
		o.write = function(section_id, value) {
			var wds = /-wds$/.test(value);
			vek.set('wireless', section_id, 'mode', value.replace(/-wds$/, ''));
			vek.set('wireless', section_id, 'wds', wds ? '1' : null);
		};

		o = s.taboption('general', form.Value, 'ssid', _('ESSID'));
		o.datatype = 'maxlength(32)';
		o.modalonly = true;
		o.depends('mode', 'ap');
		o.depends('mode', 'sta');
		o.depends('mode', 'adhoc');
		o.depends('mode', 'ap-wds');
		o.depends('mode', 'sta-wds');

		o = s.taboption('general', form.Value, 'mesh_id', _('Mesh Id'));
		o.modalonly = true;
		o.depends('mode', 'mesh');

		o = s.taboption('general', form.Value, 'bssid', _('BSSID'));
		o.modalonly = true;
		o.datatype = 'macaddr';
		o.depends('mode', 'sta');
		o.depends('mode', 'adhoc');
		o.depends('mode', 'sta-wds');

		o = s.taboption('general', widgets.NetworkSelect, 'network', _('Network'),
			_('Choose the network(s) you want to attach to this wireless interface or fill out the custom field to define a new network.'));
		o.modalonly = true;
		o.rmempty = true;
		o.multiple = true;
		o.novirtual = true;
		o.write = function(section_id, value) {
			return network.getDevice(section_id).then(function(dev) {
				var old = (dev && dev.getNetworks) ? dev.getNetworks() : [],
				    nets = L.toArray(value);

				return Promise.all(nets.map(function(n) {
					return network.getNetwork(n).then(function(net) {
						return net ? net : network.addNetwork(n, { proto: 'none' });
					});
				})).then(function() {
					vek.set('wireless', section_id, 'network', nets.join(' '));
				});
			});
		};

		o = s.taboption('advanced', form.Flag, 'hidden', _('Hide ESSID'), _('Where the ESSID is hidden, clients may fail to roam and airtime efficiency may be significantly reduced.'));
		o.modalonly = true;
		o.depends('mode', 'ap');
		o.depends('mode', 'ap-wds');

		o = s.taboption('advanced', form.Flag, 'isolate', _('Isolate Clients'), _('Prevents client-to-client communication'));
		o.modalonly = true;
		o.depends('mode', 'ap');
		o.depends('mode', 'ap-wds');

		o = s.taboption('advanced', form.Value, 'ifname', _('Interface name'), _('Override default interface name'));
		o.modalonly = true;
		o.datatype = 'netdevname';
		o.rmempty = true;

		o = s.taboption('advanced', form.Flag, 'wmm', _('WMM Mode'), _('Where Wi-Fi Multimedia (WMM) Mode QoS is disabled, clients may be limited to 802.11a/802.11g rates.'));
		o.modalonly = true;
		o.default = o.enabled;

		o = s.taboption('advanced', form.Value, 'dtim_period', _('DTIM Interval'), _('Delivery Traffic Indication Message Interval'));
		o.modalonly = true;
		o.datatype = 'range(1,255)';
		o.placeholder = 2;

		o = s.taboption('advanced', form.Value, 'max_inactivity', _('Station inactivity limit'), _('802.11v: BSS Max Idle. Units: seconds.'));
		o.modalonly = true;
		o.datatype = 'uinteger';
		o.placeholder = 300;

		o = s.taboption('advanced', form.Flag, 'disassoc_low_ack', _('Disassociate On Low Acknowledgement'), _('Allow AP mode to disconnect STAs based on low ACK condition'));
		o.modalonly = true;
		o.default = o.enabled;

		/* Encryption */
		o = s.taboption('encryption', form.ListValue, 'encryption', _('Encryption'));
		o.modalonly = true;
		ENCRYPTIONS.forEach(function(e) { o.value(e[0], e[1]) });

		o = s.taboption('encryption', form.ListValue, 'cipher', _('Cipher'));
		o.modalonly = true;
		o.value('auto', _('auto'));
		o.value('ccmp', _('Force CCMP (AES)'));
		o.value('gcmp', _('Force GCMP (AES)'));
		o.value('tkip', _('Force TKIP'));
		o.value('tkip+ccmp', _('Force TKIP and CCMP (AES)'));
		[ 'psk', 'psk2', 'psk-mixed', 'wpa', 'wpa2', 'wpa3' ].forEach(function(e) { o.depends('encryption', e) });

		o = s.taboption('encryption', form.Value, 'key', _('Key'));
		o.modalonly = true;
		o.password = true;
		o.datatype = 'wpakey';
		o.rmempty = true;
		[ 'psk', 'psk2', 'psk-mixed', 'sae', 'sae-mixed' ].forEach(function(e) { o.depends('encryption', e) });

		o = s.taboption('encryption', form.Value, '_wep_key', _('Key'));
		o.vekoption = 'key1';
		o.modalonly = true;
		o.password = true;
		o.datatype = 'wepkey';
		o.depends('encryption', 'wep-open');
		o.depends('encryption', 'wep-shared');

		[ [ 'auth_server', _('RADIUS Authentication Server'), 'host(0)' ],
		  [ 'auth_port', _('RADIUS Authentication Port'), 'port' ],
		  [ 'auth_secret', _('RADIUS Authentication Secret'), null ],
		  [ 'acct_server', _('RADIUS Accounting Server'), 'host(0)' ],
		  [ 'acct_port', _('RADIUS Accounting Port'), 'port' ],
		  [ 'acct_secret', _('RADIUS Accounting Secret'), null ],
		  [ 'nasid', _('NAS ID'), null ],
		  [ 'eap_type', _('EAP-Method'), null ],
		  [ 'identity', _('Identity'), null ],
		  [ 'ca_cert', _('Path to CA-Certificate'), 'file' ] ].forEach(function(d) {
			o = s.taboption('encryption', form.Value, d[0], d[1]);
			o.modalonly = true;
			o.rmempty = true;
			if (d[2]) o.datatype = d[2];
			if (/secret/.test(d[0])) o.password = true;
			[ 'wpa', 'wpa2', 'wpa3' ].forEach(function(e) { o.depends('encryption', e) });
		});

		o = s.taboption('encryption', form.ListValue, 'ieee80211w', _('802.11w Management Frame Protection'),
			_('Requires the 802.11w capable driver and supplicant.'));
		o.modalonly = true;
		o.value('', _('Disabled'));
		o.value('1', _('Optional'));
		o.value('2', _('Required'));
		[ 'psk2', 'psk-mixed', 'sae', 'sae-mixed', 'owe', 'wpa2', 'wpa3' ].forEach(function(e) { o.depends('encryption', e) });

		o = s.taboption('encryption', form.Flag, 'wps_pushbutton', _('Enable WPS pushbutton, requires WPA(2)-PSK/WPA3-SAE'));
		o.modalonly = true;
		o.depends('encryption', 'psk2');
		o.depends('encryption', 'psk-mixed');
		o.depends('encryption', 'sae-mixed');

		/* MAC filter */
		o = s.taboption('macfilter', form.ListValue, 'macfilter', _('MAC Address Filter'));
		o.modalonly = true;
		o.value('', _('disable'));
		o.value('allow', _('Allow listed only'));
		o.value('deny', _('Allow all except listed'));

		o = s.taboption('macfilter', form.DynamicList, 'maclist', _('MAC-List'));
		o.modalonly = true;
		o.datatype = 'macaddr';
		o.depends('macfilter', 'allow');
		o.depends('macfilter', 'deny');

		/* Roaming: 802.11r/k/v */
		o = s.taboption('roaming', form.Flag, 'ieee80211r', _('802.11r Fast Transition'), _('Enables fast roaming among access points that belong to the same Mobility Domain'));
		o.modalonly = true;

		o = s.taboption('roaming', form.Value, 'nasid', _('NAS ID'), _('Used for two different purposes: RADIUS NAS ID and 802.11r R0KH-ID.'));
		o.modalonly = true;
		o.depends('ieee80211r', '1');

		o = s.taboption('roaming', form.Value, 'mobility_domain', _('Mobility Domain'), _('4-character hexadecimal ID'));
		o.modalonly = true;
		o.datatype = 'and(hexstring,length(4))';
		o.placeholder = '4f57';
		o.depends('ieee80211r', '1');

		o = s.taboption('roaming', form.Value, 'reassociation_deadline', _('Reassociation Deadline'), _('time units (TUs / 1.024 ms) [1000-65535]'));
		o.modalonly = true;
		o.datatype = 'range(1000,65535)';
		o.placeholder = '1000';
		o.depends('ieee80211r', '1');

		o = s.taboption('roaming', form.Flag, 'ft_over_ds', _('FT over DS'));
		o.modalonly = true;
		o.depends('ieee80211r', '1');

		o = s.taboption('roaming', form.Flag, 'ieee80211k', _('802.11k RRM'), _('Radio Resource Measurement - Sends beacons to assist roaming.'));
		o.modalonly = true;

		o = s.taboption('roaming', form.Flag, 'bss_transition', _('BSS Transition'), _('802.11v: Basic Service Set (BSS) transition management.'));
		o.modalonly = true;

		o = s.taboption('roaming', form.ListValue, 'time_advertisement', _('Time advertisement'), _('802.11v: Time Advertisement in management frames.'));
		o.modalonly = true;
		o.value('0', _('Disabled'));
		o.value('2', _('Enabled'));

		o = s.taboption('roaming', form.Value, 'time_zone', _('Time zone'), _('802.11v: Local Time Zone Advertisement in management frames.'));
		o.modalonly = true;
		o.depends('time_advertisement', '2');
		o.placeholder = vek.get_first('system', 'system', 'timezone') || 'UTC0';

		m.view = this;

		return m.render();
	}
});
