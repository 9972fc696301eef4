'use strict';
'require ui';
'require vek';
'require rpc';
'require form';

/* System settings: local time, hostname, description, time zone, logging,
 * time synchronisation, language and theme. */

var callRcList = rpc.declare({
	object: 'velmor',
	method: 'getInitList',
	params: [ 'name' ],
	expect: { '': {} },
	filter: function(res) {
		for (var k in res)
			return +res[k].enabled;
		return null;
	}
});

var callRcInit = rpc.declare({
	object: 'velmor',
	method: 'setInitAction',
	params: [ 'name', 'action' ],
	expect: { result: false }
});

var callGetLocaltime = rpc.declare({
	object: 'system',
	method: 'info',
	expect: { localtime: 0 }
});

var callSetLocaltime = rpc.declare({
	object: 'velmor',
	method: 'setLocaltime',
	params: [ 'localtime' ],
	expect: { result: 0 }
});

var callTimezone = rpc.declare({
	object: 'velmor',
	method: 'getTimezones',
	expect: { '': {} }
});

function formatTime(epoch) {
	var date = new Date(epoch * 1000);

	return '%04d-%02d-%02d %02d:%02d:%02d'.format(
		date.getUTCFullYear(),
		date.getUTCMonth() + 1,
		date.getUTCDate(),
		date.getUTCHours(),
		date.getUTCMinutes(),
		date.getUTCSeconds()
	);
}

var CBILocalTime = form.DummyValue.extend({
	renderWidget: function(section_id, option_id, cfgvalue) {
		return E([], [
			E('input', {
				'id': 'localtime',
				'type': 'text',
				'readonly': true,
				'value': formatTime(cfgvalue)
			}),
			E('br'),
			E('span', { 'class': 'control-group' }, [
				E('button', {
					'class': 'cbi-button cbi-button-apply',
					'click': ui.createHandlerFn(this, function() {
						return callSetLocaltime(Math.floor(Date.now() / 1000));
					}),
					'disabled': (this.readonly != null) ? this.readonly : this.map.readonly
				}, _('Sync with browser')),
				' ',
				this.ntpd_support ? E('button', {
					'class': 'cbi-button cbi-button-apply',
					'click': ui.createHandlerFn(this, function() {
						return callRcInit('sysntpd', 'restart');
					}),
					'disabled': (this.readonly != null) ? this.readonly : this.map.readonly
				}, _('Sync with NTP-Server')) : ''
			])
		]);
	}
});

return L.view.extend({
	load: function() {
		return Promise.all([
			L.resolveDefault(callRcList('sysntpd'), null),
			L.resolveDefault(callTimezone(), {}),
			callGetLocaltime(),
			vek.load('velmor'),
			vek.load('system')
		]);
	},

	render: function(rpc_replies) {
		var ntpd_enabled = rpc_replies[0],
		    timezones = rpc_replies[1],
		    localtime = rpc_replies[2],
		    m, s, o;

		m = new form.Map('system',
			_('System'),
			_('Here you can configure the basic aspects of your device like its hostname or the timezone.'));

		m.chain('velmor');

		s = m.section(form.TypedSection, 'system', _('System Properties'));
		s.anonymous = true;
		s.addremove = false;

		s.tab('general', _('General Settings'));
		s.tab('logging', _('Logging'));
		s.tab('timesync', _('Time Synchronization'));
		s.tab('language', _('Language and Style'));

		o = s.taboption('general', CBILocalTime, '_systime', _('Local Time'));
		o.cfgvalue = function() { return localtime; };
		o.ntpd_support = ntpd_enabled;

		o = s.taboption('general', form.Value, 'hostname', _('Hostname'));
		o.datatype = 'hostname';

		o = s.taboption('general', form.Value, 'description', _('Description'), _('An optional, short description for this device'));
		o.optional = true;

		o = s.taboption('general', form.TextValue, 'notes', _('Notes'), _('Optional, free-form notes about this device'));
		o.optional = true;

		o = s.taboption('general', form.ListValue, 'zonename', _('Timezone'));
		o.value('UTC');

		var zones = Object.keys(timezones || {}).sort();
		for (var i = 0; i < zones.length; i++)
			o.value(zones[i]);

		o.write = function(section_id, formvalue) {
			var tz = timezones[formvalue] ? timezones[formvalue].tzstring : null;

			vek.set('system', section_id, 'zonename', formvalue);
			vek.set('system', section_id, 'timezone', tz);
		};

		/* Logging */
		o = s.taboption('logging', form.Value, 'log_size', _('System log buffer size'), 'kiB');
		o.optional = true;
		o.placeholder = 16;
		o.datatype = 'uinteger';

		o = s.taboption('logging', form.Value, 'log_ip', _('External system log server'));
		o.optional = true;
		o.placeholder = '0.0.0.0';
		o.datatype = 'host';

		o = s.taboption('logging', form.Value, 'log_port', _('External system log server port'));
		o.optional = true;
		o.placeholder = 514;
		o.datatype = 'port';

		o = s.taboption('logging', form.ListValue, 'log_proto', _('External system log server protocol'));
		o.value('udp', 'UDP');
		o.value('tcp', 'TCP');

		o = s.taboption('logging', form.Value, 'log_file', _('Write system log to file'));
		o.optional = true;
		o.placeholder = '/tmp/system.log';

		o = s.taboption('logging', form.ListValue, 'conloglevel', _('Log output level'));
		o.value(8, _('Debug'));
		o.value(7, _('Info'));
		o.value(6, _('Notice'));
		o.value(5, _('Warning'));
		o.value(4, _('Error'));
		o.value(3, _('Critical'));
		o.value(2, _('Alert'));
		o.value(1, _('Emergency'));

		o = s.taboption('logging', form.ListValue, 'cronloglevel', _('Cron Log Level'));
		o.default = 8;
		o.value(5, _('Debug'));
		o.value(8, _('Normal'));
		o.value(9, _('Warning'));

		o = s.taboption('general', form.Value, 'zram_size_mb', _('ZRam Size'), _('Size of the ZRam device in megabytes'));
		o.optional = true;
		o.placeholder = 16;
		o.datatype = 'uinteger';

		o = s.taboption('general', form.ListValue, 'zram_comp_algo', _('ZRam Compression Algorithm'));
		o.optional = true;
		o.default = 'lzo';
		o.value('lzo', 'lzo');
		o.value('lz4', 'lz4');
		o.value('zstd', 'zstd');

		/* Language and style */
		o = s.taboption('language', form.ListValue, '_lang', _('Language'));
		o.vekconfig = 'velmor';
		o.veksection = 'main';
		o.vekoption = 'lang';
		o.value('auto', _('auto'));

		var l = Object.assign({}, vek.get('velmor', 'languages')),
		    k = Object.keys(l).sort();
		for (var i = 0; i < k.length; i++)
			if (k[i].charAt(0) != '.')
				o.value(k[i], l[k[i]]);

		o = s.taboption('language', form.ListValue, '_mediaurlbase', _('Design'));
		o.vekconfig = 'velmor';
		o.veksection = 'main';
		o.vekoption = 'mediaurlbase';

		var t = Object.assign({}, vek.get('velmor', 'themes')),
		    k2 = Object.keys(t).sort();
		for (var i = 0; i < k2.length; i++)
			if (k2[i].charAt(0) != '.')
				o.value(t[k2[i]], k2[i]);

		/* Time synchronisation */
		if (ntpd_enabled != null) {
			o = s.taboption('timesync', form.Flag, 'enabled', _('Enable NTP client'));
			o.rmempty = false;
			o.vekconfig = 'system';
			o.veksection = 'ntp';
			o.vekoption = 'enabled';
			o.load = function(section_id) {
				return L.resolveDefault(callRcList('sysntpd'), null).then(function(en) { return en ? '1' : '0'; });
			};
			o.write = function(section_id, value) {
				return callRcInit('sysntpd', value == '1' ? 'enable' : 'disable').then(function() {
					return callRcInit('sysntpd', value == '1' ? 'start' : 'stop');
				});
			};

			o = s.taboption('timesync', form.DynamicList, 'server', _('NTP server candidates'));
			o.datatype = 'host(0)';
			o.vekconfig = 'system';
			o.veksection = 'ntp';
			o.vekoption = 'server';
		}
		else {
			o = s.taboption('timesync', form.DummyValue, '_none');
			o.cfgvalue = function() { return _('The time synchronization service is not available.'); };
		}

		return m.render().then(function(mapEl) {
			L.Poll.add(function() {
				return callGetLocaltime().then(function(t) {
					var el = mapEl.querySelector('#localtime');
					if (el)
						el.value = formatTime(t);
				});
			});

			return mapEl;
		});
	}
});
